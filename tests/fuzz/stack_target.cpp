// libFuzzer target for the combine run: the first byte picks the format, the rest is a frame
// that is combined with a copy of itself (Average, one thread), as the command line would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/Messages.h"
#include "core/RunObserver.h"
#include "core/combine/StackingRun.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

const char* const kExtensions[] = {".tif", ".bif", ".fits", ".png", ".bmp", ".jpg"};

struct Workspace {
  fs::path dir;
  Workspace() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/framestack-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) Finding("cannot make a temporary folder");
    dir = name.data();
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void WriteFile(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  if (!out) Finding("cannot write " + path.string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Workspace workspace;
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
