// BIF reader: a text header of keyword lines describing raw pixels that lie in a data file
// beside the header, or in the header file itself behind the text.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/base/FileIO.h"
#include "core/io/bif/BIFReader.h"
#include "core/io/frame/ReaderSupport.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {

namespace {

// Reads a text file line by line, a block at a time; a line ends at LF, a CR before it goes.
class TextLines {
 public:
  explicit TextLines(const std::string& path) : file_(path) {}

  bool Next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      if (next_ == block_.size()) {
        block_.resize(kBlock);
        const std::size_t got = file_.ReadSomeAt(position_, block_.data(), kBlock);
        block_.resize(got);
        position_ += std::int64_t(got);
        next_ = 0;
        if (got == 0) break;
      }
      any = true;
      const char c = block_[next_++];
      if (c == '\n') break;
      // Only a line's start can be a keyword line; a header without ENDBIF and with its
      // pixels attached may have "lines" as long as the file.
      if (line.size() < kMaxLine) line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
  }

 private:
  static constexpr std::size_t kBlock = 65536;
  static constexpr std::size_t kMaxLine = 65536;
  InputFile file_;
  std::vector<char> block_;
  std::size_t next_ = 0;
  std::int64_t position_ = 0;
};

// The types a BIF header may name.
int BytesPerSample(const std::string& dataType) {
  const SampleKind kind = SampleKindOf(dataType);
  if (kind == SampleKind::Integer || kind == SampleKind::Comp || kind == SampleKind::Double)
    return 0;
  return StoredSampleBytes(kind);
}

}  // namespace

void ReadBIFInfo(const std::string& fileName, TImgRec& image) {
  const std::string name = BareName(fileName);
  auto fail = [&](std::string message) {
    image.Loaded = false;
    AddRefusal(image, std::move(message));
  };

  auto header = std::make_unique<TextLines>(fileName);

  image.FileName.clear();
  image.Width = 0;
  image.Height = 0;
  image.DataOffset = -1;
  image.Channels = -1;
  image.FileDataType.clear();
  std::string byteOrder = "PC";
  image.FlipRows = false;
  image.ColourPlanes = false;
  image.BZero = 0.0;
  image.BScale = 1.0;
  image.Loaded = true;

  std::string line;
  header->Next(line);
  if (UpperAscii(line.substr(0, 3)) != "BIF") {
    fail(Text(Msg::BifNotCorrect, name));
    return;
  }

  std::int32_t headerOffset = -1;
  while (header->Next(line)) {
    ReadStringKeyword(line, "FILENAME", image.FileName);
    ReadIntegerKeyword(line, "WIDTH", image.Width);
    ReadIntegerKeyword(line, "HEIGHT", image.Height);
    ReadIntegerKeyword(line, "HEADER", headerOffset);
    ReadIntegerKeyword(line, "CHANNELS", image.Channels);
    ReadStringKeyword(line, "DATATYPE", image.FileDataType);
    ReadStringKeyword(line, "BYTEORDER", byteOrder);
    if (UpperAscii(line).find("ENDBIF") != std::string::npos) break;
  }
  header.reset();
  image.DataOffset = headerOffset;

  // The data file is looked up beside the header; a name that is no file means the pixels
  // follow the header text.
  std::string dataPath = fileName;
  if (!image.FileName.empty()) {
    const std::string candidate = FolderOf(fileName) + image.FileName;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) dataPath = candidate;
  }
  image.FileName = dataPath;
  const std::int64_t fileSize = InputFile(dataPath).Size();

  if (image.Width <= 0 || image.Height <= 0) {
    fail(Text(Msg::BifIncorrectSize, name));
  }
  if (image.Channels != 1 && image.Channels != 3) {
    fail(Text(Msg::BifUnsupportedChannels, name));
  }
  image.FileDataType = UpperAscii(image.FileDataType);
  const int sampleBytes = BytesPerSample(image.FileDataType);
  if (sampleBytes == 0) {
    fail(Text(Msg::BifUnsupportedDataType, name));
  } else {
    // CHANNELS may hold any 32-bit number here; a product that does not fit is left out, as
    // the channels message has refused the file already.
    const std::int64_t bytesPerPixel = std::int64_t(image.Channels) * sampleBytes;
    if (bytesPerPixel >= std::numeric_limits<std::int32_t>::min() &&
        bytesPerPixel <= std::numeric_limits<std::int32_t>::max()) {
      image.BytesPerPixel = std::int32_t(bytesPerPixel);
    }
  }

  // Hostile sizes must not overflow: a product that does not fit is larger than any file.
  std::int64_t dataSize = 0;
  bool sizeFits =
      !__builtin_mul_overflow(std::int64_t(image.Width), std::int64_t(image.Height), &dataSize) &&
      !__builtin_mul_overflow(dataSize, std::int64_t(image.BytesPerPixel), &dataSize);
  image.DataSize = sizeFits ? dataSize : std::numeric_limits<std::int64_t>::max();

  if (image.DataOffset < 0) {  // no HEADER line
    image.DataOffset = sizeFits ? fileSize - image.DataSize : -1;
    if (image.DataOffset < 0) fail(Text(Msg::BifIncorrectFileSize, name));
  } else if (!sizeFits || image.DataSize > fileSize - image.DataOffset) {
    // Checked here too, so that a short data file is refused before any pixel is read.
    fail(Text(Msg::BifIncorrectFileSize, name));
  }

  byteOrder = UpperAscii(byteOrder);
  image.SwapBytes = byteOrder != "PC";
  if (byteOrder != "PC" && byteOrder != "MAC") {
    fail(Text(Msg::BifInvalidByteOrder, name));
  }
}

}  // namespace framestack
