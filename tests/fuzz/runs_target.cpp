// libFuzzer target for the whole runs: the first byte picks the format, the second the
// operation and its extras (every combine method, a linear result, a rejection map, alignment
// on stars or by phase correlation, Normalise with the smooth model as TIFF or FITS), the rest is a frame that the run takes eight
// times, as the command line would. A run that ends well must have written its results; one
// that does not must have said why and left nothing.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/base/Messages.h"
#include "core/base/RunObserver.h"
#include "core/io/IOGraphics.h"
#include "core/run/SmoothNormaliseRun.h"
#include "core/run/StackingRun.h"

namespace {

namespace fs = std::filesystem;
using fuzz::Finding;
using fuzz::WriteFile;

const char* const kExtensions[] = {".tif", ".bif", ".fits", ".png", ".bmp", ".jpg", ".fits.gz"};
constexpr int kFrames = 8;

bool EmptyOrMissing(const fs::path& folder) {
  std::error_code ec;
  return !fs::exists(folder, ec) || fs::is_empty(folder, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::TempFolder workspace;
  if (size < 2) return 0;
  const std::string extension = kExtensions[data[0] % std::size(kExtensions)];
  const std::uint8_t choice = data[1];
  std::vector<std::string> frames;
  for (int i = 0; i < kFrames; ++i) {
    const fs::path frame = workspace.dir / ("f" + std::to_string(i) + extension);
    WriteFile(frame, data + 2, size - 2);
    frames.push_back(frame.string());
  }
  // A frame that declares a large picture only makes a unit slow (eight of them aligned and
  // combined): the readers' own targets take those; here the runs' logic is what is fuzzed.
  {
    framestack::ScopedMessageCapture quiet;
    framestack::TImgRec described;
    try {
      if (framestack::DescribeImage(frames[0], described, false) &&
          std::int64_t(described.Width) * described.Height > 512 * 512)
        return 0;
    } catch (const std::exception&) {
    }
  }
  const fs::path out = workspace.dir / "out";
  std::error_code ec;
  fs::remove_all(out, ec);
  framestack::ScopedMessageCapture capture;
  framestack::RunObserver observer;
  framestack::RunOutcome outcome;
  if ((choice & 7) == 7) {
    // The smooth model: the documented one's 3600 x 3600 transforms take longer than a fuzz
    // unit may under the sanitizers, and they do not depend on the frame's bytes.
    outcome = framestack::SmoothNormaliseRun(frames, out, observer,
                                             (choice & 8) ? framestack::NormalisedFormat::Fits
                                                          : framestack::NormalisedFormat::Tiff);
    if (outcome != framestack::RunOutcome::Done && capture.Messages().empty())
      Finding("a Normalise run that failed said nothing");
    if (outcome == framestack::RunOutcome::Refused && !EmptyOrMissing(out))
      Finding("a refused Normalise run wrote frames");
  } else {
    const framestack::CombineOperation* const ops[] = {
        &framestack::AverageOperation(), &framestack::MedianOperation(),
        &framestack::SigmaClippingOperation(), &framestack::SigmaMedianClippingOperation()};
    const framestack::CombineOperation& op = *ops[choice & 3];
    framestack::StackingOptions options;
    options.Threads = 1 + ((choice >> 6) & 1);
    if (choice & 4) options.LinearFile = workspace.dir / "out" / "linear.fits";
    if ((choice & 8) && (choice & 2)) options.RejectionMapFile = workspace.dir / "out" / "rejection.fits";
    if (choice & 16) {
      options.Alignment.Enabled = true;
      options.Alignment.Align.Method =
          (choice & 32) ? framestack::AlignMethod::Phase : framestack::AlignMethod::Stars;
    }
    outcome = framestack::StackingRun(frames, op, out, observer, options);
    const fs::path result = out / op.ResultFileName;
    if (outcome == framestack::RunOutcome::Done) {
      if (!fs::is_regular_file(result, ec)) Finding("a run that ended well wrote no result");
      if (!options.LinearFile.empty() && !fs::is_regular_file(options.LinearFile, ec))
        Finding("a run that ended well wrote no linear result");
    } else {
      if (capture.Messages().empty()) Finding("a failed run that said nothing");
      if (!EmptyOrMissing(out)) Finding("a failed run left files");
    }
  }
  fs::remove_all(out, ec);
  return 0;
}
