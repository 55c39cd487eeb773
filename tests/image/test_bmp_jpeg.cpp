/*
 * Checks the two steps that read a BMP or JPEG file. ReadBitmapInfo fills the record and leaves
 * the decoded picture in image.Bitmap; ReadBitmapPixels then copies it into a buffer the caller
 * has sized from DataSize, and releases it. The parameterised tests run this path, the whole
 * loader and the header-only description over a table of fixtures. The others mostly cut or patch
 * fixture bytes and compare the outcome, which is either a refusal noted in the record or a thrown
 * IoError.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "RasterFixtures.h"
#include "core/io/frame/ReaderSupport.h"
#include "core/base/Messages.h"
#include "core/io/bmp/BMP_JPEGformat.h"
#include "core/io/IOGraphics.h"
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

// The folder follows from the name: one that contains ".bmp" in lower case is looked up under bmp,
// anything else under jpeg.
std::string RasterFixture(const std::string& name) {
  const std::string folder = name.find(".bmp") != std::string::npos ? "bmp" : "jpeg";
  return Fixture("image/fixtures/" + folder + "/" + name);
}

// The size and channels the reader must report. Channels counts what is delivered, not what is
// stored: rgb32.bmp has four bytes per pixel in the file but is listed with 3.
struct BitmapCase {
  const char* file;
  int width;
  int height;
  int channels;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// BitmapCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const BitmapCase& c, std::ostream* os) {
  *os << c.file;
}

const BitmapCase kBitmapCases[] = {
    {"rgb24_w3.bmp", 3, 4, 3},              // rows padded from 9 to 12 bytes
    {"bottom_up.bmp", 6, 5, 3},             //
    {"top_down.bmp", 6, 5, 3},              // the same picture, rows top first
    {"rgb32.bmp", 5, 3, 3},                 // BITMAPINFOHEADER, fourth byte dropped
    {"rgb32_v5_bitfields.bmp", 7, 4, 3},    // V5 header, BI_BITFIELDS
    {"rgb24_v5.bmp", 5, 3, 3},              // V5 header
    {"palette8.bmp", 5, 5, 1},              // indices taken as grey levels
    {"rgb24_large.bmp", 30, 40, 3},         //
    {"colour.jpg", 17, 9, 3},               // not whole MCUs
    {"colour_progressive.jpg", 10, 12, 3},  //
    {"grey.jpg", 11, 7, 1},                 // levels 0..255 in one channel
    {"colour_large.jpg", 64, 48, 3},        //
};

// Reads a file through both steps the way the loader does.
std::vector<std::uint16_t> LoadSamples(const std::string& path, TImgRec& image) {
  ReadBitmapInfo(path, image);
  ShowRefusals(image);
  // A refused file has no picture to copy, so the result is empty and the caller reads the reason
  // from image.ErrorText.
  if (!image.Loaded) return {};
  PixelBuffer buffer;
  buffer.Allocate(std::size_t(image.DataSize) + 2);
  // The samples take up bytes 0 to DataSize - 1, so this marker is the first byte behind them. For
  // rgb24_w3.bmp that is index 3 * 4 * 3 = 36; a copy that kept the row padding would write 48
  // bytes and overwrite it.
  buffer.Bytes()[image.DataSize] = 0xA5;
  ReadBitmapPixels(image, buffer);
  EXPECT_EQ(buffer.Bytes()[image.DataSize], 0xA5) << "written past DataSize";
  return DeliveredSamples(image, buffer);
}

class BitmapFixtures : public ::testing::TestWithParam<BitmapCase> {};

// Runs both steps by hand, so that the record can be checked while the picture is still held and
// again after the copy. The expected samples come from a reference for the same path, not from
// this reader.
TEST_P(BitmapFixtures, DescribesFileAndDeliversTheSamplesAnIndependentDecoderSees) {
  const BitmapCase& c = GetParam();
  const std::string path = RasterFixture(c.file);
  ScopedMessageCapture capture;
  TImgRec image;
  ReadBitmapInfo(path, image);
  ShowRefusals(image);
  ASSERT_TRUE(image.Loaded) << image.ErrorText;
  EXPECT_EQ(image.ErrorText, "");
  ASSERT_NE(image.Bitmap, nullptr);
  EXPECT_EQ(image.FileName, path);
  EXPECT_EQ(image.Width, c.width);
  EXPECT_EQ(image.Height, c.height);
  EXPECT_EQ(image.Channels, c.channels);
  EXPECT_EQ(image.BytesPerPixel, c.channels);
  EXPECT_EQ(image.FileDataType, "BYTE");
  EXPECT_EQ(image.DataSize, std::int64_t(c.width) * c.height * c.channels);
  // The samples come from image.Bitmap and not from a place in the file, so no offset is given.
  // Swapping, flipping and plane order stay off for the same reason: the buffer is filled in its
  // final order.
  EXPECT_EQ(image.DataOffset, -1);
  EXPECT_FALSE(image.SwapBytes);
  EXPECT_FALSE(image.FlipRows);
  EXPECT_FALSE(image.ColourPlanes);
  EXPECT_EQ(image.BZero, 0.0);
  EXPECT_EQ(image.BScale, 1.0);
  // A minimum above the maximum is the same pair that a FITS header without DATAMIN and DATAMAX
  // yields.
  EXPECT_EQ(image.DataMin, 1.0);
  EXPECT_EQ(image.DataMax, -1.0);

  PixelBuffer buffer;
  buffer.Allocate(std::size_t(image.DataSize) + 2);
  buffer.Bytes()[image.DataSize] = 0xA5;
  ReadBitmapPixels(image, buffer);
  EXPECT_TRUE(image.Loaded);
  EXPECT_EQ(image.Bitmap, nullptr) << "the picture is released after its copy";
  EXPECT_EQ(buffer.Bytes()[image.DataSize], 0xA5) << "written past DataSize";
  EXPECT_EQ(DeliveredSamples(image, buffer), ExpectedSamples(path));
  EXPECT_TRUE(capture.Messages().empty());
}

// The loader widens each 8-bit sample to 16 bits, so BytesPerPixel doubles: 6 for a colour picture
// and 2 for a grey one.
TEST_P(BitmapFixtures, LoadsThroughTheLoaderAsSixteenBitSamples) {
  const BitmapCase& c = GetParam();
  const std::string path = RasterFixture(c.file);
  ScopedMessageCapture capture;
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(path, image, buffer, 16, true, true);
  ASSERT_TRUE(image.Loaded) << image.ErrorText;
  EXPECT_EQ(image.DataType, "WORD");
  EXPECT_EQ(image.BytesPerPixel, 2 * c.channels);
  EXPECT_EQ(image.Bitmap, nullptr);
  const std::vector<std::uint16_t> expected = ExpectedSamples(path);
  // Has to stop the test here, since the next line reads expected.size() words from the buffer and
  // would run past the end of a shorter one.
  ASSERT_GE(buffer.Size(), expected.size() * 2);
  EXPECT_EQ(std::vector<std::uint16_t>(buffer.Words(), buffer.Words() + expected.size()), expected);
  EXPECT_TRUE(capture.Messages().empty());
}

// The series checks describe a frame from its header; the picture is decoded once, when the
// frame is loaded.
TEST_P(BitmapFixtures, DescribingReadsTheHeaderOnlyAndGivesTheSameRecord) {
  // The fully decoded record is the yardstick: the description must agree with it in size,
  // channels and sample type while leaving Bitmap null.
  const BitmapCase& c = GetParam();
  const std::string path = RasterFixture(c.file);
  TImgRec decoded;
  ReadBitmapInfo(path, decoded);
  ShowRefusals(decoded);
  ASSERT_TRUE(decoded.Loaded);
  TImgRec described;
  ASSERT_TRUE(DescribeImage(path, described, true));
  EXPECT_EQ(described.Bitmap, nullptr) << "nothing decoded";
  EXPECT_EQ(described.Width, decoded.Width);
  EXPECT_EQ(described.Height, decoded.Height);
  EXPECT_EQ(described.Channels, decoded.Channels);
  EXPECT_EQ(described.BytesPerPixel, decoded.BytesPerPixel);
  EXPECT_EQ(described.DataSize, decoded.DataSize);
  EXPECT_EQ(described.DataOffset, -1);
  EXPECT_EQ(described.FileDataType, decoded.FileDataType);
}

// Test names may hold only letters and digits here, so rgb24_w3.bmp becomes rgb24Xw3Xbmp. File
// names added to the table must still differ after this replacement, because duplicate names are
// rejected.
INSTANTIATE_TEST_SUITE_P(BmpJpeg, BitmapFixtures, ::testing::ValuesIn(kBitmapCases),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           for (char& ch : name) {
                             if (ch == '_' || ch == '.') ch = 'X';
                           }
                           return name;
                         });

// BMP rows are stored bottom first unless the height is negative. FlipRows is false for both
// files, so nothing later would turn the rows over; the reader itself must deliver them in one
// order.
TEST(BitmapReader, BottomUpAndTopDownRowsGiveTheSameBuffer) {
  TImgRec first, second;
  EXPECT_EQ(LoadSamples(RasterFixture("bottom_up.bmp"), first),
            LoadSamples(RasterFixture("top_down.bmp"), second));
}

TEST(BitmapReader, JpegExtensionsInAnyCaseDecodeAlike) {
  TempDir dir;
  const std::string source = RasterFixture("colour.jpg");
  // The reference is taken from the fixture under its own name; only the copies carry the unusual
  // extensions.
  const std::vector<std::uint16_t> expected = ExpectedSamples(source);
  for (const char* name : {"a.JPG", "b.JPEG", "c.jpeg", "d.Jpg"}) {
    TImgRec image;
    EXPECT_EQ(LoadSamples(CopyFixture(dir, source, name), image), expected) << name;
    EXPECT_TRUE(image.Loaded) << name;
  }
  TImgRec image;
  EXPECT_EQ(LoadSamples(CopyFixture(dir, RasterFixture("rgb24_w3.bmp"), "e.Bmp"), image),
            ExpectedSamples(RasterFixture("rgb24_w3.bmp")));
}

TEST(BitmapReader, UnsupportedPixelFormatsAreReportedAndReleased) {
  const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"palette4.bmp", " has unsupported BMP pixel format."},
      {"rgb16_565.bmp", " has unsupported BMP pixel format."},
      {"mono1.bmp", " has unsupported BMP pixel format."},
      {"cmyk.jpg", " has unsupported JPEG colour space."},
  };
  for (const auto& [file, reason] : cases) {
    // The reason lands in ErrorText either way. Only the ShowRefusals call turns it into a
    // message, so the capture stays empty when that call is left out.
    for (bool show : {true, false}) {
      ScopedMessageCapture capture;
      TImgRec image;
      // 7 is a marker no picture here would yield. It must survive, which shows that a refusal
      // comes before Channels is written.
      image.Channels = 7;
      ReadBitmapInfo(RasterFixture(file), image);
      if (show) ShowRefusals(image);
      const std::string message = std::string("File ") + file + reason;
      EXPECT_FALSE(image.Loaded) << file;
      EXPECT_EQ(image.ErrorText, message);
      EXPECT_EQ(image.Bitmap, nullptr) << file;
      EXPECT_EQ(image.Channels, 7) << file << ": keeps its former value";
      EXPECT_EQ(capture.Messages(),
                show ? std::vector<std::string>{message} : std::vector<std::string>{});
    }
  }
}

TEST(BitmapReader, DamagedFilesFailTheLoaderWithAnIoErrorAndReleaseThePicture) {
  TempDir dir;
  for (const char* file : {"rgb24_large.bmp", "colour_large.jpg"}) {
    const std::string source = RasterFixture(file);
    const std::string name = std::string("cut") + (std::strstr(file, ".bmp") ? ".BMP" : ".JPEG");
    // Half of the file is kept. The header is then intact but the pixel data are short, and the
    // upper-case extension must still lead to the right decoder.
    const std::string path = CopyFixture(dir, source, name, ReadBytes(source).size() / 2);
    TImgRec image;
    PixelBuffer buffer;
    buffer.Allocate(16);
    try {
      LoadAndTransformImage(path, image, buffer, 16, false, true);
      ADD_FAILURE() << file << " loaded";
    } catch (const IoError& error) {
      // rfind with position 0 can match only at the start, so this is a prefix test; the reason
      // behind the prefix differs between the two formats.
      EXPECT_EQ(std::string(error.what()).rfind("File " + name + " cannot be decoded: ", 0), 0u)
          << error.what();
    }
    EXPECT_FALSE(image.Loaded) << file;
    EXPECT_EQ(image.Bitmap, nullptr) << file;
  }
}

// Unlike damage, an unsupported format does not throw: the loader returns with Loaded false. The
// marker in the first byte shows that the buffer was not filled before the refusal.
TEST(BitmapReader, UnsupportedFormatThroughTheLoaderLeavesTheBufferAlone) {
  ScopedMessageCapture capture;
  TImgRec image;
  PixelBuffer buffer;
  buffer.Allocate(4);
  buffer.Bytes()[0] = 7;
  LoadAndTransformImage(RasterFixture("rgb16_565.bmp"), image, buffer, 16, false, true);
  EXPECT_FALSE(image.Loaded);
  EXPECT_EQ(image.Bitmap, nullptr);
  EXPECT_EQ(buffer.Bytes()[0], 7);
  EXPECT_EQ(capture.Messages(),
            std::vector<std::string>{"File rgb16_565.bmp has unsupported BMP pixel format."});
}

// A missing file is a third kind of outcome: it neither throws nor shows a message, even through
// ShowRefusals, and only ErrorText tells of it.
TEST(BitmapReader, MissingFileIsNotFoundAndShowsNothing) {
  ScopedMessageCapture capture;
  TImgRec image;
  ReadBitmapInfo("/nonexistent/frame.bmp", image);
  ShowRefusals(image);
  EXPECT_FALSE(image.Loaded);
  EXPECT_EQ(image.ErrorText, "File not found.");
  EXPECT_EQ(image.Bitmap, nullptr);
  EXPECT_TRUE(capture.Messages().empty());
}

// The message of the IoError a damaged file throws; "loaded" when it loads.
std::string LoadFailure(const std::string& path) {
  // Turns the three possible outcomes into one string to compare: the text of the exception,
  // "refused: " with the reason when the record is merely marked, or "loaded". On a throw it also
  // checks that the record was left clean and carries the same text.
  TImgRec image;
  try {
    LoadSamples(path, image);
  } catch (const IoError& error) {
    EXPECT_FALSE(image.Loaded);
    EXPECT_EQ(image.Bitmap, nullptr);
    EXPECT_EQ(image.ErrorText, error.what());
    return error.what();
  }
  return image.Loaded ? "loaded" : "refused: " + image.ErrorText;
}

// The outcome leaves out the leading "File name ", which the test adds for everything but
// "loaded".
struct CutCase {
  const char* file;
  long keep;  // bytes kept; negative: counted from the end
  const char* outcome;
};

TEST(BitmapReader, FilesCutShortFailWithTheDecodersReason) {
  // The cuts sit on borders. Bytes 0 to 53 of the large bitmap are its 14-byte file header and
  // 40-byte info header, so 54 keeps the headers and no pixels. A row has 30 * 3 = 90 bytes padded
  // to 92: losing 2 bytes costs only padding, losing 3 costs a sample. Sixty bytes would hold the
  // short headers but not the longer V5 one.
  const CutCase cases[] = {
      {"rgb24_large.bmp", 0, "cannot be decoded: not a BMP file"},
      {"rgb24_large.bmp", 1, "cannot be decoded: not a BMP file"},
      {"rgb24_large.bmp", 10, "cannot be decoded: the file ends inside its header"},
      {"rgb24_large.bmp", 40, "cannot be decoded: the file ends inside its header"},
      {"rgb24_large.bmp", 54, "cannot be decoded: its pixel data extend past the end of the file"},
      {"rgb24_large.bmp", 1800,
       "cannot be decoded: its pixel data extend past the end of the file"},
      {"rgb24_large.bmp", -3, "cannot be decoded: its pixel data extend past the end of the file"},
      {"rgb24_large.bmp", -2, "loaded"},  // only the last row's padding is missing
      {"rgb32_v5_bitfields.bmp", 60, "cannot be decoded: the file ends inside its header"},
      {"colour_large.jpg", 0, "cannot be decoded: Empty input file"},
      {"colour_large.jpg", 100, "cannot be decoded: Premature end of JPEG file"},
      {"colour_large.jpg", 2000, "cannot be decoded: Premature end of JPEG file"},
      {"colour_large.jpg", -2, "cannot be decoded: Premature end of JPEG file"},
      {"colour_progressive.jpg", 400, "cannot be decoded: Premature end of JPEG file"},
  };
  TempDir dir;
  for (const CutCase& c : cases) {
    const std::string source = RasterFixture(c.file);
    // Kept signed so that a negative keep can be added to it; the sum is converted to an unsigned
    // count afterwards.
    const long size = long(ReadBytes(source).size());
    const std::string name = std::string("cut") + (std::strstr(c.file, ".bmp") ? ".bmp" : ".jpg");
    const std::string path =
        CopyFixture(dir, source, name, std::size_t(c.keep < 0 ? size + c.keep : c.keep));
    const std::string expected =
        std::string(c.outcome) == "loaded" ? "loaded" : "File " + name + " " + c.outcome;
    EXPECT_EQ(LoadFailure(path), expected) << c.file << " keep " << c.keep;
  }
}

// Overwrites four bytes in place, lowest byte first as BMP stores them: 0x00FF0000 becomes 00 00
// FF 00. The vector must reach at least to at + 3.
void PutU32At(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = std::uint8_t(value >> (8 * i));
}

TEST(BitmapReader, HostileBmpHeadersFailWithoutHugeAllocations) {
  struct Patch {
    std::size_t at;
    std::uint32_t value;
    const char* reason;
  };
  // The size check has to work in more than 32 bits: a width of 0x7FFFFFFF needs 2147483647 * 3 =
  // 6442450941 bytes per row. A negative height means rows stored top first, so 0x80000001 stands
  // for 2147483647 rows. 0x80000000 has no positive counterpart in 32 bits and is therefore
  // invalid rather than merely too large.
  const Patch patches[] = {
      {10, 0xFFFFFF00u, "its pixel data extend past the end of the file"},  // pixel offset
      {18, 0x7FFFFFFFu, "its pixel data extend past the end of the file"},  // width
      {22, 0x7FFFFFFFu, "its pixel data extend past the end of the file"},  // height
      {22, 0x80000001u, "its pixel data extend past the end of the file"},  // top-down height
      {22, 0x80000000u, "the image size in its header is invalid"},
      {18, 0, "the image size in its header is invalid"},
      {22, 0, "the image size in its header is invalid"},
      {14, 0x7FFFFFFFu, "the file ends inside its header"},  // info header size
  };
  TempDir dir;
  for (const Patch& p : patches) {
    // Read afresh for each patch, so that exactly one field is wrong at a time.
    std::vector<std::uint8_t> bytes = ReadBytes(RasterFixture("rgb24_large.bmp"));
    PutU32At(bytes, p.at, p.value);
    const std::string path = dir.File("hostile.bmp");
    WriteBytes(path, bytes);
    EXPECT_EQ(LoadFailure(path), std::string("File hostile.bmp cannot be decoded: ") + p.reason)
        << "byte " << p.at << " = " << p.value;
  }
}

TEST(BitmapReader, JpegHeaderClaimingAHugePictureFailsOnItsMissingData) {
  std::vector<std::uint8_t> bytes = ReadBytes(RasterFixture("colour.jpg"));
  std::size_t sof = 0;
  // Looks for the FF C0 frame header, starting behind the two-byte start marker. Index 0 can thus
  // mean "not found", and the bound keeps the size bytes up to sof + 8 inside the vector.
  for (std::size_t i = 2; i + 9 < bytes.size() && sof == 0; ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) sof = i;
  }
  ASSERT_NE(sof, 0u);
  for (std::size_t at : {sof + 5, sof + 7}) {  // height, width: 65000 each
    bytes[at] = 0xFD;
    bytes[at + 1] = 0xE8;
  }
  TempDir dir;
  const std::string path = dir.File("huge.jpg");
  WriteBytes(path, bytes);
  EXPECT_EQ(LoadFailure(path),
            "File huge.jpg cannot be decoded: Corrupt JPEG data: premature end of data segment");
}

TEST(BitmapReader, NonStandardBitfieldMasksAreUnsupported) {
  std::vector<std::uint8_t> bytes = ReadBytes(RasterFixture("rgb32_v5_bitfields.bmp"));
  // The masks follow the first 40 bytes of the info header: red at byte 54, green at 58, blue at
  // 62. Exchanging red and blue must give a refusal, not a picture with swapped colours.
  PutU32At(bytes, 14 + 40, 0x000000FFu);  // red mask where blue belongs
  PutU32At(bytes, 14 + 48, 0x00FF0000u);
  TempDir dir;
  const std::string path = dir.File("swapped.bmp");
  WriteBytes(path, bytes);
  EXPECT_EQ(LoadFailure(path), "refused: File swapped.bmp has unsupported BMP pixel format.");
}

TEST(BitmapReader, FilesThatAreNotPicturesFailWithTheDecodersReason) {
  TempDir dir;
  test::WriteText(dir.File("text.jpg"), "Not a picture at all.\n");
  test::WriteText(dir.File("text.bmp"), "Not a picture at all.\n");
  // The two bytes in the message are the "N" and "o" that begin the text. The same content gives
  // two different reasons because the extension picks the decoder.
  EXPECT_EQ(LoadFailure(dir.File("text.jpg")),
            "File text.jpg cannot be decoded: Not a JPEG file: starts with 0x4e 0x6f");
  EXPECT_EQ(LoadFailure(dir.File("text.bmp")), "File text.bmp cannot be decoded: not a BMP file");
}

TEST(BitmapReader, CorruptJpegScanDataFailsInsteadOfDeliveringGrey) {
  std::vector<std::uint8_t> bytes = ReadBytes(RasterFixture("colour_large.jpg"));
  // FF introduces a marker in JPEG data, so a run of 64 of them breaks the coded picture in its
  // middle while the header stays whole.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = 0xFF;
  TempDir dir;
  const std::string path = dir.File("corrupt.jpg");
  WriteBytes(path, bytes);
  const std::string failure = LoadFailure(path);
  EXPECT_EQ(failure.rfind("File corrupt.jpg cannot be decoded: ", 0), 0u) << failure;
}

TEST(BitmapReader, DamageBehindASoundHeaderIsFoundWhenTheFrameIsLoaded) {
  std::vector<std::uint8_t> bytes = ReadBytes(RasterFixture("colour_large.jpg"));
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = 0xFF;
  TempDir dir;
  const std::string path = dir.File("corrupt.jpg");
  WriteBytes(path, bytes);
  TImgRec described;
  // Describing succeeds because it stops at the header. The damage can come to light only in the
  // load that follows, so a good description is no promise that the frame will load.
  EXPECT_TRUE(DescribeImage(path, described, true));
  const std::string failure = LoadFailure(path);
  EXPECT_EQ(failure.rfind("File corrupt.jpg cannot be decoded: ", 0), 0u) << failure;
}

// The buffer is left alone, but Loaded is not: it goes from true to false, so a caller cannot take
// the untouched buffer for a picture.
TEST(BitmapReader, PixelStepWithoutAPictureDoesNothing) {
  TImgRec image;
  image.Loaded = true;
  PixelBuffer buffer;
  buffer.Allocate(4);
  buffer.Bytes()[0] = 9;
  ReadBitmapPixels(image, buffer);
  EXPECT_FALSE(image.Loaded);
  EXPECT_EQ(buffer.Bytes()[0], 9);
}

}  // namespace
}  // namespace framestack
