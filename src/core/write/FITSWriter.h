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

struct ResultFitsHeader {
  std::string Method;                   // "Average", "Median", "Sigma Clipping", ...
  std::vector<std::string> FrameNames;  // in list order; NCOMBINE is their number
  std::optional<ClipParameters> Clipping;
  // Cards taken over from the first frame (ReadObservationCards); empty when it is no FITS.
  std::vector<std::string> ObservationCards;
  // Lines the run adds at the end of HISTORY (the estimates of a tuned rejection).
  std::vector<std::string> History;
};

// The WCS and observation cards of a FITS frame's primary header that a result keeps:
// CRPIX1/2, CRVAL1/2, CDELT1/2, CTYPE1/2, CROTA2, DATE-OBS, TELESCOP, INSTRUME, WAVELNTH,
// EXPTIME, BUNIT, each as its 80-character card, in that order, those present only. The file
// is opened as a plain disk file, so a name with "[" or "!" means itself. A file the FITS
// library cannot read, or a card whose value it cannot parse, gives nothing: the result is
// then written without them.
std::vector<std::string> ReadObservationCards(const std::string& framePath);

// A result written a strip at a time. Rows come top row first, as the combine run holds them;
// the file stores the bottom row first, as FITS software expects, so the result shows the
// same way up as the series' FITS frames. Samples are interleaved per pixel (channels 1 or 3);
// three channels become three planes (NAXIS3 = 3). Every row must be written before Commit.
// Failures throw IoError("Soubor <path> nelze zapsat: <reason>"); a writer destroyed without
// a successful Commit leaves no file and keeps an older one. One thread at a time may use a
// writer (the FITS library is reentrant across files, a file's writer is not).
class FitsResultWriter {
 public:
  enum class Content {
    Linear,           // BITPIX -32, the values exactly as given
    RejectionCounts,  // BITPIX 16 with BZERO 32768: unsigned 16-bit counts
    AlignedFrame      // BITPIX 16 with BZERO 32768: a frame resampled onto the reference
                      // frame's grid (header.Method names it; no combine cards)
  };
  FitsResultWriter(const std::string& path, std::int32_t width, std::int32_t height,
                   std::int32_t channels, Content content, const ResultFitsHeader& header);
  ~FitsResultWriter();
  FitsResultWriter(const FitsResultWriter&) = delete;
  FitsResultWriter& operator=(const FitsResultWriter&) = delete;

  // rows x width x channels samples; Linear takes float, the others uint16.
  void WriteRows(std::int32_t firstRow, std::int32_t rows, const float* samples);
  void WriteRows(std::int32_t firstRow, std::int32_t rows, const std::uint16_t* samples);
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
