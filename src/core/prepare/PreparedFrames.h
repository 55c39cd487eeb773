// Frames as a run combines them: loaded by the io layer, then turned from a colour mosaic into
// three channels when the frame is one (a camera raw file, or a FITS frame with BAYERPAT).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/WorkerPool.h"
#include "core/io/frame/MyGlobal.h"
#include "core/prepare/Debayer.h"

namespace framestack {

struct PrepareOptions {
  // The pattern to take for every grey frame whatever its header says ("RGGB", ...), at the
  // file's first photosite as a FITS BAYERPAT card names it; empty: the frame's own
  // (TImgRec::BayerPattern).
  std::string ForcedPattern;
  // How mosaic frames are debayered; nothing: they stay one grey channel.
  std::optional<DebayerMethod> Debayer = DebayerMethod::Rcd;
  // Multipliers of the mosaic's red, green and blue photosites before debayering. Camera: the
  // camera's own (camera raw files; none for FITS frames); None: as recorded; Given: these.
  enum class Balance { Camera, None, Given } WhiteBalance = Balance::Camera;
  std::array<double, 3> Multipliers{1.0, 1.0, 1.0};
  // The camera's multipliers of frames whose files no longer hold them (the calibrated copies
  // of camera raw files), by file name, for Camera.
  std::vector<std::pair<std::string, std::array<double, 3>>> KeptCameraBalances;
};

// "camera", "none" or "R:G:B" (three positive numbers) into options; false when it is none of
// them.
bool ParseWhiteBalance(const std::string& text, PrepareOptions& options);

// Keeps the camera's multipliers of every camera raw file of originals for the frame of copies
// at the same place in the list (the two lists of the same length).
void KeepCameraBalances(const std::vector<std::string>& originals,
                        const std::vector<std::string>& copies, PrepareOptions& options);

// Whether a described frame is debayered under options.
bool IsDebayered(const TImgRec& described, const PrepareOptions& options = {});

// DescribeImage, then a mosaic frame described as the three-channel 16-bit frame it becomes.
bool DescribePreparedFrame(const std::string& fileName, TImgRec& image, bool showMessages,
                           const PrepareOptions& options = {});
// LoadAndTransformImage, then a mosaic frame debayered into buffer (R, G, B, 16 bits each),
// on the pool's threads when one is given (frames decoded side by side need none).
void LoadPreparedFrame(const std::string& fileName, TImgRec& image, PixelBuffer& buffer,
                       int ConvertToBits, bool allocateBuffer, bool showMessages,
                       const PrepareOptions& options = {}, WorkerPool* pool = nullptr);

// LoadPreparedFrame's step after the loader: a frame loaded with ConvertToBits 16 that is a
// mosaic under options debayered into buffer, and described so.
void DebayerLoadedFrame(TImgRec& image, PixelBuffer& buffer, const PrepareOptions& options,
                        WorkerPool* pool = nullptr);

// For a frame DescribePreparedFrame described as colour: its mosaic of physical values
// (width x height, rows top first as loaded) balanced and debayered in float into R, G, B per
// pixel in place. False, with values untouched, for any other frame.
bool DebayerPhysicalValues(const TImgRec& described, const PrepareOptions& options,
                           std::vector<float>& values, WorkerPool* pool = nullptr);

// DebayerPhysicalValues's steps for a part of a mosaic at a time, so that a frame can be
// debayered band by band as it is read: what a frame described as colour is debayered with.
struct MosaicDebayering {
  BayerCell Cell;  // the pattern at the loaded mosaic's photosite (0, 0)
  DebayerMethod Method = DebayerMethod::Rcd;
  bool Balanced = false;
  float Multipliers[3] = {1.0f, 1.0f, 1.0f};
};
// Nothing for a frame DebayerPhysicalValues would leave as it is.
std::optional<MosaicDebayering> MosaicDebayeringOf(const TImgRec& described,
                                                   const PrepareOptions& options);
// The balance of photosites [x0, x0 + columns) of rows [y0, y0 + rows), held row after row
// columns apart.
void BalanceMosaic(const MosaicDebayering& debayering, float* values, int x0, int y0, int columns,
                   int rows);
// How far (in photosites) the filling of a missing sample reaches out for the values it is
// filled from, passes included.
constexpr int kGapFillReach = 16;
// Fills the missing (not finite) samples of a width x height mosaic for the interpolation, as
// DebayerPhysicalValues does; returns their indexes in increasing order. The filled value of a
// sample reads only samples within kGapFillReach of it.
std::vector<std::size_t> FillMosaicGaps(std::vector<float>& values, int width, int height);

}  // namespace framestack
