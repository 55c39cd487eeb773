// libFuzzer target: the fuzzer's bytes become one frame (FUZZ_FRAME_NAME) and are loaded the
// way a run loads its frames. With FUZZ_BIF_DATA_FILE the bytes are a BIF header and a fixed
// raw data file of that name lies beside it.
//
// Besides the sanitizers, a refusal is a finding unless it names the file: either an IoError
// or at least one message that contains the frame's (or the data file's) name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"

namespace {

using framestack::IoError;
using framestack::PixelBuffer;
using framestack::ScopedMessageCapture;
using framestack::TImgRec;
using fuzz::Finding;
using fuzz::WriteFile;

// One folder per process under TMPDIR (or /tmp), removed at exit.
struct Workspace : fuzz::TempFolder {
  std::string frame;
  Workspace() {
    frame = (dir / FUZZ_FRAME_NAME).string();
#ifdef FUZZ_BIF_DATA_FILE
    // 4096 bytes: enough for small frames of every sample type, with a recognisable pattern.
    std::vector<std::uint8_t> raw(4096);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = std::uint8_t(i * 37 + (i >> 8));
    WriteFile((dir / FUZZ_BIF_DATA_FILE).string(), raw.data(), raw.size());
#endif
  }
};

bool NamesTheFile(const std::string& text) {
  if (text.find(FUZZ_FRAME_NAME) != std::string::npos) return true;
#ifdef FUZZ_BIF_DATA_FILE
  if (text.find(FUZZ_BIF_DATA_FILE) != std::string::npos) return true;
#endif
  return false;
}

int SampleBytes(const std::string& type) {
  if (type == "BYTE") return 1;
  if (type == "WORD" || type == "SMALLINT") return 2;
  if (type == "INTEGER" || type == "SINGLE") return 4;
  if (type == "COMP" || type == "DOUBLE") return 8;
  return 0;
}

// One load as a run makes it; checks what a caller relies on afterwards.
void LoadOnce(const std::string& frame, TImgRec& image, PixelBuffer& buffer, int bits,
              bool allocate) {
  ScopedMessageCapture capture;
  bool threw = false;
  try {
    framestack::LoadAndTransformImage(frame, image, buffer, bits, allocate, true);
  } catch (const IoError& error) {
    threw = true;
    if (!NamesTheFile(error.what()))
      Finding(std::string("error without the file's name: ") + error.what());
  }
  const auto messages = capture.Messages();
  if (threw) return;
  if (!image.Loaded) {
    bool named = false;
    for (const auto& m : messages) named = named || NamesTheFile(m);
    if (!named) Finding("a refusal that does not name the file");
    return;
  }
  if (image.Width <= 0 || image.Height <= 0 || (image.Channels != 1 && image.Channels != 3)) {
    Finding("loaded with an impossible size");
  }
  const std::uint64_t needed = std::uint64_t(image.Width) * std::uint64_t(image.Height) *
                               std::uint64_t(image.Channels) *
                               std::uint64_t(SampleBytes(image.DataType));
  if (needed == 0 || buffer.Size() < needed) Finding("the buffer is smaller than the loaded frame");
  if (image.Bitmap) Finding("a decoded picture left in the record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Workspace workspace;
  WriteFile(workspace.frame, data, size);
  TImgRec image;
  PixelBuffer buffer;
  // First frame of a run, a later frame into the same buffer, and the file's own type.
  LoadOnce(workspace.frame, image, buffer, 16, true);
  if (!image.Loaded) return 0;  // the later loads would be refused for the same reason
  LoadOnce(workspace.frame, image, buffer, 16, false);
  LoadOnce(workspace.frame, image, buffer, 8, false);
  LoadOnce(workspace.frame, image, buffer, 0, true);
  return 0;
}
