#include "core/io/tiff/TIFformat.h"

#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "core/base/Messages.h"
#include "core/base/FileIO.h"
#include "core/io/frame/ReaderSupport.h"
#include "core/io/frame/SampleConversion.h"
#include "core/io/frame/SampleOps.h"
#include "core/io/tiff/TIFFLibrary.h"

namespace framestack {

namespace {

struct Tag {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;
  std::uint8_t raw[4] = {};
  bool present = false;
};

enum TagIndex {
  kWidth,
  kLength,
  kBits,
  kCompression,
  kPhotometric,
  kStripOffsets,
  kSamples,
  kStripByteCounts,
  kPlanar,
  kTagCount
};

int IndexOf(std::uint16_t tag) {
  switch (tag) {
    case 256:
      return kWidth;
    case 257:
      return kLength;
    case 258:
      return kBits;
    case 259:
      return kCompression;
    case 262:
      return kPhotometric;
    case 273:
      return kStripOffsets;
    case 277:
      return kSamples;
    case 279:
      return kStripByteCounts;
    case 284:
      return kPlanar;
    default:
      return -1;
  }
}

// An array of SHORT or LONG numbers of a tag: inline when it fits into the value field.
std::vector<std::uint32_t> ReadNumbers(const InputFile& file, const Tag& tag, bool swap) {
  const std::size_t width = tag.type == 3 ? 2 : 4;
  const std::uint64_t bytes = std::uint64_t(tag.count) * width;
  if (bytes > std::uint64_t(file.Size())) {
    throw IoError(Text(Msg::TiffEntryPastEnd, BareName(file.Path())));
  }
  std::vector<std::uint8_t> raw(bytes);
  if (bytes <= 4) {
    std::memcpy(raw.data(), tag.raw, bytes);
  } else {
    file.ReadAt(tag.value, raw.data(), bytes);
  }
  std::vector<std::uint32_t> numbers(tag.count);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    numbers[i] =
        width == 2 ? LoadWord(raw.data() + 2 * i, swap) : LoadLong(raw.data() + 4 * i, swap);
  }
  return numbers;
}

// Directories in the chain from the first; a chain that loops or leaves the file ends the count.
std::int32_t CountPages(const InputFile& file, std::uint32_t directory, bool swap) {
  std::int32_t pages = 0;
  std::set<std::uint32_t> seen;
  while (directory != 0 && pages < 65535 && seen.insert(directory).second) {
    ++pages;
    std::uint8_t bytes[4];
    if (file.ReadSomeAt(directory, bytes, 2) != 2) break;
    const std::int64_t next =
        std::int64_t(directory) + 2 + 12 * std::int64_t(LoadWord(bytes, swap));
    if (file.ReadSomeAt(next, bytes, 4) != 4) break;
    directory = LoadLong(bytes, swap);
  }
  return pages;
}

// Why the documented reader's refusal was not shown yet.
enum class Deferred {
  None,     // accepted, or refused for good (shown already)
  Kind,     // what the samples are: bit depth, colour type
  Storage,  // how they are stored: compression, tiles, planes, scattered strips
};

}  // namespace

// The documented reader. A refusal that the library path may overcome (compression, tiles,
// planes, alpha, float samples, scattered strips) is stored but not shown, and marked in
// deferred.
void ReadDocumentedTIFF(const std::string& fileName, TImgRec& image, Deferred& deferred) {
  const std::string name = BareName(fileName);
  std::error_code ec;
  if (!std::filesystem::exists(fileName, ec)) {
    image.Loaded = false;
    image.ErrorText = Text(Msg::TiffNotFound, name);
    return;
  }
  auto fail = [&](const std::string& text) {
    image.Loaded = false;
    image.ErrorText = text;
    AddRefusal(image, text);
  };
  auto refuse = [&](const std::string& text) {
    image.Loaded = false;
    image.ErrorText = text;
    deferred = Deferred::Kind;
  };
  // Refusals of how the samples are stored, not of what they are: the library may read them.
  auto refuseStorage = [&](const std::string& text) {
    refuse(text);
    deferred = Deferred::Storage;
  };

  InputFile file(fileName);
  std::uint8_t header[8] = {};
  const std::size_t got = file.ReadSomeAt(0, header, 4);
  const bool little = got == 4 && std::memcmp(header, "II\x2A\x00", 4) == 0;
  const bool big = got == 4 && std::memcmp(header, "MM\x00\x2A", 4) == 0;
  // A BigTIFF file (64-bit offsets) is no file of this reader's, but libtiff reads it.
  if (got == 4 && (std::memcmp(header, "II\x2B\x00", 4) == 0 ||
                   std::memcmp(header, "MM\x00\x2B", 4) == 0)) {
    image.Loaded = false;
    image.ErrorText = Text(Msg::TiffNotCorrect, fileName);
    deferred = Deferred::Storage;
    return;
  }
  if (!little && !big) {
    AddRefusal(image, Text(Msg::TiffNotCorrect, fileName));
    return;
  }
  const bool swap = big;
  file.ReadAt(4, header + 4, 4);
  const std::uint32_t directory = LoadLong(header + 4, swap);

  Tag tags[kTagCount];
  if (directory != 0) {
    std::uint8_t countBytes[2];
    file.ReadAt(directory, countBytes, 2);
    const std::uint16_t entries = LoadWord(countBytes, swap);
    std::vector<std::uint8_t> table(std::size_t(entries) * 12);
    file.ReadAt(std::int64_t(directory) + 2, table.data(), table.size());
    for (std::size_t e = 0; e < entries; ++e) {
      const std::uint8_t* entry = table.data() + 12 * e;
      int index = IndexOf(LoadWord(entry, swap));
      if (index < 0) continue;
      Tag& tag = tags[index];
      tag.present = true;
      tag.type = LoadWord(entry + 2, swap);
      tag.count = LoadLong(entry + 4, swap);
      std::memcpy(tag.raw, entry + 8, 4);
      tag.value = (big && tag.type == 3 && tag.count == 1) ? LoadWord(entry + 8, true)
                                                           : LoadLong(entry + 8, swap);
    }
  }

  image.Loaded = true;
  image.ErrorText.clear();
  image.FileName = fileName;
  image.Width = std::int32_t(tags[kWidth].value);
  image.Height = std::int32_t(tags[kLength].value);
  image.DataOffset = tags[kStripOffsets].value;
  image.SwapBytes = swap;

  const std::uint32_t compression = tags[kCompression].value;
  if (compression != 0 && compression != 1) {
    return refuseStorage(Text(Msg::TiffCompressed, name));
  }
  const std::uint32_t photometric = tags[kPhotometric].value;
  const std::uint32_t samplesPerPixel = tags[kSamples].present ? tags[kSamples].value : 1;
  if (photometric == 0 || photometric == 1 || photometric == 3) {
    // Extra samples (grey with alpha) would be read as further pixels.
    if (samplesPerPixel != 1) return refuse(Text(Msg::TiffUnsupportedDataType, name));
    image.Channels = 1;
  } else if (photometric == 2) {
    // Only R, G, B: an alpha channel would shift every later pixel.
    if (samplesPerPixel != 3) return refuse(Text(Msg::TiffUnsupportedDataType, name));
    image.Channels = 3;
  } else {
    return refuse(Text(Msg::TiffUnsupportedDataType, name));
  }
  if (image.Channels == 3 && tags[kPlanar].value == 2) {
    return refuseStorage(Text(Msg::TiffPlanar, name));
  }

  int sampleSize = -1;  // undetermined
  const Tag& bits = tags[kBits];
  if (!bits.present) {
    sampleSize = 0;
  } else if (bits.count == 1) {
    sampleSize = int(bits.value);
  } else if (bits.count == 3) {
    auto values = ReadNumbers(file, Tag{3, 3, bits.value, {}, true}, swap);
    if (values[0] == values[1] && values[1] == values[2]) sampleSize = int(values[0]);
  }

  if (!tags[kStripOffsets].present || tags[kStripOffsets].count == 0) {
    return refuseStorage(Text(Msg::TiffNoStripOffsets, name));
  }
  std::vector<std::uint32_t> offsets{tags[kStripOffsets].value};
  if (tags[kStripOffsets].count > 1) {
    offsets = ReadNumbers(file, tags[kStripOffsets], swap);
    image.DataOffset = offsets[0];
  }

  if (sampleSize == 8) {
    image.FileDataType = SampleKindText(SampleKind::Byte);
    image.BytesPerPixel = image.Channels;
  } else if (sampleSize == 16) {
    image.FileDataType = SampleKindText(SampleKind::Word);
    image.BytesPerPixel = 2 * image.Channels;
  } else {
    return refuse(Text(Msg::TiffUnsupportedFormat, name, sampleSize < 0 ? 0 : sampleSize));
  }

  if (offsets.size() > 1 && tags[kStripByteCounts].present &&
      tags[kStripByteCounts].count == offsets.size()) {
    auto counts = ReadNumbers(file, tags[kStripByteCounts], swap);
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
      if (std::uint64_t(offsets[i]) + counts[i] != offsets[i + 1]) {
        return refuseStorage(Text(Msg::TiffScatteredStrips, name));
      }
    }
  }

  image.DataType = image.FileDataType;
  image.DataSize =
      ImageDataSize(std::uint32_t(image.Width), std::uint32_t(image.Height), image.BytesPerPixel);
  SetRasterNeutralFields(image);
  image.Bitmap.reset();
  if (image.Width <= 0 || image.Height <= 0) {
    return fail(Text(Msg::TiffIncorrectSize, name));
  }
  if (file.Size() - image.DataOffset < image.DataSize) {
    return fail(Text(Msg::TiffShorterThanData, name));
  }
  image.Pages = CountPages(file, directory, swap);
}

void ReadTIFFInfo(const std::string& fileName, TImgRec& image) {
  Deferred deferred = Deferred::None;
  ReadDocumentedTIFF(fileName, image, deferred);
  if (deferred == Deferred::None) return;
  std::string refusal;
  const LibraryTiff library = DescribeTIFFWithLibrary(fileName, image, refusal);
  if (library == LibraryTiff::Described) return;
  // Neither reader reads it. The documented text stands where it names what the samples are,
  // or where libtiff cannot read the file at all; behind a refusal of their storage the
  // library's finding is the real reason.
  if (library == LibraryTiff::Refused && deferred == Deferred::Storage) image.ErrorText = refusal;
  AddRefusal(image, image.ErrorText);
}

}  // namespace framestack
