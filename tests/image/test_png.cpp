/*
 * Checks PNG reading in two steps: one call reads the header into the image record, and a second
 * decodes the pixels into a buffer the caller has sized from that record. Good fixtures are
 * compared with separately obtained samples, both directly and through the general loader.
 * Damaged, shortened or vanished files show which of the two steps refuses and what text it
 * leaves. The last tests call the decoding functions underneath, which report failure by returning
 * 0 and keeping a reason to be fetched afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "RasterFixtures.h"
#include "core/io/frame/ReaderSupport.h"
#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "core/io/png/PNGformat.h"
#include "core/io/png/loadpng.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::CopyFixture;
using test::DeliveredSamples;
using test::ExpectedSamples;
using test::Fixture;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

std::string PngFixture(const std::string& name) {
  return Fixture("image/fixtures/png/" + name);
}

struct PngCase {
  const char* file;
  int width;
  int height;
  int channels;
  const char* fileDataType;
  // Counts what the file stores, so alpha is included: rgba.png has 4 here but delivers 3, and
  // grey_alpha.png has 2 but is delivered as 3 colour channels.
  int reportedChannels;  // by get_png_info
};

const PngCase kPngCases[] = {
    {"grey8.png", 7, 5, 1, "BYTE", 1},        {"grey16.png", 6, 4, 1, "WORD", 1},
    {"rgb8.png", 5, 6, 3, "BYTE", 3},         {"rgb16.png", 4, 3, 3, "WORD", 3},
    {"palette.png", 6, 5, 3, "BYTE", 3},      {"palette_trns.png", 6, 5, 3, "BYTE", 3},
    {"rgba.png", 5, 4, 3, "BYTE", 4},         {"grey_alpha.png", 3, 4, 3, "BYTE", 2},
    {"grey1.png", 11, 5, 1, "BYTE", 1},       {"interlaced.png", 13, 11, 3, "BYTE", 3},
    {"rgb8_large.png", 48, 64, 3, "BYTE", 3},
};

// GoogleTest finds this function by argument type and prints the file name in place of the raw
// bytes of the struct.
void PrintTo(const PngCase& c, std::ostream* os) {
  *os << c.file;
}

class PngFixtures : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngFixtures, DescribesFileAndDeliversTheSamplesAnIndependentDecoderSees) {
  const PngCase& c = GetParam();
  const std::string path = PngFixture(c.file);
  TImgRec image;
  // Set beforehand so that the null check further down proves the reader drops a picture left from
  // another format.
  image.Bitmap = std::make_shared<TBitmap>();
  ReadPNGInfo(path, image);
  ShowRefusals(image);
  ASSERT_TRUE(image.Loaded) << image.ErrorText;
  EXPECT_EQ(image.ErrorText, "");
  EXPECT_EQ(image.FileName, path);
  EXPECT_EQ(image.Width, c.width);
  EXPECT_EQ(image.Height, c.height);
  EXPECT_EQ(image.Channels, c.channels);
  EXPECT_EQ(image.FileDataType, c.fileDataType);
  const int sampleBytes = std::string(c.fileDataType) == "WORD" ? 2 : 1;
  EXPECT_EQ(image.BytesPerPixel, c.channels * sampleBytes);
  EXPECT_EQ(image.DataSize, std::int64_t(c.width) * c.height * c.channels * sampleBytes);
  // PNG pixels are compressed, so there is no offset at which raw samples could be read.
  EXPECT_EQ(image.DataOffset, -1);
  EXPECT_FALSE(image.SwapBytes);
  EXPECT_FALSE(image.FlipRows);
  EXPECT_FALSE(image.ColourPlanes);
  EXPECT_EQ(image.BZero, 0.0);
  EXPECT_EQ(image.BScale, 1.0);
  // A minimum above the maximum is an empty range: the reader supplies no data limits.
  EXPECT_EQ(image.DataMin, 1.0);
  EXPECT_EQ(image.DataMax, -1.0);
  EXPECT_EQ(image.Bitmap, nullptr);

  // One sentinel byte past DataSize shows that the decoder stops at the end of the image.
  PixelBuffer buffer;
  buffer.Allocate(std::size_t(image.DataSize) + 2);
  buffer.Bytes()[image.DataSize] = 0xA5;
  // Kept for comparison, because the pixel step takes the record by reference and must leave its
  // size fields alone.
  const TImgRec before = image;
  ReadPNGPixels(image, buffer);
  EXPECT_EQ(buffer.Bytes()[image.DataSize], 0xA5);
  EXPECT_EQ(DeliveredSamples(image, buffer), ExpectedSamples(path));
  EXPECT_EQ(image.Width, before.Width);
  EXPECT_EQ(image.DataSize, before.DataSize);
  EXPECT_TRUE(image.Loaded);

  int width = 0, height = 0, depth = 0, channels = 0;
  ASSERT_EQ(get_png_info(path.c_str(), &width, &height, &depth, &channels), 1);
  EXPECT_EQ(channels, c.reportedChannels);
  // The depth is that of the delivered samples, so the one-bit grey1.png reports 8.
  EXPECT_EQ(depth, sampleBytes * 8);
}

// The loader widens 8-bit samples to words without scaling them, so the same expected samples hold
// for both depths.
TEST_P(PngFixtures, LoadsThroughTheLoaderAsSixteenBitSamples) {
  const PngCase& c = GetParam();
  const std::string path = PngFixture(c.file);
  ScopedMessageCapture capture;
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(path, image, buffer, 16, true, true);
  ASSERT_TRUE(image.Loaded) << image.ErrorText;
  EXPECT_EQ(image.DataType, "WORD");
  EXPECT_EQ(image.BytesPerPixel, 2 * c.channels);
  const std::vector<std::uint16_t> expected = ExpectedSamples(path);
  // Guards the copy below, which would otherwise read past a buffer that is too small.
  ASSERT_GE(buffer.Size(), expected.size() * 2);
  EXPECT_EQ(std::vector<std::uint16_t>(buffer.Words(), buffer.Words() + expected.size()), expected);
  EXPECT_TRUE(capture.Messages().empty());
}

// GoogleTest test names should avoid underscores and cannot contain a point, so "grey_alpha.png"
// becomes "greyXalpha". The results must stay distinct, since duplicate names are rejected.
INSTANTIATE_TEST_SUITE_P(Png, PngFixtures, ::testing::ValuesIn(kPngCases), [](const auto& info) {
  std::string name = info.param.file;
  name = name.substr(0, name.find('.'));
  for (char& ch : name) {
    if (ch == '_') ch = 'X';
  }
  return name;
});

// Reading only records the refusal in ErrorText; a message appears when ShowRefusals is called.
// The reader goes by content, as the name here does end in a PNG extension.
TEST(PngReader, TextFileIsNotACorrectPngFileShownOnlyWhenAsked) {
  TempDir dir;
  const std::string path = dir.File("notes.PNG");
  test::WriteText(path, "This is not a picture.\n");
  for (bool show : {true, false}) {
    ScopedMessageCapture capture;
    TImgRec image;
    ReadPNGInfo(path, image);
    if (show) ShowRefusals(image);
    EXPECT_FALSE(image.Loaded);
    EXPECT_EQ(image.ErrorText, "notes.PNG is not a correct PNG file.");
    EXPECT_EQ(image.FileName, path);
    EXPECT_EQ(image.DataOffset, -1);
    EXPECT_EQ(capture.Messages(),
              show ? std::vector<std::string>{"notes.PNG is not a correct PNG file."}
                   : std::vector<std::string>{});
  }
}

// The signature takes 8 bytes and the IHDR chunk 25 more, so a complete header ends after byte 33.
// The lengths cut inside the signature, right after it, inside the header fields, and one byte
// before the end.
TEST(PngReader, HeaderCutShortIsNotACorrectPngFile) {
  TempDir dir;
  for (std::size_t keep : {0, 7, 8, 20, 32}) {
    const std::string path = CopyFixture(dir, PngFixture("rgb8.png"), "cut.png", keep);
    TImgRec image;
    ReadPNGInfo(path, image);
    EXPECT_FALSE(image.Loaded) << keep;
    EXPECT_EQ(image.ErrorText, "cut.png is not a correct PNG file.") << keep;
  }
}

// Folds the outcome into one string. A failure in the header step gets its own prefix, so a test
// expecting a decoding error cannot pass on a file that was already refused there.
std::string DecodeFailure(const std::string& path) {
  TImgRec image;
  ReadPNGInfo(path, image);
  if (!image.Loaded) return "info failed: " + image.ErrorText;
  PixelBuffer buffer;
  buffer.Allocate(std::size_t(image.DataSize));
  try {
    ReadPNGPixels(image, buffer);
  } catch (const IoError& error) {
    return error.what();
  }
  return "decoded";
}

TEST(PngReader, FileCutInsideItsPixelDataFailsToDecode) {
  TempDir dir;
  const std::string source = PngFixture("rgb8_large.png");
  // The end chunk is 12 bytes and the checksum before it 4. Cutting 16 bytes removes both, cutting
  // 14 leaves half of the checksum, and cutting 12 removes just the end chunk.
  const std::size_t size = ReadBytes(source).size();
  // Inside the image data, inside the last chunk's checksum, and without the end chunk.
  for (std::size_t keep : {std::size_t(60), size / 2, size - 16, size - 14, size - 12}) {
    const std::string path = CopyFixture(dir, source, "cut.png", keep);
    const std::string failure = DecodeFailure(path);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(failure.rfind("File cut.png cannot be decoded: ", 0), 0u) << keep << ": " << failure;
    // Some reason has to follow the prefix, whatever its wording.
    EXPECT_GT(failure.size(), std::strlen("File cut.png cannot be decoded: ")) << keep;
  }
}

// A failed load into a buffer in use must not release or move it: the good file loads again
// afterwards at the same address. The reason is available both from the exception and from
// ErrorText.
TEST(PngReader, FileCutShortFailsTheLoadIntoAReusedBuffer) {
  TempDir dir;
  const std::string good = PngFixture("rgb8_large.png");
  const std::string cut = CopyFixture(dir, good, "cut.PNG", ReadBytes(good).size() / 2);
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(good, image, buffer, 16, true, true);
  ASSERT_TRUE(image.Loaded);
  const std::uint8_t* address = buffer.Bytes();
  try {
    LoadAndTransformImage(cut, image, buffer, 16, false, true);
    ADD_FAILURE() << "a damaged file loaded";
  } catch (const IoError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("File cut.PNG cannot be decoded: ", 0), 0u)
        << error.what();
  }
  EXPECT_FALSE(image.Loaded);
  EXPECT_EQ(image.ErrorText.rfind("File cut.PNG cannot be decoded: ", 0), 0u);
  LoadAndTransformImage(good, image, buffer, 16, false, true);
  EXPECT_TRUE(image.Loaded);
  EXPECT_EQ(buffer.Bytes(), address);
}

TEST(PngReader, DamagedImageDataFailsToDecode) {
  TempDir dir;
  std::vector<std::uint8_t> bytes = ReadBytes(PngFixture("rgb8_large.png"));
  bytes[bytes.size() / 2] ^= 0x5A;  // inside IDAT: its checksum no longer matches
  const std::string path = dir.File("damaged.png");
  WriteBytes(path, bytes);
  const std::string failure = DecodeFailure(path);
  EXPECT_EQ(failure.rfind("File damaged.png cannot be decoded: ", 0), 0u) << failure;
}

// This is the checksum PNG chunks use: it starts with all bits set, runs through each byte from
// the lowest bit and is inverted at the end.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when that bit was set.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(PngReader, HeaderClaimingMorePixelsThanTheFileCanHoldIsRefused) {
  TempDir dir;
  std::vector<std::uint8_t> bytes = ReadBytes(PngFixture("grey8.png"));
  // IHDR: width at 16, height at 20, CRC over bytes 12..28 stored at 29.
  const std::uint8_t huge[8] = {0, 0x0F, 0x42, 0x40, 0, 0x0F, 0x42, 0x40};  // 1,000,000 each
  std::memcpy(&bytes[16], huge, 8);
  // The checksum covers 4 bytes of chunk type and 13 of data. It is recomputed so that the header
  // itself is valid and the refusal has to come from the claimed size.
  const std::uint32_t crc = Crc32(&bytes[12], 17);
  // PNG stores numbers with the high byte first, hence the shifts 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) bytes[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
  const std::string path = dir.File("huge.png");
  WriteBytes(path, bytes);
  TImgRec image;
  ReadPNGInfo(path, image);
  EXPECT_FALSE(image.Loaded);
  EXPECT_EQ(image.ErrorText, "huge.png is not a correct PNG file.");
  // A caller sizing a buffer from this record does not ask for the million by million pixels
  // claimed.
  EXPECT_EQ(image.DataSize, 0);
  EXPECT_NE(std::string(loadpng_last_error()), "");
}

// The header step keeps no file contents for later, so the pixel step has to open the path again
// and report that it cannot.
TEST(PngReader, FileGoneBeforeItsPixelsAreReadFailsToDecode) {
  TempDir dir;
  const std::string path = CopyFixture(dir, PngFixture("grey8.png"), "gone.png");
  TImgRec image;
  ReadPNGInfo(path, image);
  ASSERT_TRUE(image.Loaded);
  std::filesystem::remove(path);
  PixelBuffer buffer;
  buffer.Allocate(std::size_t(image.DataSize));
  try {
    ReadPNGPixels(image, buffer);
    ADD_FAILURE() << "no error";
  } catch (const IoError& error) {
    EXPECT_EQ(std::string(error.what()),
              "File gone.png cannot be decoded: the file cannot be opened");
  }
}

// The decoding functions serve any PNG, whichever depth and colour it stores.
TEST(Loadpng, ConvertsDepthAndColourToWhatTheCallerAsks) {
  const std::string grey16 = PngFixture("grey16.png");
  const std::vector<std::uint16_t> expected = ExpectedSamples(grey16);
  // Each grey sample is written three times, as red, green and blue.
  std::vector<std::uint8_t> rgb8(expected.size() * 3);
  void* data = rgb8.data();
  int width = 0, height = 0;
  ASSERT_EQ(load_png_rgb8(grey16.c_str(), &data, &width, &height, 0), 1) << loadpng_last_error();
  EXPECT_EQ(width, 6);
  EXPECT_EQ(height, 4);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Going from 16 to 8 bits keeps the high byte, without rounding.
    for (int c = 0; c < 3; ++c) ASSERT_EQ(rgb8[3 * i + c], expected[i] >> 8) << i;
  }

  // Grey colours stay themselves when a colour file is asked for grey.
  const std::string greyAlpha = PngFixture("grey_alpha.png");
  const std::vector<std::uint16_t> rgb = ExpectedSamples(greyAlpha);
  std::vector<std::uint8_t> grey(rgb.size() / 3);
  data = grey.data();
  width = height = 0;
  ASSERT_EQ(load_png_gray8(greyAlpha.c_str(), &data, &width, &height, 0), 1);
  // The three colour samples of a grey pixel are equal, so comparing with the first of them is
  // enough.
  for (std::size_t i = 0; i < grey.size(); ++i) ASSERT_EQ(grey[i], rgb[3 * i]) << i;
}

TEST(Loadpng, RefusesMissingBufferAndUnknownFlags) {
  const std::string path = PngFixture("grey8.png");
  // Exactly the 7 x 5 bytes of grey8.png, so the refusals below are not due to the buffer size.
  std::vector<std::uint8_t> bytes(35);
  void* data = bytes.data();
  void* none = nullptr;
  int width = 0, height = 0;
  EXPECT_EQ(load_png_gray8(path.c_str(), &none, &width, &height, 0), 0);
  EXPECT_EQ(load_png_gray8(path.c_str(), &data, &width, &height, 1), 0);
  EXPECT_EQ(load_png_gray8(nullptr, &data, &width, &height, 0), 0);
  EXPECT_EQ(get_png_info("/nonexistent/x.png", &width, &height, &width, &height), 0);
  // The text belongs to the latest failure, here the path that does not exist, and replaces those
  // of the calls before it.
  EXPECT_STREQ(loadpng_last_error(), "the file cannot be opened");
}

}  // namespace
}  // namespace framestack
