/*
 * Checks the path of an image file from its name to 16-bit or 8-bit samples in a buffer. The first
 * tests cover refusals by the loader and the table that maps a file name to a format. The
 * conversion tests then bypass the format readers: a raw file is written, a record describing it
 * is filled in by hand, and the pixel step turns the stored samples into the requested form. That
 * step updates the record as well as the buffer, and the histogram step afterwards depends on the
 * sample type it left there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/base/Messages.h"
#include "core/io/Formats.h"
#include "core/io/IOGraphics.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::TempDir;

// The last argument of the load is false, yet the refusal is still captured. The text quotes the
// upper-case extension after a star, so a name without an extension yields a bare "*".
TEST(LoaderDispatch, ExtensionsOutsideTheListAreReportedWhateverShowMessagesSays) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> messages;
  } cases[] = {
      {"photo.gif", {"File photo.gif: Files *.GIF are not supported."}},
      {"noextension", {"File noextension: Files * are not supported."}},
      {"frame.fi", {}},  // a part of ".FIT": passes the list, has no reader
      {"frame.jp", {}},
  };
  for (const auto& c : cases) {
    test::WriteText(dir.File(c.name), "x");
    ScopedMessageCapture capture;
    TImgRec image;
    // Starts as true so that the check proves the loader clears a flag left over from an earlier
    // image.
    image.Loaded = true;
    PixelBuffer buffer;
    LoadAndTransformImage(dir.File(c.name), image, buffer, 16, true, false);
    EXPECT_FALSE(image.Loaded) << c.name;
    EXPECT_EQ(capture.Messages(), c.messages) << c.name;
  }
}

// The folder carries a listed extension, so its name alone cannot be the reason it is turned away.
// Both paths leave " -" as the file name and raise no message even though the last argument is
// true.
TEST(LoaderDispatch, MissingFileAndFolderLoadNothingSilently) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path() / "folder.tif");
  for (std::string path : {dir.File("missing.tif"), dir.File("folder.tif")}) {
    ScopedMessageCapture capture;
    TImgRec image;
    image.Loaded = true;
    PixelBuffer buffer;
    LoadAndTransformImage(path, image, buffer, 16, true, true);
    EXPECT_FALSE(image.Loaded);
    EXPECT_EQ(image.FileName, " -");
    EXPECT_TRUE(capture.Messages().empty());
  }
}

// The list and the table differ: compressed names such as ".FITS.GZ" have a row but are not listed
// here. An empty extension must be refused on its own account, since an empty string is found in
// any text.
TEST(FormatTable, TheListedRowsMakeTheDocumentedList) {
  EXPECT_EQ(SupportedList(),
            "*.BIF;*.FIT;*.FTS;*.FITS;*.TIF;*.TIFF;*.PNG;*.BMP;*.JPG;*.JPEG;*.ACT");
  EXPECT_TRUE(InsideSupportedList(".FI"));
  EXPECT_FALSE(InsideSupportedList(""));
  EXPECT_FALSE(InsideSupportedList(".GZ"));
}

// "frame.fit.fz" ends in both ".FZ" and ".FIT.FZ", and the longer one has to win. Matching ignores
// case, needs the point, and looks at the end of the name, so "frame.png.gif" finds nothing.
TEST(FormatTable, TheLongestKnownSuffixPicksTheRow) {
  struct Case {
    const char* name;
    const char* extension;  // nullptr: no row
    bool decodedWhole;
  } cases[] = {
      {"frame.fits", ".FITS", false},     {"a/b/frame.Fit", ".FIT", false},
      {"frame.tiff", ".TIFF", false},     {"frame.act", ".ACT", false},
      {"frame.jpeg", ".JPEG", true},      {"frame.png", ".PNG", true},
      {"frame.bmp", ".BMP", true},        {"frame.fits.gz", ".FITS.GZ", false},
      {"frame.FTS.GZ", ".FTS.GZ", false}, {"frame.fit.fz", ".FIT.FZ", false},
      {"frame.fz", ".FZ", false},         {"frame.gz", nullptr, false},
      {"frame.fi", nullptr, false},       {"frame.png.gif", nullptr, false},
      {"dir.fits/frame", nullptr, false}, {"fits", nullptr, false},
  };
  for (const auto& c : cases) {
    const FormatRow* row = FindFormat(c.name);
    // Rows without an expected extension stop here, because the checks below dereference the found
    // row.
    if (!c.extension) {
      EXPECT_EQ(row, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->Extension, c.extension) << c.name;
    EXPECT_EQ(row->DecodedWhole, c.decodedWhole) << c.name;
    EXPECT_EQ(IsDecodedWhole(c.name), c.decodedWhole) << c.name;
  }
  EXPECT_TRUE(IsTIFFFile("x.Tif"));
  EXPECT_FALSE(IsTIFFFile("x.fits"));
}

// The point in the folder "b.c" must not count as the start of an extension, and neither must the
// one in "./".
TEST(LoaderDispatch, UpperExtensionLooksOnlyAtTheFileName) {
  EXPECT_EQ(UpperExtension("frame.fits"), ".FITS");
  EXPECT_EQ(UpperExtension("a/b.c/frame"), "");
  EXPECT_EQ(UpperExtension("./frame.Tif"), ".TIF");
  EXPECT_EQ(BareName("/x/y/frame.tif"), "frame.tif");
}

// A raw pixel file described by hand, as a reader would describe it.
struct RawFrame {
  TempDir dir;
  TImgRec image;
  // Replaces both the file and the whole record, so one RawFrame can describe several frames in
  // turn. Fields not set here fall back to the record's defaults; a test that needs BZero,
  // SwapBytes or FlipRows sets them after this call.
  void Make(const std::vector<std::uint8_t>& bytes, const std::string& type, int w, int h,
            int channels, int sampleBytes) {
    std::string path = dir.File("frame.raw");
    test::WriteBytes(path, bytes);
    image = TImgRec{};
    image.FileName = path;
    image.Width = w;
    image.Height = h;
    image.Channels = channels;
    image.FileDataType = type;
    image.BytesPerPixel = channels * sampleBytes;
    // The first factor is widened so that the product is computed in 64 bits.
    image.DataSize = std::int64_t(w) * h * channels * sampleBytes;
    // The samples are taken to be the last bytes of the file. Four words in an 8-byte file give
    // offset 0; any bytes put in front would raise it.
    image.DataOffset = std::int64_t(bytes.size()) - image.DataSize;
    image.BScale = 1.0;
    image.Loaded = true;
  }
  // Fits only conversions that end in 16-bit samples, because the result is copied out as words.
  std::vector<std::uint16_t> Convert(PixelBuffer& buffer, int bits = 16) {
    ReadAndConvertPixels(image, buffer, bits, true);
    std::size_t n = std::size_t(image.Width) * image.Height * image.Channels;
    return std::vector<std::uint16_t>(buffer.Words(), buffer.Words() + n);
  }
};

std::vector<std::uint8_t> Words(std::initializer_list<int> values, bool big = false) {
  std::vector<std::uint8_t> out;
  for (int v : values) {
    if (big) {
      test::PutU16BE(out, std::uint16_t(v));
    } else {
      test::PutU16LE(out, std::uint16_t(v));
    }
  }
  return out;
}

// Without BZERO a signed sample is shifted by 32768, so -32768 becomes 0 and -1 becomes 32767.
// With BZERO the rounded offset is added and the sum is clamped: -150 + 100 gives 0, and 1e300
// puts even -3 at 65535. HasBZero is needed because a BZero of 0.0 alone cannot say whether the
// keyword was present.
TEST(Conversion, SignedSamplesTakeTheirOffset) {
  struct Case {
    bool hasBZero;
    double bzero;
    std::vector<int> stored;
    std::vector<std::uint16_t> loaded;
  } cases[] = {
      {false, 0.0, {-32768, -1, 0, 32767}, {0, 32767, 32768, 65535}},
      {true, 100.0, {-150, 0, -100, 5}, {0, 100, 0, 105}},
      {true, 0.5, {-1, 0, 7, 1}, {0, 0, 7, 1}},  // 0.5 rounds to 0
      {true, 1.5, {-3, 0, 7, 1}, {0, 2, 9, 3}},  // 1.5 rounds to 2
      {true, 1e300, {-3, 0, 7, 1}, {65535, 65535, 65535, 65535}},
  };
  for (const auto& c : cases) {
    RawFrame f;
    std::vector<std::uint8_t> bytes;
    // The two casts keep the two's complement pattern: -150 is stored as 0xFF6A.
    for (int v : c.stored) test::PutU16LE(bytes, std::uint16_t(std::int16_t(v)));
    f.Make(bytes, "SMALLINT", 2, 2, 1, 2);
    f.image.HasBZero = c.hasBZero;
    f.image.BZero = c.bzero;
    PixelBuffer buffer;
    EXPECT_EQ(f.Convert(buffer), c.loaded) << c.bzero;
    EXPECT_EQ(f.image.DataType, "WORD");
  }
}

// A byte of 255 stays 255 and is not stretched to 65535.
TEST(Conversion, BytesWidenWithoutScaling) {
  RawFrame f;
  f.Make({0, 1, 128, 255, 7, 9}, "BYTE", 3, 2, 1, 1);
  PixelBuffer buffer;
  EXPECT_EQ(f.Convert(buffer), (std::vector<std::uint16_t>{0, 1, 128, 255, 7, 9}));
  EXPECT_EQ(f.image.BytesPerPixel, 2);
  // DataSize still counts the 6 bytes in the file, although the six words in the buffer take 12.
  EXPECT_EQ(f.image.DataSize, 6);
  EXPECT_EQ(f.image.DataType, "WORD");
}

TEST(Conversion, BigEndianWordsAreSwapped) {
  RawFrame f;
  f.Make(Words({0x1234, 0xABCD, 1, 0xFF00}, true), "WORD", 2, 2, 1, 2);
  f.image.SwapBytes = true;
  PixelBuffer buffer;
  EXPECT_EQ(f.Convert(buffer), (std::vector<std::uint16_t>{0x1234, 0xABCD, 1, 0xFF00}));
}

// With five rows, 0 and 4 change places, then 1 and 3, and row 2 stays where it is.
TEST(Conversion, FlipRowsExchangesAroundTheMiddleRow) {
  RawFrame f;
  f.Make(Words({0, 1, 2, 3, 4}), "WORD", 1, 5, 1, 2);
  f.image.FlipRows = true;
  PixelBuffer buffer;
  EXPECT_EQ(f.Convert(buffer), (std::vector<std::uint16_t>{4, 3, 2, 1, 0}));
}

TEST(Conversion, ColourPlanesAreInterleavedBeforeTheFlip) {
  // 2 x 2 pixels stored as planes R, G, B, bottom row first.
  RawFrame f;
  // Interleaving gives the pixels (1,11,21), (2,12,22), (3,13,23) and (4,14,24). Exchanging the
  // two rows then puts the pixel that starts with 3 first.
  f.Make(Words({1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24}), "WORD", 2, 2, 3, 2);
  f.image.ColourPlanes = true;
  f.image.FlipRows = true;
  PixelBuffer buffer;
  EXPECT_EQ(f.Convert(buffer),
            (std::vector<std::uint16_t>{3, 13, 23, 4, 14, 24, 1, 11, 21, 2, 12, 22}));
}

// The low byte is dropped without rounding: 0x12AB becomes 0x12 and 0x00FF becomes 0.
TEST(Conversion, NarrowingTo8BitsKeepsTheHighByte) {
  RawFrame f;
  f.Make(Words({0x12AB, 0xFF01, 0x00FF, 0x8000}), "WORD", 4, 1, 1, 2);
  PixelBuffer buffer;
  ReadAndConvertPixels(f.image, buffer, 8, true);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.Bytes(), buffer.Bytes() + 4),
            (std::vector<std::uint8_t>{0x12, 0xFF, 0x00, 0x80}));
  EXPECT_EQ(f.image.BytesPerPixel, 1);
  EXPECT_EQ(f.image.DataType, "BYTE");
}

// Zero bits asks for the samples as stored. The histogram step then meets a signed type and sets
// both level arrays to 0, unlike the 65535 that unsigned images show for unused bright levels.
TEST(Conversion, NoConversionKeepsSignedSamplesAndZeroLevels) {
  RawFrame f;
  std::vector<std::uint8_t> bytes;
  for (int v : {-5, 3, -1, 0}) test::PutU16LE(bytes, std::uint16_t(std::int16_t(v)));
  f.Make(bytes, "SMALLINT", 2, 2, 1, 2);
  PixelBuffer buffer;
  ReadAndConvertPixels(f.image, buffer, 0, true);
  ComputeHistogramLevels(f.image, buffer);
  EXPECT_EQ(f.image.DataType, "SMALLINT");
  EXPECT_EQ(std::int16_t(buffer.Words()[0]), -5);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(f.image.DarkLevels[k], 0);
    EXPECT_EQ(f.image.BrightLevels[k], 0);
  }
}

std::vector<std::uint8_t> Longs(const std::vector<std::uint32_t>& values, bool big) {
  std::vector<std::uint8_t> out;
  for (auto v : values) {
    if (big) {
      test::PutU32BE(out, v);
    } else {
      test::PutU32LE(out, v);
    }
  }
  return out;
}

// Copying the bytes gives the stored pattern of the float without reading it through a pointer of
// another type.
std::uint32_t FloatBits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

// Integers are scaled, offset and clamped: 5 * 2 + 32768 is 32778, and 70000 ends at 65535. For
// floats the range of the whole frame decides: within [0, 1] the value 0.5 becomes 32767.5 and
// rounds to 32768, while a frame holding 2.5 is not stretched at all.
TEST(Conversion, WideSamplesBecomeWords) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string type;
    double bzero, bscale;
    std::vector<std::uint32_t> stored;
    std::vector<std::uint16_t> loaded;
  } cases[] = {
      {"INTEGER", 0, 1, {std::uint32_t(-5), 7, 70000, 100}, {0, 7, 65535, 100}},
      {"INTEGER", 32768, 2, {std::uint32_t(-16384), 0, 5, 16383}, {0, 32768, 32778, 65534}},
      // Floats all within [0, 1] span the full range; NaN gives 0.
      {"SINGLE",
       0,
       1,
       {FloatBits(0.0f), FloatBits(1.0f), FloatBits(0.5f), FloatBits(nan)},
       {0, 65535, 32768, 0}},
      // Any value outside [0, 1]: taken as it is, rounded half to even.
      {"SINGLE",
       0,
       1,
       {FloatBits(2.5f), FloatBits(3.5f), FloatBits(-1.0f), FloatBits(1e9f)},
       {2, 4, 0, 65535}},
  };
  // Each row runs in both byte orders with SwapBytes set to match, and the results must not
  // differ.
  for (bool big : {false, true}) {
    for (const auto& c : cases) {
      RawFrame f;
      f.Make(Longs(c.stored, big), c.type, 2, 2, 1, 4);
      f.image.BZero = c.bzero;
      f.image.BScale = c.bscale;
      f.image.SwapBytes = big;
      PixelBuffer buffer;
      EXPECT_EQ(f.Convert(buffer), c.loaded) << c.type << " " << c.bzero << " big " << big;
      EXPECT_EQ(f.image.DataType, "WORD");
      EXPECT_EQ(f.image.BytesPerPixel, 2);
    }
  }
}

// The third frame needs 12 bytes where the first needed 8. It has to be refused before anything is
// written, so the last sample of the second frame is still there.
TEST(Conversion, ReusedBufferKeepsItsAddressAndRefusesLargerFrames) {
  RawFrame f;
  f.Make(Words({1, 2, 3, 4}), "WORD", 2, 2, 1, 2);
  PixelBuffer buffer;
  ReadAndConvertPixels(f.image, buffer, 16, true);
  const std::uint16_t* address = buffer.Words();
  f.Make(Words({5, 6, 7, 8}), "WORD", 2, 2, 1, 2);
  ReadAndConvertPixels(f.image, buffer, 16, false);
  EXPECT_EQ(buffer.Words(), address);
  EXPECT_EQ(buffer.Words()[3], 8);
  f.Make(Words({5, 6, 7, 8, 9, 10}), "WORD", 3, 2, 1, 2);
  EXPECT_THROW(ReadAndConvertPixels(f.image, buffer, 16, false), IoError);
  EXPECT_EQ(buffer.Words()[3], 8);
}

// The record claims 20,000,000,000 bytes and the file holds 8. Comparing the two first avoids a
// huge allocation for a damaged header.
TEST(Conversion, ShortFileIsAnErrorBeforeAnyAllocation) {
  RawFrame f;
  f.Make(Words({1, 2, 3, 4}), "WORD", 2, 2, 1, 2);
  f.image.Width = 100000;
  f.image.Height = 100000;
  f.image.DataSize = std::int64_t(100000) * 100000 * 2;
  f.image.DataOffset = 0;
  PixelBuffer buffer;
  try {
    ReadAndConvertPixels(f.image, buffer, 16, true);
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "File frame.raw is shorter than its image data.");
  }
  EXPECT_FALSE(buffer.Allocated());
}

// A bad bit count is reported by message and a cleared Loaded flag, not by an exception as a short
// file is.
TEST(Conversion, InvalidConvertToBitsIsAlwaysReported) {
  RawFrame f;
  f.Make(Words({1, 2, 3, 4}), "WORD", 2, 2, 1, 2);
  ScopedMessageCapture capture;
  PixelBuffer buffer;
  ReadAndConvertPixels(f.image, buffer, 12, true);
  EXPECT_FALSE(f.image.Loaded);
  EXPECT_FALSE(buffer.Allocated());
  EXPECT_EQ(capture.Messages(),
            std::vector<std::string>{
                "Inavalid parameter ConvertToBits in procedure LoadAndTransformImage"});
}

// BrightLevels[0] is the largest sample and DarkLevels[0] the smallest one above zero, as with 9
// and 7 in the three-channel row. That row has 2 pixels against 4 zero samples. An image of zeros
// leaves the bright levels at 65535.
TEST(HistogramLevels, KnownAnswers) {
  struct Case {
    std::string type;
    int w, h, channels;
    std::vector<std::uint16_t> samples;
    std::array<std::int32_t, 8> dark, bright;
  } cases[] = {
      {"BYTE",
       5,
       2,
       1,
       {0, 0, 1, 2, 2, 3, 5, 5, 5, 9},
       {0, 1, 0, 0, 0, 0, 0, 0},
       {9, 6, 10, 65535, 65535, 65535, 65535, 65535}},
      {"WORD",
       2,
       2,
       1,
       {0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0},
       {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535}},
      // Three channels with more zero samples than pixels: N < 0, levels 1..7 stay.
      {"WORD",
       2,
       1,
       3,
       {0, 0, 0, 7, 0, 9},
       {7, 0, 0, 0, 0, 0, 0, 0},
       {9, 65535, 65535, 65535, 65535, 65535, 65535, 65535}},
      // Smallest value 1: DarkLevels[0] stays 0.
      {"WORD",
       3,
       1,
       1,
       {1, 5, 5},
       {0, 0, 0, 0, 0, 0, 0, 0},
       {5, 6, 65535, 65535, 65535, 65535, 65535, 65535}},
  };
  for (const auto& c : cases) {
    TImgRec image;
    image.Width = c.w;
    image.Height = c.h;
    image.Channels = c.channels;
    image.DataType = c.type;
    PixelBuffer buffer;
    // Two bytes per sample are enough for either type; byte images fill only the first half.
    buffer.Allocate(c.samples.size() * 2);
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      if (c.type == "BYTE") {
        buffer.Bytes()[i] = std::uint8_t(c.samples[i]);
      } else {
        buffer.Words()[i] = c.samples[i];
      }
    }
    ComputeHistogramLevels(image, buffer);
    EXPECT_EQ(image.DarkLevels, c.dark) << c.type << c.w;
    EXPECT_EQ(image.BrightLevels, c.bright) << c.type << c.w;
  }
}

}  // namespace
}  // namespace framestack
