// FITS files of a combine run: the linear result (32-bit float, before the tone step) and
// the rejection map (per pixel and channel, how many samples the clipping removed or
// replaced). Both are written beside the target and renamed over it only when complete.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace framestack {

// The clipping of Sigma Clipping and Sigma Median Clipping, as the header records it.
struct ClipParameters {
  int Passes = 3;
  double LowerFactor = 1.0;
  double UpperFactor = 1.0;
  bool ReplacesWithMedian = false;  // Sigma Median Clipping replaces, Sigma Clipping removes
};

// How the values of a linear result relate to the frames' physical values.
enum class ResultUnits {
  Documented,  // the 16-bit sample units of the documented load (offsets, float scaling)
  Physical     // BZERO + BSCALE x stored, floats as stored, no offset
};

struct ResultFitsHeader {
  std::string Method;                   // "Average", "Median", "Sigma Clipping", ...
  std::vector<std::string> FrameNames;  // the frames combined, in list order; NCOMBINE
  std::vector<std::string> LeftOut;     // frames of the list that were not combined
  std::optional<ClipParameters> Clipping;
  // The header cards of the frame whose grid the result is (ReadFrameHeaderCards); empty
  // when it is no FITS. The writer copies those CopiedHeaderCards keeps.
  std::vector<std::string> FrameCards;
  std::string CardsFrom;  // that frame's name, for HISTORY; empty when no cards
  ResultUnits Units = ResultUnits::Documented;
  // Documented units, of the reference frame (DocumentedUnitsOf): what the documented load
  // adds to its physical values (FSOFFSET); a BSCALE of its header that the load did not
  // apply; whether it holds floats (loaded times 65535 when they all lie in [0, 1]).
  double DocumentedOffset = 0.0;
  std::optional<double> UnappliedScale;
  bool FloatSamples = false;
  // Lines the run adds at the end of HISTORY (the estimates of a tuned rejection).
  std::vector<std::string> History;
};

// A result written a strip at a time. Rows come top row first, as the combine run holds them;
// the file stores the bottom row first, as FITS software expects, so the result shows the
// same way up as the series' FITS frames. Samples are interleaved per pixel (channels 1 or 3);
// three channels become three planes (NAXIS3 = 3). Every row must be written before Commit.
// Failures throw IoError("Soubor <path> nelze zapsat: <reason>"); a writer destroyed without
// a successful Commit leaves no file and keeps an older one. The header is made once, by the
// FITS library; the rows go straight to their place in the file, so WriteRows may be called
// from several threads at once (for different rows); Commit comes after the last of them.
class FitsResultWriter {
 public:
  enum class Content {
    Linear,           // BITPIX -32, the values exactly as given
    RejectionCounts,  // BITPIX 16 with BZERO 32768: unsigned 16-bit counts
    AlignedFrame,     // BITPIX 16 with BZERO 32768: a frame resampled onto the reference
                      // frame's grid (header.Method names it; no combine cards)
    AlignedValues     // BITPIX -32: the same for a frame's values as given (physical values,
                      // NaN off the frame)
  };
  FitsResultWriter(const std::string& path, std::int32_t width, std::int32_t height,
                   std::int32_t channels, Content content, const ResultFitsHeader& header);
  ~FitsResultWriter();
  FitsResultWriter(const FitsResultWriter&) = delete;
  FitsResultWriter& operator=(const FitsResultWriter&) = delete;

  // rows x width x channels samples; Linear and AlignedValues take float, the others uint16.
  void WriteRows(std::int32_t firstRow, std::int32_t rows, const float* samples);
  void WriteRows(std::int32_t firstRow, std::int32_t rows, const std::uint16_t* samples);
  // Rows already written back as WriteRows took them (float content only), for a run that
  // takes its result from the file again.
  void ReadRows(std::int32_t firstRow, std::int32_t rows, float* samples) const;
  // Closes the file and renames it over the target.
  void Commit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whole-image forms. planeG and planeB are null for a grey result (channels 1). Each plane is
// width x height values, top row first.
void WriteLinearFITS(const std::string& path, std::int32_t width, std::int32_t height,
                     std::int32_t channels, const float* planeR, const float* planeG,
                     const float* planeB, const ResultFitsHeader& header);
void WriteCountMapFITS(const std::string& path, std::int32_t width, std::int32_t height,
                       std::int32_t channels, const std::uint16_t* planeR,
                       const std::uint16_t* planeG, const std::uint16_t* planeB,
                       const ResultFitsHeader& header);

}  // namespace framestack
