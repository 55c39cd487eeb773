// BIF reader: the record it fills from a header, where it finds the pixels, and the
// messages of a bad header in the order of its steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/io/frame/ReaderSupport.h"
#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "lib/FrameWriters.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::ScopedCurrentDir;
using test::TempDir;
using test::WriteBytes;
using test::WriteText;

// These tests write small BIF headers and data files into a temporary folder, run the header
// reader on them and compare the filled record and the shown messages with expected values. Read()
// covers the header step alone, while Load() takes a file through to 16-bit samples for the last
// tests. This shared header describes 4 x 2 pixels of 3 two-byte channels, so its data file must
// hold 4 * 2 * 3 * 2 = 48 bytes.
const std::string kColourWordMac =
    "BIF\n"
    "FILENAME frame.raw\n"
    "WIDTH 4\n"
    "HEIGHT 2\n"
    "CHANNELS 3\n"
    "DATATYPE word\n"
    "BYTEORDER mac\n"
    "ENDBIF\n";

// A record full of another load's values, so that the reader has to set every field.
TImgRec DirtyRecord() {
  TImgRec image;
  image.FileName = "stale";
  image.Width = 99;
  image.Height = 99;
  image.Channels = 7;
  image.DataOffset = 12345;
  image.FileDataType = "STALE";
  image.SwapBytes = true;
  image.FlipRows = true;
  image.ColourPlanes = true;
  image.BZero = 100.0;
  image.BScale = 3.0;
  image.BytesPerPixel = 6;
  image.DataSize = 777;
  return image;
}

struct Outcome {
  TImgRec image;
  std::vector<std::string> messages;
};

// The reader shows nothing itself: refusals reach the capture only through ShowRefusals, so
// showMessages = false gives the silent result of the same load. The capture has to exist before
// that call, and its messages are copied out before it goes out of scope.
Outcome Read(const std::string& path, bool showMessages = true) {
  Outcome out{DirtyRecord(), {}};
  ScopedMessageCapture capture;
  ReadBIFInfo(path, out.image);
  if (showMessages) ShowRefusals(out.image);
  out.messages = capture.Messages();
  return out;
}

std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t fill = 0x5A) {
  return std::vector<std::uint8_t>(count, fill);
}

// The lower-case "word" must come back as "WORD", and "mac" must turn on SwapBytes. FlipRows,
// ColourPlanes, BZero and BScale have no line in the header, so their expected values show that
// the reader resets what DirtyRecord left there.
TEST(ReadBIFInfo, SeparateDataFileBesideTheHeader) {
  TempDir dir;
  WriteText(dir.File("frame.bif"), kColourWordMac);
  WriteBytes(dir.File("frame.raw"), Bytes(48));
  const auto r = Read(dir.File("frame.bif"));
  EXPECT_TRUE(r.messages.empty());
  EXPECT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.FileName, dir.File("frame.raw"));
  EXPECT_EQ(r.image.Width, 4);
  EXPECT_EQ(r.image.Height, 2);
  EXPECT_EQ(r.image.Channels, 3);
  EXPECT_EQ(r.image.FileDataType, "WORD");
  EXPECT_EQ(r.image.BytesPerPixel, 6);
  EXPECT_EQ(r.image.DataSize, 48);
  EXPECT_EQ(r.image.DataOffset, 0);
  EXPECT_TRUE(r.image.SwapBytes);
  EXPECT_FALSE(r.image.FlipRows);
  EXPECT_FALSE(r.image.ColourPlanes);
  EXPECT_EQ(r.image.BZero, 0.0);
  EXPECT_EQ(r.image.BScale, 1.0);
}

// With no folder in the header path, the data file name must stay a plain "frame.raw", with
// nothing put in front of it.
TEST(ReadBIFInfo, BareHeaderNameLooksInTheCurrentFolder) {
  TempDir dir;
  WriteText(dir.File("frame.bif"), kColourWordMac);
  WriteBytes(dir.File("frame.raw"), Bytes(48));
  ScopedCurrentDir here(dir.Path());
  const auto r = Read("frame.bif");
  EXPECT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.FileName, "frame.raw");
  EXPECT_EQ(r.image.DataOffset, 0);
}

// The current folder holds a frame.raw of exactly the right size, so a lookup relative to it would
// succeed and show up in FileName. Loaded is not checked, because this header has no pixel bytes
// behind it.
TEST(ReadBIFInfo, DataFileIsNotLookedUpInTheCurrentFolder) {
  TempDir headerDir;
  TempDir currentDir;
  WriteText(headerDir.File("frame.bif"), kColourWordMac);
  WriteBytes(currentDir.File("frame.raw"), Bytes(48));
  ScopedCurrentDir here(currentDir.Path());
  const auto r = Read(headerDir.File("frame.bif"));
  // No frame.raw beside the header: the header itself is the data file.
  EXPECT_EQ(r.image.FileName, headerDir.File("frame.bif"));
}

// DataOffset must be the byte right after the line end of ENDBIF. The first pixel byte is itself a
// line feed, so a reader that skips blank lines there would start too late, and one that reads on
// past ENDBIF would take the width 9.
TEST(ReadBIFInfo, PixelsAttachedBehindTheHeaderText) {
  TempDir dir;
  const std::string text =
      "BIF\nWIDTH 4\nHEIGHT 2\nCHANNELS 3\nDATATYPE WORD\nBYTEORDER PC\nENDBIF\n";
  auto bytes = std::vector<std::uint8_t>(text.begin(), text.end());
  // Pixel bytes that look like line ends and keywords must not disturb the header.
  const std::string noise = "\nWIDTH 9\r\n";
  // The noise is 10 bytes long, so 38 filler bytes bring the pixels to the 48 that the header asks
  // for.
  auto pixels = Bytes(48 - noise.size(), 0xFF);
  pixels.insert(pixels.begin(), noise.begin(), noise.end());
  bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  WriteBytes(dir.File("attached.bif"), bytes);
  const auto r = Read(dir.File("attached.bif"));
  EXPECT_TRUE(r.messages.empty());
  EXPECT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.FileName, dir.File("attached.bif"));
  EXPECT_EQ(r.image.Width, 4);
  EXPECT_EQ(r.image.DataOffset, std::int64_t(text.size()));
  EXPECT_FALSE(r.image.SwapBytes);
}

// The three values are a name that doesn't exist, a name that exists but is a folder, and an empty
// name. The folder case needs the reader to ask for a regular file, since a bare existence test
// would accept "sub".
TEST(ReadBIFInfo, FilenameThatIsNoFileFallsBackToTheHeader) {
  for (const char* value : {"missing.raw", "sub", ""}) {
    TempDir dir;
    std::filesystem::create_directory(dir.Path() / "sub");
    const std::string text = std::string("BIF\nFILENAME ") + value +
                             "\nWIDTH 2\nHEIGHT 2\nCHANNELS 1\nDATATYPE BYTE\nENDBIF\n";
    auto bytes = std::vector<std::uint8_t>(text.begin(), text.end());
    // Four bytes are the whole 2 x 2 BYTE image, so the load succeeds only if the offset is
    // exactly the length of the text.
    bytes.insert(bytes.end(), 4, 0x01);
    WriteBytes(dir.File("h.bif"), bytes);
    const auto r = Read(dir.File("h.bif"));
    EXPECT_TRUE(r.image.Loaded) << value;
    EXPECT_EQ(r.image.FileName, dir.File("h.bif")) << value;
    EXPECT_EQ(r.image.DataOffset, std::int64_t(text.size())) << value;
  }
}

// The value runs up to the // comment with the blanks before it trimmed, so it can't be cut at its
// first blank. Two SMALLINT samples need the 4 bytes written here.
TEST(ReadBIFInfo, FilenameKeepsItsInnerBlank) {
  TempDir dir;
  WriteText(dir.File("h.bif"),
            "BIF\nFILENAME my data.raw   // the pixels\nWIDTH 2\nHEIGHT 1\nCHANNELS 1\n"
            "DATATYPE smallint\nENDBIF\n");
  WriteBytes(dir.File("my data.raw"), Bytes(4));
  const auto r = Read(dir.File("h.bif"));
  EXPECT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.FileName, dir.File("my data.raw"));
  EXPECT_EQ(r.image.FileDataType, "SMALLINT");
  EXPECT_EQ(r.image.BytesPerPixel, 2);
}

TEST(ReadBIFInfo, OneCharacterFilename) {
  TempDir dir;
  WriteText(dir.File("h.bif"),
            "BIF\nFILENAME a\nWIDTH 2\nHEIGHT 1\nCHANNELS 1\nDATATYPE BYTE\nENDBIF\n");
  WriteBytes(dir.File("a"), Bytes(2));
  const auto r = Read(dir.File("h.bif"));
  EXPECT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.FileName, dir.File("a"));
}

// HEADER gives the number of bytes to skip in the separate file. The image takes 4 * 2 * 2 = 16
// bytes, so 528 bytes are just enough and 527 are refused.
TEST(ReadBIFInfo, HeaderOffsetPointsIntoTheDataFile) {
  TempDir dir;
  WriteText(dir.File("h.bif"),
            "BIF\nFILENAME d.raw\nHEADER 512\nWIDTH 4\nHEIGHT 2\nCHANNELS 1\nDATATYPE WORD\n"
            "ENDBIF\n");
  WriteBytes(dir.File("d.raw"), Bytes(512 + 16));
  auto r = Read(dir.File("h.bif"));
  EXPECT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.DataOffset, 512);
  EXPECT_EQ(r.image.DataSize, 16);

  // One byte short: refused here, before any pixel is read.
  WriteBytes(dir.File("d.raw"), Bytes(512 + 15));
  r = Read(dir.File("h.bif"));
  EXPECT_FALSE(r.image.Loaded);
  EXPECT_EQ(r.messages, std::vector<std::string>{"Image h.bif has incorrect file size."});
}

// BytesPerPixel is the sample size times the channels: 1 for BYTE, 2 for WORD and SMALLINT, 4 for
// SINGLE, so three SINGLE channels give 12. The type is matched in any case and stored in
// capitals.
TEST(ReadBIFInfo, SampleTypes) {
  struct Case {
    const char* type;
    int channels;
    const char* stored;
    int bytesPerPixel;
  };
  for (const Case& c : {Case{"byte", 1, "BYTE", 1}, Case{"Byte", 3, "BYTE", 3},
                        Case{"WORD", 1, "WORD", 2}, Case{"SmallInt", 3, "SMALLINT", 6},
                        Case{"single", 1, "SINGLE", 4}, Case{"SINGLE", 3, "SINGLE", 12}}) {
    TempDir dir;
    WriteText(dir.File("h.bif"), "BIF\nFILENAME d.raw\nWIDTH 3\nHEIGHT 2\nCHANNELS " +
                                     std::to_string(c.channels) + "\nDATATYPE " + c.type +
                                     "\nENDBIF\n");
    // 3 x 2 pixels make 6 * bytesPerPixel, so the data file fits each case exactly, up to 72
    // bytes.
    WriteBytes(dir.File("d.raw"), Bytes(std::size_t(6 * c.bytesPerPixel)));
    const auto r = Read(dir.File("h.bif"));
    EXPECT_TRUE(r.image.Loaded) << c.type;
    EXPECT_EQ(r.image.FileDataType, c.stored);
    EXPECT_EQ(r.image.BytesPerPixel, c.bytesPerPixel) << c.type;
    EXPECT_EQ(r.image.DataSize, 6 * c.bytesPerPixel) << c.type;
  }
}

// A missing BYTEORDER line means no swap and must clear the true left by DirtyRecord, whereas a
// line with an empty or unknown value is refused. The refused cases still expect SwapBytes to be
// true.
TEST(ReadBIFInfo, ByteOrders) {
  struct Case {
    const char* line;
    bool swap;
    bool accepted;
  };
  for (const Case& c : {Case{"", false, true}, Case{"BYTEORDER PC\n", false, true},
                        Case{"byteorder pc\n", false, true}, Case{"BYTEORDER MAC\n", true, true},
                        Case{"BYTEORDER Mac // big-endian\n", true, true},
                        Case{"BYTEORDER X\n", true, false}, Case{"BYTEORDER \n", true, false}}) {
    TempDir dir;
    WriteText(dir.File("o.bif"), std::string("BIF\nFILENAME d.raw\nWIDTH 1\nHEIGHT 1\n") +
                                     "CHANNELS 1\nDATATYPE WORD\n" + c.line + "ENDBIF\n");
    WriteBytes(dir.File("d.raw"), Bytes(2));
    const auto r = Read(dir.File("o.bif"));
    EXPECT_EQ(r.image.SwapBytes, c.swap) << c.line;
    EXPECT_EQ(r.image.Loaded, c.accepted) << c.line;
    if (!c.accepted) {
      EXPECT_EQ(r.messages,
                std::vector<std::string>{"Image o.bif has ivalid information about byte order."});
    }
  }
}

// A width of 0 stands for a line that was not recognised: a keyword must start its line and be
// followed by a blank, not by "=". Since DirtyRecord starts with 99, the 0 also shows that an
// absent keyword doesn't keep the old value.
TEST(ReadBIFInfo, KeywordLinesOfTheHeader) {
  struct Case {
    const char* lines;
    int width;
  };
  for (const Case& c :
       {Case{"width 640\n", 640}, Case{"WIDTH 640 // columns\n", 640}, Case{"  WIDTH 640\n", 0},
        Case{"WIDTH=640\n", 0}, Case{"WIDTH 320\nWIDTH 640\n", 640},  // the last value counts
        Case{"WIDTH 640\r\n", 640},                                   // CRLF line ends
        Case{"ENDBIF\nWIDTH 640\n", 0},                               // nothing after ENDBIF
        Case{"WIDTH 640 endbif\n", 640}}) {                           // the ENDBIF line is read too
    TempDir dir;
    WriteText(dir.File("k.bif"), std::string("BIF\nFILENAME d.raw\nHEIGHT 1\nCHANNELS 1\n") +
                                     "DATATYPE BYTE\n" + c.lines);
    // 640 bytes fill the widest one-row image here, so a refusal can only come from the width.
    WriteBytes(dir.File("d.raw"), Bytes(640));
    const auto r = Read(dir.File("k.bif"));
    EXPECT_EQ(r.image.Width, c.width) << c.lines;
    EXPECT_EQ(r.image.Loaded, c.width > 0) << c.lines;
  }
}

// Only the first three characters count, in any case, and a leading blank already spoils them. The
// body is valid and the trailing "x" is its single pixel, so the first line alone decides the
// outcome.
TEST(ReadBIFInfo, FirstLineMustBeginWithBIF) {
  const std::string body = "WIDTH 1\nHEIGHT 1\nCHANNELS 1\nDATATYPE BYTE\nENDBIF\n";
  struct Case {
    const char* first;
    bool accepted;
  };
  for (const Case& c :
       {Case{"BIF", true}, Case{"bif header", true}, Case{"Bif\r", true}, Case{"BI", false},
        Case{" BIF", false}, Case{"FITS", false}, Case{"", false}}) {
    TempDir dir;
    WriteText(dir.File("f.bif"), std::string(c.first) + "\n" + body + "x");
    const auto r = Read(dir.File("f.bif"));
    EXPECT_EQ(r.image.Loaded, c.accepted) << c.first;
    if (!c.accepted) {
      // The reader stops at once: no further message.
      EXPECT_EQ(r.messages,
                std::vector<std::string>{"File f.bif is not a correct BIF image file!"});
    }
  }
}

TEST(ReadBIFInfo, EmptyHeaderFileIsNoBIF) {
  TempDir dir;
  WriteText(dir.File("e.bif"), "");
  const auto r = Read(dir.File("e.bif"));
  EXPECT_FALSE(r.image.Loaded);
  EXPECT_EQ(r.messages, std::vector<std::string>{"File e.bif is not a correct BIF image file!"});
}

// Size, channels, data type and byte order are each checked even after an earlier one failed, so
// the last case collects four messages. The file size message appears only when those four pass,
// as with 100 * 100 * 2 = 20000 bytes wanted from a short file.
TEST(ReadBIFInfo, FailuresShowTheirMessagesInTheOrderOfTheSteps) {
  struct Case {
    const char* body;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"HEIGHT 1\nDATATYPE BYTE\n",
       {"Incorrect image m.bif width or height!",
        "Image m.bif: has unsupported number of channels"}},
      {"WIDTH 1\nHEIGHT 0\nCHANNELS 1\nDATATYPE BYTE\n",
       {"Incorrect image m.bif width or height!"}},
      {"WIDTH -3\nHEIGHT 1\nCHANNELS 1\nDATATYPE BYTE\n",
       {"Incorrect image m.bif width or height!"}},
      {"WIDTH 1\nHEIGHT 1\nCHANNELS 2\nDATATYPE BYTE\n",
       {"Image m.bif: has unsupported number of channels"}},
      {"WIDTH 1\nHEIGHT 1\nCHANNELS 1\n", {"Image m.bif: has unsupported data type"}},
      {"WIDTH 1\nHEIGHT 1\nCHANNELS 1\nDATATYPE DOUBLE\n",
       {"Image m.bif: has unsupported data type"}},
      {"WIDTH 100\nHEIGHT 100\nCHANNELS 1\nDATATYPE WORD\n",
       {"Image m.bif has incorrect file size."}},
      {"WIDTH 0\nCHANNELS 5\nDATATYPE LONG\nBYTEORDER INTEL\n",
       {"Incorrect image m.bif width or height!", "Image m.bif: has unsupported number of channels",
        "Image m.bif: has unsupported data type",
        "Image m.bif has ivalid information about byte order."}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteText(dir.File("m.bif"), std::string("BIF\n") + c.body + "ENDBIF\n");
    const auto r = Read(dir.File("m.bif"));
    EXPECT_FALSE(r.image.Loaded) << c.body;
    EXPECT_EQ(r.messages, c.messages) << c.body;
    // The second run, without ShowRefusals, shows that the refusal lies in the record and doesn't
    // depend on the messages being displayed.
    const auto quiet = Read(dir.File("m.bif"), false);
    EXPECT_FALSE(quiet.image.Loaded) << c.body;
    EXPECT_TRUE(quiet.messages.empty()) << c.body;
  }
}

// The folder has a dot and the file has none, so a name cut at the last dot of the whole path
// would come out wrong. The header also lacks ENDBIF and is still read to its end.
TEST(ReadBIFInfo, MessagesNameTheHeaderWithoutItsFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path() / "night.1");
  WriteText(dir.File("night.1/m31"), "BIF\nWIDTH 0\nHEIGHT 1\nCHANNELS 1\nDATATYPE BYTE\n");
  const auto r = Read(dir.File("night.1/m31"));
  EXPECT_EQ(r.messages, std::vector<std::string>{"Incorrect image m31 width or height!"});
}

// The pixel data would take 2147483647 * 2147483647 * 12 bytes, about 5.5e19, which is beyond even
// an unsigned 64-bit integer. A wrapped product could look small enough for the 64-byte file, so
// the size check has to refuse without relying on that product.
TEST(ReadBIFInfo, HostileSizesAreRefusedWithoutOverflow) {
  TempDir dir;
  for (const char* header : {"", "HEADER 2147483647\n", "HEADER 0\n"}) {
    WriteText(dir.File("big.bif"), std::string("BIF\nFILENAME d.raw\n") + header +
                                       "WIDTH 2147483647\nHEIGHT 2147483647\nCHANNELS 3\n"
                                       "DATATYPE SINGLE\nENDBIF\n");
    WriteBytes(dir.File("d.raw"), Bytes(64));
    const auto r = Read(dir.File("big.bif"));
    EXPECT_FALSE(r.image.Loaded) << header;
    EXPECT_EQ(r.messages, std::vector<std::string>{"Image big.bif has incorrect file size."})
        << header;
  }
}

// A header that can't be opened throws, unlike bad header contents, which leave Loaded false and a
// message to show.
TEST(ReadBIFInfo, HeaderThatCannotBeOpenedIsAnIoError) {
  TempDir dir;
  TImgRec image;
  EXPECT_THROW(ReadBIFInfo(dir.File("absent.bif"), image), IoError);
}

// Returns an empty vector for a refused load, so a comparison with expected samples fails instead
// of reading an unfilled buffer. The record belongs to the caller and can be passed through
// several loads, while the buffer is new each time and its words are copied out before it goes.
std::vector<std::uint16_t> Load(const std::string& path, TImgRec& image) {
  PixelBuffer buffer;
  LoadAndTransformImage(path, image, buffer, 16, true, true);
  if (!image.Loaded) return {};
  const std::size_t n =
      std::size_t(image.Width) * std::size_t(image.Height) * std::size_t(image.Channels);
  return std::vector<std::uint16_t>(buffer.Words(), buffer.Words() + n);
}

// Each combination of separate or attached pixels, byte order and channel count must give back the
// samples that were written. The frame.raw file may exist only in the separate case, and FileName
// must point to whichever file holds the pixels.
TEST(FrameWriters, BifLoadsBackUnchanged) {
  for (bool separate : {true, false}) {
    for (bool bigEndian : {false, true}) {
      for (int channels : {1, 3}) {
        const int w = 4, h = 3;
        std::vector<std::uint16_t> samples(std::size_t(w * h * channels));
        // The cast wraps modulo 65536, for example i = 14 gives 70049 - 65536 = 4513. The step is
        // odd, so the values of a frame are all different and a misplaced sample shows.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint16_t(i * 5003 + 7);
        TempDir dir;
        tools::WriteBIF(dir.File("frame.bif"), w, h, channels, samples.data(), separate, bigEndian);
        EXPECT_EQ(std::filesystem::exists(dir.File("frame.raw")), separate);
        TImgRec image;
        ScopedMessageCapture capture;
        EXPECT_EQ(Load(dir.File("frame.bif"), image), samples) << separate << bigEndian << channels;
        EXPECT_TRUE(capture.Messages().empty());
        EXPECT_EQ(image.FileName, dir.File(separate ? "frame.raw" : "frame.bif"));
        EXPECT_EQ(image.SwapBytes, bigEndian);
      }
    }
  }
}

// One record goes through both loads, so anything the FITS load left in it could leak into the
// second. Signed samples are shifted by 32768 into the unsigned range: -32768 becomes 0 and 0
// becomes 32768. That shift must not appear as a BZero of the BIF record.
TEST(ReadBIFInfo, SignedSamplesAfterAFitsFrameStillTakeTheOffset32768) {
  TempDir dir;
  const std::vector<std::uint16_t> sdo = {500, 600};
  tools::WriteFITS16(dir.File("sun.fits"), 2, 1, 1, sdo.data(), "SDO");
  WriteText(dir.File("s.bif"),
            "BIF\nFILENAME s.raw\nWIDTH 2\nHEIGHT 1\nCHANNELS 1\nDATATYPE SMALLINT\nENDBIF\n");
  WriteBytes(dir.File("s.raw"), {0x00, 0x80, 0x00, 0x00});  // -32768, 0 little-endian
  TImgRec image;
  ASSERT_EQ(Load(dir.File("sun.fits"), image), sdo);
  EXPECT_EQ(Load(dir.File("s.bif"), image), (std::vector<std::uint16_t>{0, 32768}));
  EXPECT_FALSE(image.HasBZero);
  EXPECT_EQ(image.BZero, 0.0);
}

// Values outside the 16-bit range are clamped, 70000 to 65535 and -3 to 0, and 2.5 becomes 2.
TEST(ReadBIFInfo, SingleSamplesLoadAsWords) {
  TempDir dir;
  WriteText(dir.File("f.bif"),
            "BIF\nFILENAME f.raw\nWIDTH 3\nHEIGHT 1\nCHANNELS 1\nDATATYPE single\nENDBIF\n");
  std::vector<std::uint8_t> raw;
  for (float v : {2.5f, 70000.0f, -3.0f}) {
    std::uint32_t bits;
    // Copying the bits keeps the float's exact pattern, and PutU32LE then fixes the byte order in
    // the file, which matches a header without a BYTEORDER line.
    std::memcpy(&bits, &v, 4);
    test::PutU32LE(raw, bits);
  }
  WriteBytes(dir.File("f.raw"), raw);
  TImgRec image;
  EXPECT_EQ(Load(dir.File("f.bif"), image), (std::vector<std::uint16_t>{2, 65535, 0}));
}

}  // namespace
}  // namespace framestack
