// Registration of a series: every frame's transform to the reference frame, found on its
// stars or, for disks without stars, by phase correlation; and the resampling of a frame onto
// the reference frame's pixel grid with the footprint of the pixels it covers.
//
// Positions are in pixels, x to the right, y downwards, (0, 0) the centre of the top-left
// pixel of the picture as loaded (rows top first). A matrix maps a position of the reference
// frame to the position of the same point of the sky in the frame; the reference frame's own
// matrix is the identity. The combine run uses this module as:
//
//   auto alignments = AlignSeries(frames, options, progress, sink);   // nullopt: cancelled
//   where sink(i, alignment, image, buffer, values), for an aligned frame, does
//     ResampleLoadedFrame(image, buffer, alignment.Matrix, options.Interp, refWidth, refHeight,
//                         out, footprint);
//   and puts the result and its footprint in the run's cache (or, without a sink, each
//   aligned frame is loaded again afterwards and resampled the same way),
//
// and takes a pixel whose footprint entry is 0 as a missing sample of that frame. Nothing here
// knows of strips or reductions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/prepare/Calibration.h"
#include "core/prepare/PreparedFrames.h"
#include "core/io/frame/MyGlobal.h"

namespace framestack {

class WorkerPool;

// (x, y) -> (A x + B y + Tx, C x + D y + Ty).
struct AffineMatrix {
  double A = 1.0, B = 0.0, Tx = 0.0;
  double C = 0.0, D = 1.0, Ty = 0.0;
  double X(double x, double y) const { return A * x + B * y + Tx; }
  double Y(double x, double y) const { return C * x + D * y + Ty; }
  double Determinant() const { return A * D - B * C; }
  // The inverse map; a singular matrix gives the identity.
  AffineMatrix Inverse() const;
  friend bool operator==(const AffineMatrix&, const AffineMatrix&) = default;
};

enum class AlignMethod { Stars, Phase };
// Similarity: shift, rotation, uniform scale, and a mirror when the frame is mirrored.
enum class TransformModel { Similarity, Affine };
enum class Interpolation { Lanczos3, Bilinear, Nearest };

struct AlignOptions {
  AlignMethod Method = AlignMethod::Stars;
  TransformModel Model = TransformModel::Similarity;
  Interpolation Interp = Interpolation::Lanczos3;
  int Reference = 0;            // index into the frame list
  int MaxStars = 300;           // the brightest kept per frame
  double DetectionSigma = 5.0;  // threshold above the local background, in noise units
  int MinStarPixels = 5;        // connected pixels above the threshold for a star
  // A matched filter before detection: a 3 x 3 median (hot pixels, cosmic rays) and then a
  // Gaussian of this sigma in px, the threshold then in the smoothed frame's noise. 0: none.
  double SmoothSigma = 0.0;
  int MinMatches = 6;           // matched stars for a frame to count as aligned
  double MaxRms = 1.0;          // largest residual RMS (px) for a frame to count as aligned
  int Threads = 0;              // 0: every processor
  PrepareOptions Prepare;       // how mosaic frames are turned into colour as they are loaded
  // What a worker holds for the largest frame (AlignFrameBytes; 0: no limit), and the
  // memory the workers' frames may take together (0: AlignFramesBudget).
  std::uint64_t FrameBytes = 0;
  std::uint64_t MemoryBudget = 0;
  // When set, every frame is a light calibrated by these masters as it is loaded
  // (LoadCalibratedFrame): its stars are found in the 16-bit frame made of its calibrated
  // values, and a sink of physical values (Values) is given the values themselves.
  const HeldCalibration* Calibration = nullptr;
  // The sink resamples physical values: a frame whose 16-bit samples are its values
  // (LoadedSamplesAreValues) gives them to the sink from the same load.
  bool Values = false;
};

// Each worker holds its frame whole while it aligns and resamples it. Many workers on large
// frames cost more in fresh pages than they gain (the kernel zeroes every page each worker
// touches first, and they wait on one another for it): so the frames at once are as many as
// the budget holds but at least FewestAlignWorkers, and never more than half the memory
// available; a worker then resamples on its share of the threads.
constexpr std::uint64_t AlignFramesBudget = std::uint64_t(1) << 30;
constexpr int FewestAlignWorkers = 6;
// A combine that resamples most frames as it reads them has workers that only load a frame and
// find its stars: past six of them the loads wait on the disk and on fresh pages, and each
// more only holds another frame.
constexpr std::uint64_t ReadAsResampledAlignBudget = std::uint64_t(640) << 20;

// The bytes a worker holds while it aligns a frame of width x height with channels (1 or 3)
// once loaded, and resamples it as 16-bit samples or, with values, as float physical values.
std::uint64_t AlignFrameBytes(int width, int height, int channels, bool values);

// The frames AlignSeries works on at once for count frames: options.Threads (0: every
// processor), Phase at most 4, fewer for frames of FrameBytes as above, at least 1. room: the
// memory they may take at most (the second form reads half of what the machine has available).
int AlignWorkers(const AlignOptions& options, int count);
int AlignWorkers(const AlignOptions& options, int count, std::uint64_t room);

struct Star {
  double X = 0.0;
  double Y = 0.0;
  double Flux = 0.0;  // background-subtracted sum over the detection
  int Pixels = 0;     // connected pixels above the threshold
  // The profile's sigma in px from its second moments under a window matched to it (a ring's
  // or a trail's spread for hollow or trailed stars), background-subtracted; measured for a
  // frame's 25 brightest stars, 0 for the others and when it could not be measured.
  double Width = 0.0;
  // Standard error of the position along each axis in px, from the peak's signal to noise
  // through the matched filter; 0 without the filter.
  double Error = 0.0;
};

struct FrameAlignment {
  AffineMatrix Matrix;  // reference position -> frame position
  int Width = 0;        // the frame's size as loaded (0 when it could not be loaded)
  int Height = 0;
  int Stars = 0;     // detected in the frame
  int Matched = 0;   // used in the final fit
  double Rms = 0.0;  // residual of the fit in px (through the filter, weighted as the fit)
  bool Aligned = false;
  std::string Reason;  // why not aligned; empty when aligned
};

// Frames done so far and the frame count; returns false to cancel.
using AlignProgress = std::function<bool(int done, int total)>;

// A frame's physical values as the alignment loaded them: pixels of Channels samples
// interleaved, rows top first.
struct AlignedValues {
  std::vector<float> Values;
  int Channels = 1;
};

// Hears of every loaded frame as soon as its alignment is known, with its pixels as loaded
// (ConvertToBits 16), so that it can be resampled without being loaded again; values: the
// frame's physical values when the alignment loaded them (options.Calibration, or
// options.Values for a frame whose samples are its values), which the sink may take, else
// nullptr. The reference frame's call comes first and returns before any other
// begins; the others follow on worker threads, several at once, in no fixed order. An
// exception thrown here is rethrown by AlignSeries.
using AlignedFrameSink =
    std::function<void(int index, const FrameAlignment& alignment, const TImgRec& image,
                       const PixelBuffer& pixels, AlignedValues* values)>;

// Loads every frame (ConvertToBits 16; the loaders show their own messages) and finds its
// transform to frames[options.Reference]. One entry per frame in list order; a frame that
// cannot be loaded or aligned has Aligned false and a Reason. Frames may differ in size.
// Returns nullopt when progress asked to cancel. The same result at any thread count.
// progress is called on the worker threads, one call at a time.
std::optional<std::vector<FrameAlignment>> AlignSeries(const std::vector<std::string>& frames,
                                                       const AlignOptions& options,
                                                       const AlignProgress& progress = {},
                                                       const AlignedFrameSink& sink = {});

// The pixels of a frame as loaded with ConvertToBits 16 as Rgb16: grey samples go to all
// three channels.
std::vector<Rgb16> FrameToRgb16(const TImgRec& image, const PixelBuffer& buffer);

// Fills out (width x height) with the frame resampled onto the reference grid: result pixel
// (x, y) takes the frame at matrix(x, y). footprint (width x height) is 1 where that position
// lies on the frame (within half a pixel of its pixel centres) and 0 where it does not; those
// pixels are 0 in out. Lanczos-3 is clamped to the range of the four nearest frame pixels, so
// it does not ring. pool: the threads to use (nullptr: the calling thread). The same bits at
// any thread count; an identity or whole-pixel shift copies the samples exactly.
void ResampleFrame(std::span<const Rgb16> frame, int frameWidth, int frameHeight,
                   const AffineMatrix& matrix, Interpolation interpolation, int width, int height,
                   std::span<Rgb16> out, std::span<std::uint8_t> footprint,
                   WorkerPool* pool = nullptr);

// The same for frame samples as they lie in memory: channels (1 or 3) interleaved 16-bit
// samples a pixel, frameSamples of them at frame; out holds width x height pixels of as many
// channels. A grey frame is resampled once, as one channel; each channel's bits are those
// ResampleFrame gives it.
void ResampleSamples(const std::uint16_t* frame, std::size_t frameSamples, int frameWidth,
                     int frameHeight, int channels, const AffineMatrix& matrix,
                     Interpolation interpolation, int width, int height,
                     std::span<std::uint16_t> out, std::span<std::uint8_t> footprint,
                     WorkerPool* pool = nullptr);

// A frame as loaded (ConvertToBits 16) resampled straight from its pixel buffer, without a
// copy, into Rgb16 pixels: a grey frame's channel is resampled once and given to all three.
// The same bits as ResampleFrame(FrameToRgb16(image, buffer), ...).
void ResampleLoadedFrame(const TImgRec& image, const PixelBuffer& buffer,
                         const AffineMatrix& matrix, Interpolation interpolation, int width,
                         int height, std::span<Rgb16> out, std::span<std::uint8_t> footprint,
                         WorkerPool* pool = nullptr);

// A part of what ResampleSamples gives, from the frame rows the part needs: the rectangle
// [x0, x0 + columns) x [y0, y0 + rows) of the width x height result, resampled from window,
// the frame's rows [firstRow, firstRow + windowRows) (channels interleaved samples a pixel),
// which must hold the rows ResampleWindowRows names. out and footprint: rows x columns. The
// same bits as the whole frame's resample gives those pixels. Throws std::invalid_argument
// when the window lacks a row or the rectangle leaves the result.
struct FrameRows {
  int First = 0, End = 0;  // [First, End)
};
FrameRows ResampleWindowRows(const AffineMatrix& matrix, int x0, int y0, int columns, int rows,
                             int frameWidth, int frameHeight);
void ResampleSamplesWindow(const std::uint16_t* window, int firstRow, int windowRows,
                           int frameWidth, int frameHeight, int channels,
                           const AffineMatrix& matrix, Interpolation interpolation, int width,
                           int height, int x0, int y0, int columns, int rows,
                           std::span<std::uint16_t> out, std::span<std::uint8_t> footprint);

// Whether result pixel (x, y) lies on the frame: its footprint entry as the resamplers make it.
bool InsideFrame(const AffineMatrix& matrix, int x, int y, int frameWidth, int frameHeight);

// The building blocks, for tests and tools.

// The luminance of a frame as loaded (ConvertToBits 16), as alignment sees it: a grey
// frame's samples, or the mean of the three channels; empty for other layouts.
std::vector<float> LoadedLuminance(const TImgRec& image, const PixelBuffer& buffer);

// Mean of the channels of each pixel, as floats.
std::vector<float> Luminance(std::span<const Rgb16> frame);

// Stars of a width x height luminance image, brightest first, at most options.MaxStars.
std::vector<Star> DetectStars(std::span<const float> luminance, int width, int height,
                              const AlignOptions& options);

// A frame through options.SmoothSigma's matched filter: a 3 x 3 median, then a Gaussian of
// sigma px.
std::vector<float> MatchedFilter(std::span<const float> luminance, int width, int height,
                                 double sigma);

// The detection of the second try, for a frame whose stars could not be matched as detected
// first: the matched filter at the width of the frame's stars (the median Width of its first
// detections up to 10 px, wider being rings or blends, clamped to 1 .. 6 px) and a threshold
// of 4 sigma of the smoothed frame.
// fallbackSigma: the filter width when no star shows the frame's own (the reference's width
// for a frame of the same field).
AlignOptions SensitiveOptions(const AlignOptions& options, const std::vector<Star>& stars,
                              double fallbackSigma = 1.5);

// The transform mapping reference stars onto frame stars (both brightest first).
// frameWidth/Height bound the overlap check.
FrameAlignment MatchStars(const std::vector<Star>& reference, const std::vector<Star>& frame,
                          int referenceWidth, int referenceHeight, int frameWidth, int frameHeight,
                          const AlignOptions& options);

// Phase correlation of disk frames: the shift (frame position - reference position).
class PhaseReference {
 public:
  PhaseReference(std::span<const float> luminance, int width, int height);
  // Translation matrix; Aligned false with a Reason when no peak is found.
  FrameAlignment Measure(std::span<const float> luminance, int width, int height) const;

 private:
  std::vector<float> image_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace framestack
