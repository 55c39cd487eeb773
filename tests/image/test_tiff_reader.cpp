/*
 * Checks the TIFF reader on files of other writers and on files assembled byte by byte. Fixture
 * files are loaded and compared with stored samples, or must be refused with an exact message.
 * TiffBuilder writes a header, one directory and a tail of arrays and pixels, which lets the tests
 * leave out entries, separate the strips or cut the pixels short. The last tests cover broken
 * headers: a wrong magic number is reported as a message, a directory beyond the file's end as an
 * exception.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/io/frame/ReaderSupport.h"
#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "core/io/tiff/TIFformat.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::Fixture;

std::vector<std::uint16_t> ExpectedSamples(const std::string& name) {
  return test::ReadSamples16(Fixture("image/fixtures/tiff/" + name));
}

// The little- and big-endian colour files, in one strip or several, share one expectation: the
// swap flag must differ while the loaded words stay equal.
TEST(TiffReader, FilesOfOtherWritersLoadToTheirSamples) {
  struct Case {
    std::string file;
    int width, height, channels;
    std::string type;
    bool swap;
    std::string expected;
  } cases[] = {
      {"rgb16_little.tif", 7, 5, 3, "WORD", false, "rgb16_little.expected.raw"},
      {"rgb16_big.tif", 7, 5, 3, "WORD", true, "rgb16_little.expected.raw"},
      {"rgb16_strips.tif", 7, 5, 3, "WORD", false, "rgb16_little.expected.raw"},
      {"rgb16_big_strips.tif", 7, 5, 3, "WORD", true, "rgb16_little.expected.raw"},
      {"grey16_big.tif", 9, 4, 1, "WORD", true, "grey16_big.expected.raw"},
      {"grey8.tif", 9, 4, 1, "BYTE", false, "grey8.expected.raw"},
      // Palette indices are taken as grey levels; the colour map is ignored.
      {"palette8.tif", 9, 4, 1, "BYTE", false, "grey8.expected.raw"},
  };
  for (const auto& c : cases) {
    ScopedMessageCapture capture;
    TImgRec image;
    PixelBuffer buffer;
    LoadAndTransformImage(Fixture("image/fixtures/tiff/" + c.file), image, buffer, 16, true, true);
    ASSERT_TRUE(image.Loaded) << c.file;
    EXPECT_TRUE(capture.Messages().empty()) << c.file;
    EXPECT_EQ(image.Width, c.width) << c.file;
    EXPECT_EQ(image.Height, c.height) << c.file;
    EXPECT_EQ(image.Channels, c.channels) << c.file;
    EXPECT_EQ(image.FileDataType, c.type) << c.file;
    EXPECT_EQ(image.SwapBytes, c.swap) << c.file;
    EXPECT_EQ(image.DataType, "WORD");
    auto expected = ExpectedSamples(c.expected);
    std::vector<std::uint16_t> got(buffer.Words(), buffer.Words() + expected.size());
    EXPECT_EQ(got, expected) << c.file;
  }
}

TEST(TiffReader, UnsupportedFilesGiveTheirMessages) {
  struct Case {
    std::string file;
    std::string message;  // after "File: <name>  "
  } cases[] = {
      // LZW, RGBA, float, planar and tiled files are read by the library path instead
      // (test_tiff_library.cpp).
      {"cmyk.tif", "has unsupported data type."},
      {"bilevel.tif", "has unsupported data format (1 bit)."},
  };
  for (const auto& c : cases) {
    ScopedMessageCapture capture;
    TImgRec image;
    PixelBuffer buffer;
    LoadAndTransformImage(Fixture("image/fixtures/tiff/" + c.file), image, buffer, 16, true, true);
    // Refusals of this kind name the file without its folder, followed by two spaces; the "not
    // correct TIFF" message in the next test carries the full path.
    const std::string text = "File: " + c.file + "  " + c.message;
    EXPECT_FALSE(image.Loaded) << c.file;
    EXPECT_EQ(image.ErrorText, text);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{text});
    EXPECT_FALSE(buffer.Allocated()) << c.file;
  }
}

TEST(TiffReader, NotATiffFileIsReportedWithItsFullPath) {
  for (std::string file : {"text.tif", "empty.tif"}) {
    std::string path = Fixture("image/fixtures/tiff/" + file);
    ScopedMessageCapture capture;
    TImgRec image;
    // Calls the header reader directly, without the load around it, so ShowRefusals has to follow
    // before the messages are checked.
    ReadTIFFInfo(path, image);
    ShowRefusals(image);
    EXPECT_FALSE(image.Loaded);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{path + " is not correct TIFF file."});
  }
}

// A minimal TIFF built entry by entry, to reach cases no writer makes.
struct TiffBuilder {
  bool big = false;
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  // Written in the order they are pushed. TIFF wants ascending tags, so callers must push them
  // that way.
  std::vector<Entry> entries;
  std::vector<std::uint8_t> tail;  // bytes after the directory
  std::string magic = "II*";

  void U16(std::vector<std::uint8_t>& o, std::uint16_t v) {
    big ? test::PutU16BE(o, v) : test::PutU16LE(o, v);
  }
  void U32(std::vector<std::uint8_t>& o, std::uint32_t v) {
    big ? test::PutU32BE(o, v) : test::PutU32LE(o, v);
  }
  // Header 8, entry count 2, 12 per entry, next-directory offset 4: seven entries give 8 + 2 + 84
  // + 4 = 98. The value moves with each added entry, so offsets into the tail are right only for
  // the final number of entries.
  std::uint32_t TailOffset() const { return std::uint32_t(8 + 2 + entries.size() * 12 + 4); }
  std::vector<std::uint8_t> Bytes() {
    std::vector<std::uint8_t> o;
    if (big) {
      o = {'M', 'M', 0, 42};
    } else {
      o = {'I', 'I', 42, 0};
    }
    // The directory starts at byte 8, directly behind the header.
    U32(o, 8);
    U16(o, std::uint16_t(entries.size()));
    for (const auto& e : entries) {
      U16(o, e.tag);
      U16(o, e.type);
      U32(o, e.count);
      // A single SHORT sits in the first two bytes of the four-byte value field. Big-endian, width
      // 3 must be 00 03 00 00; written as a 32-bit number it would be 00 00 00 03 and read back as
      // 0. Little-endian, 03 00 00 00 is right either way.
      if (big && e.type == 3 && e.count == 1) {
        U16(o, std::uint16_t(e.value));
        U16(o, 0);
      } else {
        U32(o, e.value);
      }
    }
    // A next-directory offset of 0 ends the chain, so the file has one page.
    U32(o, 0);
    o.insert(o.end(), tail.begin(), tail.end());
    return o;
  }
};

TEST(TiffReader, HandBuiltDirectories) {
  test::TempDir dir;
  struct Case {
    std::string label;
    bool big;
    bool withBits, withPhotometric, gapBetweenStrips, truncated;
    bool loaded;
    std::string message;
  } cases[] = {
      {"big-endian SHORT width", true, true, true, false, false, true, ""},
      {"little-endian", false, true, true, false, false, true, ""},
      {"no BitsPerSample", false, false, true, false, false, false,
       "has unsupported data format (0 bit)."},
      {"no PhotometricInterpretation: one channel", false, true, false, false, false, true, ""},
      // Refused by the documented reader, read by the library path.
      {"strips apart", false, true, true, true, false, true, ""},
      {"pixels past the end", true, true, true, false, true, false,
       "is shorter than its image data."},
  };
  for (const auto& c : cases) {
    TiffBuilder b;
    b.big = c.big;
    // 3 x 2 grey, 16 bits, two strips of one row (6 bytes each).
    const std::uint32_t entryCount = 7 - (c.withBits ? 0 : 1) - (c.withPhotometric ? 0 : 1);
    // The offsets are needed before the entries exist, so the directory size is worked out from
    // the count: 98 with seven entries, 86 with six. The two strip offsets and two byte counts
    // take 16 bytes, which puts the pixels at 114 or 102.
    const std::uint32_t arrays = std::uint32_t(8 + 2 + entryCount * 12 + 4);
    const std::uint32_t pixels = arrays + 16;
    b.entries.push_back({256, 3, 1, 3});
    b.entries.push_back({257, 4, 1, 2});
    if (c.withBits) b.entries.push_back({258, 3, 1, 16});
    if (c.withPhotometric) b.entries.push_back({262, 3, 1, 1});
    // Two LONG values do not fit into the four-byte field, so the entry holds the position of an
    // array in the tail.
    b.entries.push_back({273, 4, 2, arrays});
    b.entries.push_back({278, 4, 1, 1});
    b.entries.push_back({279, 4, 2, arrays + 8});
    // Fails if an entry is added or dropped without adjusting entryCount, which would shift the
    // offsets written below.
    ASSERT_EQ(b.TailOffset(), arrays);
    // With seven entries the second strip starts at 120, or at 122 with the gap.
    const std::uint32_t second = pixels + 6 + (c.gapBetweenStrips ? 2 : 0);
    b.U32(b.tail, pixels);
    b.U32(b.tail, second);
    b.U32(b.tail, 6);
    b.U32(b.tail, 6);
    // The truncated case writes only the first strip, while the directory still promises six bytes
    // for the second.
    for (int v = 1; v <= (c.truncated ? 3 : 6); ++v) {
      // Fills the gap before the second strip; a reader that ran straight on would return it as
      // the fourth sample instead of 4000.
      if (v == 4 && c.gapBetweenStrips) b.U16(b.tail, 0xEEEE);
      b.U16(b.tail, std::uint16_t(v * 1000));
    }
    std::string path = dir.File("hand.tif");
    test::WriteBytes(path, b.Bytes());
    ScopedMessageCapture capture;
    TImgRec image;
    PixelBuffer buffer;
    LoadAndTransformImage(path, image, buffer, 16, true, true);
    EXPECT_EQ(image.Loaded, c.loaded) << c.label;
    if (c.loaded) {
      EXPECT_EQ(image.Width, 3) << c.label;
      EXPECT_EQ(image.Channels, 1) << c.label;
      // Adjoining strips are read in place from the first pixel byte; strips with a gap have to be
      // decoded, hence -1.
      EXPECT_EQ(image.DataOffset, c.gapBetweenStrips ? -1 : std::int64_t(pixels)) << c.label;
      EXPECT_EQ(std::vector<std::uint16_t>(buffer.Words(), buffer.Words() + 6),
                (std::vector<std::uint16_t>{1000, 2000, 3000, 4000, 5000, 6000}))
          << c.label;
    } else {
      EXPECT_EQ(capture.Messages(), std::vector<std::string>{"File: hand.tif  " + c.message})
          << c.label;
    }
  }
}

TEST(TiffReader, MagicNumberOtherThan42IsNotATiffHeader) {
  test::TempDir dir;
  std::string path = dir.File("frame.act");
  // Only the magic number is wrong: the byte order mark is valid and the directory offset 8 lies
  // inside the file.
  test::WriteBytes(path, {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0});
  ScopedMessageCapture capture;
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(path, image, buffer, 16, true, true);
  EXPECT_FALSE(image.Loaded);
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{path + " is not correct TIFF file."});
}

TEST(TiffReader, DirectoryPastTheEndIsAnIoError) {
  test::TempDir dir;
  std::string path = dir.File("frame.tif");
  // The directory offset is 65535 in a file of 8 bytes. The header itself is valid, so the failure
  // comes from reading the directory and is thrown, not reported as a refusal.
  test::WriteBytes(path, {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0});
  TImgRec image;
  EXPECT_THROW(ReadTIFFInfo(path, image), IoError);
}

}  // namespace
}  // namespace framestack
