// libFuzzer target for the combine run: the first byte picks the format, the rest is a frame
// that is combined with a copy of itself (Average, one thread), as the command line would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/base/Messages.h"
#include "core/base/RunObserver.h"
#include "core/run/StackingRun.h"

namespace {

namespace fs = std::filesystem;
using fuzz::Finding;
using fuzz::WriteFile;

const char* const kExtensions[] = {".tif", ".bif", ".fits", ".png", ".bmp", ".jpg"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::TempFolder workspace;
  if (size == 0) return 0;
  const std::string extension = kExtensions[data[0] % std::size(kExtensions)];
  const fs::path a = workspace.dir / ("a" + extension);
  const fs::path b = workspace.dir / ("b" + extension);
  WriteFile(a, data + 1, size - 1);
  WriteFile(b, data + 1, size - 1);
  const fs::path out = workspace.dir / "out";

  framestack::ScopedMessageCapture capture;
  framestack::RunObserver observer;
  framestack::StackingOptions options;
  options.Threads = 1;
  const framestack::RunOutcome outcome = framestack::StackingRun(
      {a.string(), b.string()}, framestack::AverageOperation(), out, observer, options);
  std::error_code ec;
  const fs::path result = out / "AverageResult.tif";
  if (outcome == framestack::RunOutcome::Done) {
    if (!fs::is_regular_file(result, ec)) Finding("a run that ended well wrote no result");
  } else {
    if (capture.Messages().empty()) Finding("a failed run that said nothing");
    if (fs::exists(result, ec)) Finding("a failed run left a result");
  }
  fs::remove_all(out, ec);
  return 0;
}
