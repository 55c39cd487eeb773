// FITS reader: cards, where the data array starts, the instrument offsets, the size checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/io/frame/ReaderSupport.h"
#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "lib/FrameWriters.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::Fixture;
using test::TempDir;
using test::WriteBytes;

// Cuts or pads the text to the fixed 80 characters of a FITS card, so a text that is too long
// loses its end without notice.
std::string Card(const std::string& text) {
  std::string card = text.substr(0, 80);
  card.resize(80, ' ');
  return card;
}

// A file of the given cards (END appended unless withEnd is false), blank cards up to a
// whole block, then dataBytes zero bytes.
std::vector<std::uint8_t> FitsFile(const std::vector<std::string>& cards, std::size_t dataBytes,
                                   bool withEnd = true) {
  std::string header;
  for (const auto& c : cards) header += Card(c);
  // Blank cards then fill the block of 36 cards: five cards and END take 480 bytes and are padded
  // to 2880. If the cards already end on a block border, nothing is added.
  if (withEnd) header += Card("END");
  while (header.size() % 2880 != 0) header += Card("");
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  // The data are not padded to a whole block, so a test can set the file length to the byte.
  bytes.resize(bytes.size() + dataBytes, 0);
  return bytes;
}

// The order of the cards matters to callers: some drop the first one, SIMPLE, and one cuts from
// index 3, where NAXIS1 stands.
std::vector<std::string> Grey16(int width, int height) {
  return {"SIMPLE  =                    T", "BITPIX  =                   16",
          "NAXIS   =                    2", "NAXIS1  = " + std::to_string(width),
          "NAXIS2  = " + std::to_string(height)};
}

// What one read leaves behind: the record, and the messages shown in the order they came.
struct Outcome {
  TImgRec image;
  std::vector<std::string> messages;
};

// Takes the starting record by value, so a test can pass in values left from an earlier load and
// see which ones survive. Without showMessages the refusals stay in the record and the message
// list is empty.
Outcome Read(const std::string& path, TImgRec image = {}, bool showMessages = true) {
  Outcome out{std::move(image), {}};
  ScopedMessageCapture capture;
  ReadFITSInfo(path, out.image);
  if (showMessages) ShowRefusals(out.image);
  out.messages = capture.Messages();
  return out;
}

// Writes the bytes under the name t.fits, which is why the expected messages carry that name. The
// helper of the same name in the test namespace, which reads a file, has to be called as
// test::ReadBytes here.
Outcome ReadBytes(const std::vector<std::uint8_t>& bytes, TImgRec image = {},
                  bool showMessages = true) {
  TempDir dir;
  WriteBytes(dir.File("t.fits"), bytes);
  return Read(dir.File("t.fits"), std::move(image), showMessages);
}

TEST(ReadFITSInfo, GreyFrameRecord) {
  auto cards = Grey16(100, 50);
  // The text behind the slash is a comment and must not disturb the number in front of it.
  cards.push_back("BZERO   =              32768.0 / offset");
  cards.push_back("BSCALE  =                  1.0");
  cards.push_back("DATE-OBS= '2011-06-07T06:30:00.00'");
  cards.push_back("TELESCOP= 'Big scope'");
  cards.push_back("INSTRUME= 'CCD 1'");
  cards.push_back("WAVELNTH=                  171");
  cards.push_back("CRPIX1  =               2048.5");
  // The exponent has to be read as well: -12.25E1 is -122.5.
  cards.push_back("CRPIX2  =              -12.25E1");
  cards.push_back("CROTA2  =                 0.01");
  cards.push_back("CDELT1  =                  0.6");
  cards.push_back("CDELT2  =                  0.7");
  cards.push_back("R_SUN   =                1600.");
  cards.push_back("DATAMIN =                 -5.0");
  cards.push_back("DATAMAX =               1000.0");
  TempDir dir;
  WriteBytes(dir.File("m31.fits"), FitsFile(cards, 10000));
  const auto r = Read(dir.File("m31.fits"));
  EXPECT_TRUE(r.messages.empty());
  EXPECT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.FileName, dir.File("m31.fits"));
  EXPECT_EQ(r.image.Width, 100);
  EXPECT_EQ(r.image.Height, 50);
  EXPECT_EQ(r.image.Channels, 1);
  EXPECT_FALSE(r.image.ColourPlanes);
  EXPECT_EQ(r.image.FileDataType, "SMALLINT");
  EXPECT_EQ(r.image.BytesPerPixel, 2);
  // 100 * 50 samples of 2 bytes, the exact amount of data written. The 19 cards and END fit into
  // one block, so the array starts at 2880.
  EXPECT_EQ(r.image.DataSize, 10000);
  EXPECT_EQ(r.image.DataOffset, 2880);
  // FITS stores numbers with the high byte first and this image bottom row first, so both
  // corrections are requested for the later steps.
  EXPECT_TRUE(r.image.SwapBytes);
  EXPECT_TRUE(r.image.FlipRows);
  EXPECT_TRUE(r.image.HasBZero);
  EXPECT_EQ(r.image.BZero, 32768.0);
  EXPECT_EQ(r.image.BScale, 1.0);
  EXPECT_EQ(r.image.DateObs, "2011-06-07T06:30:00.00");
  EXPECT_EQ(r.image.Telescope, "Big scope");
  EXPECT_EQ(r.image.Instrument, "CCD 1");
  EXPECT_EQ(r.image.Wavelength, 171);
  EXPECT_EQ(r.image.CRPix1, 2048.5);
  EXPECT_EQ(r.image.CRPix2, -122.5);
  EXPECT_EQ(r.image.CRota2, 0.01);
  EXPECT_EQ(r.image.CDelt1, 0.6);
  EXPECT_EQ(r.image.CDelt2, 0.7);
  EXPECT_EQ(r.image.RSun, 1600.0);
  EXPECT_EQ(r.image.DataMin, -5.0);
  EXPECT_EQ(r.image.DataMax, 1000.0);
}

TEST(ReadFITSInfo, AbsentKeywordsTakeTheirDefaultsNotTheLastLoadsValues) {
  // Each of these fields is given a value that differs from its default, so one that the reader
  // forgets to reset is noticed.
  TImgRec previous;
  previous.BZero = 5.0;
  previous.BScale = 2.0;
  previous.DataMin = 7.0;
  previous.DataMax = 8.0;
  previous.CRPix1 = 9.0;
  previous.CRPix2 = 9.0;
  previous.CRota2 = 9.0;
  previous.CDelt1 = 9.0;
  previous.CDelt2 = 9.0;
  previous.RSun = 9.0;
  previous.Wavelength = 304;
  previous.DateObs = "old";
  previous.Telescope = "old";
  previous.Instrument = "old";
  previous.InstrumentOffset = 100;
  const auto r = ReadBytes(FitsFile(Grey16(2, 2), 8), previous);
  EXPECT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.BZero, 0.0);
  EXPECT_EQ(r.image.BScale, 1.0);
  // With neither keyword present the minimum lies above the maximum, a pair that no real range can
  // have.
  EXPECT_EQ(r.image.DataMin, 1.0);
  EXPECT_EQ(r.image.DataMax, -1.0);
  EXPECT_EQ(r.image.CRPix1, -1.0);
  EXPECT_EQ(r.image.CRPix2, -1.0);
  EXPECT_EQ(r.image.CRota2, 0.0);
  EXPECT_EQ(r.image.CDelt1, 0.0);
  EXPECT_EQ(r.image.CDelt2, 0.0);
  EXPECT_EQ(r.image.RSun, -1.0);
  EXPECT_EQ(r.image.Wavelength, 0);
  EXPECT_EQ(r.image.DateObs, "");
  EXPECT_EQ(r.image.Telescope, "");
  EXPECT_EQ(r.image.Instrument, "");
  // ReadFITSInfo leaves this field to its caller. A load through LoadAndTransformImage does come
  // out with 0 for another telescope, as SolarHeaderValues checks.
  EXPECT_EQ(r.image.InstrumentOffset, 100);  // only the two instruments change it
}

TEST(ReadFITSInfo, MissingAxisSizeIsNotTakenFromThePreviousLoad) {
  TImgRec previous;
  // The former 100 x 50 picture would need just the 10000 bytes written below, so a stale width or
  // height would make the first two files load. A size of zero or below counts as missing.
  previous.Width = 100;
  previous.Height = 50;
  const std::vector<std::vector<std::string>> headers = {
      {"BITPIX  = 16", "NAXIS   = 2", "NAXIS2  = 50"},
      {"BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = 100"},
      {"BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = 0", "NAXIS2  = 50"},
      {"BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = 100", "NAXIS2  = -50"},
  };
  for (const auto& cards : headers) {
    const auto r = ReadBytes(FitsFile(cards, 10000), previous);
    EXPECT_FALSE(r.image.Loaded);
    EXPECT_EQ(r.messages,
              std::vector<std::string>{"FITS file t.fits is not a correct image file!"});
  }
}

TEST(ReadFITSInfo, DataStartsAtTheBlockAfterTheEndCard) {
  struct Case {
    int cardsBeforeEnd;
    std::int64_t offset;
  };
  // A block holds 36 cards. With 35 cards END is the 36th and the data follow at 2880; with 36 it
  // opens a second block and they move to 5760. The same step comes between 71 and 72.
  for (const Case& c :
       {Case{4, 2880}, Case{35, 2880}, Case{36, 5760}, Case{71, 5760}, Case{72, 8640}}) {
    auto cards = Grey16(2, 2);
    cards.erase(cards.begin());  // no SIMPLE: four cards
    while (int(cards.size()) < c.cardsBeforeEnd) cards.push_back("COMMENT filler");
    const auto r = ReadBytes(FitsFile(cards, 8));
    EXPECT_TRUE(r.image.Loaded) << c.cardsBeforeEnd;
    EXPECT_EQ(r.image.DataOffset, c.offset) << "END is card " << c.cardsBeforeEnd + 1;
  }
}

TEST(ReadFITSInfo, FileSizeMustHoldTheWholeDataArray) {
  // 2880 header bytes and 10000 data bytes are enough: the reader does not ask for data padded to
  // a whole block. One byte less is refused.
  auto ok = ReadBytes(FitsFile(Grey16(100, 50), 10000));
  EXPECT_TRUE(ok.image.Loaded);
  EXPECT_TRUE(ok.messages.empty());

  auto bytes = FitsFile(Grey16(100, 50), 10000);
  ASSERT_EQ(bytes.size(), 12880u);
  bytes.pop_back();
  const auto r = ReadBytes(bytes);
  EXPECT_FALSE(r.image.Loaded);
  EXPECT_EQ(r.messages, std::vector<std::string>{"FITS file t.fits has incorrect file size!"});
}

TEST(ReadFITSInfo, FileEndingInsideACardIsAWrongSize) {
  auto bytes = FitsFile(Grey16(2, 2), 0, false);
  // The helper has already filled the block with blank cards, so this shortens the file to 440
  // bytes and the reader runs out in the middle of the sixth card.
  bytes.resize(5 * 80 + 40);  // five whole cards, then half a card, no END
  const auto r = ReadBytes(bytes);
  EXPECT_FALSE(r.image.Loaded);
  EXPECT_EQ(r.messages, std::vector<std::string>{"FITS file t.fits has incorrect file size!"});
}

TEST(ReadFITSInfo, FileWithoutEndCardIsReadToItsEnd) {
  // 36 cards and no END: the data would start at 2880, and there is nothing there.
  auto cards = Grey16(2, 2);
  while (cards.size() < 36) cards.push_back("COMMENT filler");
  // 36 cards fill 2880 bytes exactly, so the helper adds no blank cards. The 2 x 2 picture needs 8
  // more bytes and the file has none.
  auto r = ReadBytes(FitsFile(cards, 0, false));
  EXPECT_EQ(r.image.DataOffset, 2880);
  EXPECT_EQ(r.messages, std::vector<std::string>{"FITS file t.fits has incorrect file size!"});

  // With no data array at all the header alone is enough.
  r = ReadBytes(FitsFile({"BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 0"}, 0, false));
  // A width of 0 asks for no data. Only the offset matters here: the few cards are filled up to
  // one block, and the end of the file stands in for END.
  EXPECT_EQ(r.image.DataOffset, 2880);
}

TEST(ReadFITSInfo, InstrumentOffsets) {
  struct Case {
    const char* telescope;
    const char* stored;
    double bzero;
    // -1 as the start value tells "set to 0", which PROBA2 does, from "not touched".
    std::int32_t instrumentOffset;  // starts at -1
  };
  for (const Case& c :
       {Case{"'SDO/AIA'", "SDO", 100.0, 100}, Case{"'PROBA2'", "PROBA2", 32768.0, 0},
        Case{"'sdo'", "sdo", -5.0, -1},                  // case-sensitive
        Case{"'SDO PROBA2'", "SDO PROBA2", 32768.0, 0},  // the second wins
        Case{"'XSDOX'", "XSDOX", 100.0, 100},            // anywhere in the text
        Case{"'Other'", "Other", -5.0, -1}}) {
    auto cards = Grey16(2, 2);
    // Header values that an SDO or PROBA2 file must not keep: for these two BZero is replaced by
    // 100 or 32768 and BScale by 1. For any other telescope in the table both cards stand as
    // written.
    cards.push_back("BZERO   = -5.0");
    cards.push_back("BSCALE  = 2.0");
    cards.push_back(std::string("TELESCOP= ") + c.telescope);
    TImgRec image;
    image.InstrumentOffset = -1;
    const auto r = ReadBytes(FitsFile(cards, 8), image);
    EXPECT_TRUE(r.image.Loaded);
    // The text ends at the slash, so 'SDO/AIA' is stored as SDO.
    EXPECT_EQ(r.image.Telescope, c.stored);
    EXPECT_EQ(r.image.BZero, c.bzero) << c.telescope;
    EXPECT_EQ(r.image.BScale, c.instrumentOffset == -1 ? 2.0 : 1.0) << c.telescope;
    EXPECT_EQ(r.image.InstrumentOffset, c.instrumentOffset) << c.telescope;
  }
}

TEST(ReadFITSInfo, AxesAndPlanes) {
  struct Case {
    int naxis;
    int naxis3;  // 0: no NAXIS3 card
    bool accepted;
    int channels;  // starts at 7
    bool planes;
  };
  // Two axes give one grey channel, and three axes are accepted only if NAXIS3 is 3. In the
  // refused cases Channels keeps its marker 7, so no half-made value gets into the record.
  for (const Case& c :
       {Case{2, 0, true, 1, false}, Case{3, 3, true, 3, true}, Case{3, 1, false, 7, false},
        Case{3, 0, false, 7, false}, Case{1, 0, false, 7, false}, Case{4, 3, false, 7, false},
        Case{2, 3, true, 1, false}}) {  // a stray NAXIS3 makes no planes
    std::vector<std::string> cards = {"BITPIX  = 16", "NAXIS   = " + std::to_string(c.naxis),
                                      "NAXIS1  = 2", "NAXIS2  = 2"};
    if (c.naxis3) cards.push_back("NAXIS3  = " + std::to_string(c.naxis3));
    TImgRec image;
    image.Channels = 7;
    // 24 bytes hold the largest accepted picture, 2 * 2 pixels of 2 bytes in 3 planes, so the
    // accepted cases cannot fail on the file size.
    const auto r = ReadBytes(FitsFile(cards, 24), image);
    EXPECT_EQ(r.image.Loaded, c.accepted) << c.naxis << " " << c.naxis3;
    EXPECT_EQ(r.image.Channels, c.channels) << c.naxis << " " << c.naxis3;
    EXPECT_EQ(r.image.ColourPlanes, c.planes) << c.naxis << " " << c.naxis3;
    if (c.accepted) {
      EXPECT_EQ(r.image.BytesPerPixel, 2 * c.channels);
      EXPECT_EQ(r.image.DataSize, 4 * 2 * c.channels);
    } else {
      // The size test that follows works with stale values; only the first message matters.
      ASSERT_FALSE(r.messages.empty());
      EXPECT_EQ(r.messages.front(), "FITS file t.fits is not a correct image file!");
    }
  }
}

TEST(ReadFITSInfo, SampleTypesByBitpix) {
  struct Case {
    const char* bitpix;  // nullptr: no BITPIX card
    const char* type;    // starts as "STALE"
    int bytesPerPixel;   // starts at 99
    bool accepted;
  };
  // Samples of 64 bits are recognised, and their type and size recorded, yet refused. An unknown
  // or absent BITPIX is refused as well but leaves both fields as they were.
  for (const Case& c : {Case{"8", "BYTE", 1, true}, Case{"16", "SMALLINT", 2, true},
                        Case{"32", "INTEGER", 4, true}, Case{"-32", "SINGLE", 4, true},
                        Case{"64", "COMP", 8, false}, Case{"-64", "DOUBLE", 8, false},
                        Case{"12", "STALE", 99, false}, Case{nullptr, "STALE", 99, false}}) {
    std::vector<std::string> cards = {"NAXIS   = 2", "NAXIS1  = 2", "NAXIS2  = 2"};
    if (c.bitpix) cards.push_back(std::string("BITPIX  = ") + c.bitpix);
    TImgRec image;
    image.FileDataType = "STALE";
    image.BytesPerPixel = 99;
    // 32 bytes would hold the four pixels even at 8 bytes each, so a refusal of the 64-bit types
    // comes from the type and not from missing data.
    const auto r = ReadBytes(FitsFile(cards, 4 * 8), image);
    const char* label = c.bitpix ? c.bitpix : "none";
    EXPECT_EQ(r.image.Loaded, c.accepted) << label;
    EXPECT_EQ(r.image.FileDataType, c.type) << label;
    EXPECT_EQ(r.image.BytesPerPixel, c.bytesPerPixel) << label;
    if (!c.accepted) {
      ASSERT_FALSE(r.messages.empty()) << label;
      // Only the first message is compared, since stale sizes such as 99 bytes per pixel may make
      // the size check add another one.
      EXPECT_EQ(r.messages.front(), "FITS file t.fits has unsupported pixel format!") << label;
    }
  }
}

TEST(ReadFITSInfo, CardPreparation) {
  struct Case {
    const char* card;
    int width;         // NAXIS1, starts at 2
    int axes;          // 2 means NAXIS untouched
    const char* date;  // DATE-OBS
  };
  // A slash ends the value even between quotes, so '2011/06/07' is cut to 2011. Quotes are read as
  // blanks and the ends are then trimmed, which turns ' it''s ' into it and s with two blanks
  // between them.
  for (const Case& c : {
           Case{"NAXIS1  =                 1024 / length of axis 1", 1024, 2, ""},
           Case{"NAXIS1  =  1024 // length", 1024, 2, ""},
           Case{"NAXIS1= 7", 2, 2, ""},  // '=' in column 7: no blank after the keyword
           Case{"DATE-OBS= '2011-06-07T06:30:00.00'", 2, 2, "2011-06-07T06:30:00.00"},
           Case{"DATE-OBS= 2011-06-07", 2, 2, "2011-06-07"},
           Case{"DATE-OBS= '2011/06/07'", 2, 2, "2011"},
           Case{"DATE-OBS= ' it''s '", 2, 2, "it  s"},
       }) {
    auto cards = Grey16(2, 2);
    // Comes after the NAXIS1 card of the basic header, so a width of 1024 also shows that the
    // later of two equal keywords wins.
    cards.push_back(c.card);
    // A width of 1024 needs 1024 * 2 * 2 = 4096 bytes, so 8192 are enough for each case here.
    const auto r = ReadBytes(FitsFile(cards, 1024 * 8));
    EXPECT_EQ(r.image.Width, c.width) << c.card;
    EXPECT_EQ(r.image.Channels, 1) << c.card;
    EXPECT_EQ(r.image.DateObs, c.date) << c.card;
  }
}

TEST(ReadFITSInfo, OnlyTheEndCardEndsTheHeader) {
  auto cards = Grey16(2, 2);
  // The sizes now stand behind four cards that merely resemble END. If one of them ended the
  // header, NAXIS1 and NAXIS2 would be missing and the file refused.
  cards.erase(cards.begin() + 3, cards.end());  // NAXIS1 and NAXIS2 come after ENDTIME
  cards.push_back("ENDTIME = '2011-06-07T06:31:00'");
  cards.push_back("END_OBS = 1");
  cards.push_back("ENDING");
  cards.push_back(" END");
  cards.push_back("NAXIS1  = 2");
  cards.push_back("NAXIS2  = 2");
  const auto r = ReadBytes(FitsFile(cards, 8));
  EXPECT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.Width, 2);
  EXPECT_EQ(r.image.Height, 2);

  // Cards after the END card are not read.
  auto late = Grey16(2, 2);
  // The helper appends its own END after these, so the TELESCOP card sits between two END cards
  // and a reader that went on past the first would pick it up.
  late.push_back("END");
  late.push_back("TELESCOP= 'SDO'");
  const auto r2 = ReadBytes(FitsFile(late, 8));
  EXPECT_EQ(r2.image.Telescope, "");
}

TEST(ReadFITSInfo, SeveralFailuresShowSeveralMessagesInOrder) {
  // The checks do not stop at the first failure. Their messages come in a fixed order: axes, then
  // pixel format, then file size.
  const auto bytes = FitsFile({"BITPIX  = 12", "NAXIS   = 1", "NAXIS1  = 100"}, 0);
  const auto r = ReadBytes(bytes);
  EXPECT_FALSE(r.image.Loaded);
  EXPECT_EQ(r.messages,
            (std::vector<std::string>{"FITS file t.fits is not a correct image file!",
                                      "FITS file t.fits has unsupported pixel format!"}));

  TImgRec image;
  // A refused NAXIS leaves Channels alone, so this 1 reaches the size check. It then asks for 10 *
  // 10 samples of 8 bytes, 800 in all, and finds none, which brings out the third message.
  image.Channels = 1;
  image.BytesPerPixel = 2;
  const auto all = ReadBytes(
      FitsFile({"BITPIX  = 64", "NAXIS   = 3", "NAXIS1  = 10", "NAXIS2  = 10"}, 0), image);
  EXPECT_EQ(all.messages,
            (std::vector<std::string>{"FITS file t.fits is not a correct image file!",
                                      "FITS file t.fits has unsupported pixel format!",
                                      "FITS file t.fits has incorrect file size!"}));

  // The same bytes without ShowRefusals: the file is still refused, but nothing is shown.
  const auto quiet = ReadBytes(bytes, {}, false);
  EXPECT_FALSE(quiet.image.Loaded);
  EXPECT_TRUE(quiet.messages.empty());
}

TEST(ReadFITSInfo, HostileSizesAreRefusedWithoutOverflow) {
  // 2147483647 squared is about 4.6e18 and still fits a signed 64-bit number; times 4 bytes and 3
  // planes it does not. The width in the last header exceeds 32 bits. It must not turn into zero
  // or a negative number on the way, as that would give the message about an incorrect image
  // instead.
  for (const auto& cards : std::vector<std::vector<std::string>>{
           {"BITPIX  = -32", "NAXIS   = 3", "NAXIS1  = 2147483647", "NAXIS2  = 2147483647",
            "NAXIS3  = 3"},
           {"BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 2147483647", "NAXIS2  = 2147483647"},
           {"BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = 99999999999999", "NAXIS2  = 65536"}}) {
    const auto r = ReadBytes(FitsFile(cards, 64));
    EXPECT_FALSE(r.image.Loaded);
    EXPECT_EQ(r.messages, std::vector<std::string>{"FITS file t.fits has incorrect file size!"});
  }
}

TEST(ReadFITSInfo, MessagesNameTheFileWithoutItsFolder) {
  TempDir dir;
  WriteBytes(dir.File("frame.fts"), FitsFile({"BITPIX  = 16", "NAXIS   = 2"}, 0));
  const auto r = Read(dir.File("frame.fts"));
  EXPECT_EQ(r.messages,
            std::vector<std::string>{"FITS file frame.fts is not a correct image file!"});
}

// Here a missing file throws, whereas ReadBitmapInfo only notes "File not found." in its record.
TEST(ReadFITSInfo, FileThatCannotBeOpenedIsAnIoError) {
  TempDir dir;
  TImgRec image;
  EXPECT_THROW(ReadFITSInfo(dir.File("absent.fits"), image), IoError);
}

// Pixels as the loader delivers them with ConvertToBits 16.
std::vector<std::uint16_t> Load(const std::string& path, TImgRec& image,
                                std::vector<std::string>* messages = nullptr) {
  // The buffer lives only in this call, so the words are copied out. A refused file gives an empty
  // vector, with the reason in the messages if the caller asked for them.
  PixelBuffer buffer;
  ScopedMessageCapture capture;
  LoadAndTransformImage(path, image, buffer, 16, true, true);
  if (messages) *messages = capture.Messages();
  if (!image.Loaded) return {};
  // Each factor is widened first, so the product is not formed in int.
  const std::size_t n =
      std::size_t(image.Width) * std::size_t(image.Height) * std::size_t(image.Channels);
  return std::vector<std::uint16_t>(buffer.Words(), buffer.Words() + n);
}


// Files written by astropy load to the pixels astropy reads from them, after this program's
// offsets (see fixtures/make_fits_fixtures.py).
TEST(FitsFixtures, LoadToTheIndependentWritersPixels) {
  // No picture is square, so exchanged axes would show. An offset of 5760 means the header needs
  // more than its first block of 36 cards.
  struct Case {
    const char* file;
    int width;
    int height;
    int channels;
    const char* storedType;
    std::int64_t dataOffset;
  };
  for (const Case& c : {Case{"grey16_bzero32768.fits", 13, 7, 1, "SMALLINT", 2880},
                        Case{"sdo_aia171.fits", 9, 6, 1, "SMALLINT", 2880},
                        Case{"proba2_swap.fits", 8, 5, 1, "SMALLINT", 2880},
                        Case{"grey8.fits", 11, 5, 1, "BYTE", 2880},
                        Case{"float32_wide.fits", 7, 6, 1, "SINGLE", 5760},
                        Case{"float32_unit.fits", 6, 4, 1, "SINGLE", 2880},
                        Case{"int32_scaled.fits", 6, 5, 1, "INTEGER", 2880},
                        Case{"rgb16_planes.fits", 7, 5, 3, "SMALLINT", 2880}}) {
    const std::string path = Fixture(std::string("image/fixtures/fits/") + c.file);
    TImgRec image;
    std::vector<std::string> messages;
    const auto pixels = Load(path, image, &messages);
    EXPECT_TRUE(messages.empty()) << c.file;
    ASSERT_TRUE(image.Loaded) << c.file;
    EXPECT_EQ(image.Width, c.width) << c.file;
    EXPECT_EQ(image.Height, c.height) << c.file;
    EXPECT_EQ(image.Channels, c.channels) << c.file;
    EXPECT_EQ(image.FileDataType, c.storedType) << c.file;
    EXPECT_EQ(image.DataOffset, c.dataOffset) << c.file;
    EXPECT_EQ(image.DataType, "WORD") << c.file;
    // The expected samples lie next to each fixture as a raw file, already with offsets and
    // clamping applied, and are compared in full, row order included.
    EXPECT_EQ(pixels, test::ReadSamples16(path + ".expected.raw")) << c.file;
  }
}

TEST(FitsFixtures, SolarHeaderValues) {
  TImgRec image;
  Load(Fixture("image/fixtures/fits/sdo_aia171.fits"), image);
  ASSERT_TRUE(image.Loaded);
  EXPECT_EQ(image.Telescope, "SDO");  // cut at the "/" of 'SDO/AIA'
  EXPECT_EQ(image.Instrument, "AIA_3");
  EXPECT_EQ(image.DateObs, "2011-06-07T06:30:00.34");
  EXPECT_EQ(image.Wavelength, 171);
  EXPECT_EQ(image.RSun, 1626.25);
  EXPECT_EQ(image.CDelt1, 0.6);
  EXPECT_EQ(image.CDelt2, 0.625);
  EXPECT_EQ(image.CRPix1, 2048.5);
  EXPECT_EQ(image.CRPix2, 2047.5);
  EXPECT_EQ(image.CRota2, -0.125);
  // SDO frames get this offset whatever their header says; the reader sets BZero and
  // InstrumentOffset together.
  EXPECT_EQ(image.BZero, 100.0);
  EXPECT_EQ(image.InstrumentOffset, 100);

  // The next frame of another telescope keeps neither the header values nor the offset.
  Load(Fixture("image/fixtures/fits/grey8.fits"), image);
  ASSERT_TRUE(image.Loaded);
  EXPECT_EQ(image.Telescope, "");
  EXPECT_EQ(image.RSun, -1.0);
  EXPECT_EQ(image.CDelt1, 0.0);
  // The same record held 100 a moment ago. ReadFITSInfo does not touch the field for other
  // telescopes, so the loader has to clear it before each frame; otherwise the SDO offset would
  // carry over.
  EXPECT_EQ(image.InstrumentOffset, 0);
  Load(Fixture("image/fixtures/fits/proba2_swap.fits"), image);
  EXPECT_EQ(image.InstrumentOffset, 0);
}

TEST(FitsFixtures, OtherTelescopeWithoutBZeroClampsNegativeSamplesToZero) {
  auto bytes =
      FitsFile({"BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = 4", "NAXIS2  = 1", "TELESCOP= 'sdo'"}, 0);
  // The stored values are -32768, -150, 0 and 32767, high byte first. The lower-case telescope
  // name matches neither instrument, so no offset is added and the two negative ones end at 0.
  for (std::uint16_t v : {0x8000, 0xFF6A, 0x0000, 0x7FFF}) test::PutU16BE(bytes, v);
  // Fills the data up to a whole block behind the header. The picture is one row high, so the flip
  // of rows cannot change the order of the samples.
  bytes.resize(2880 * 2, 0);
  TempDir dir;
  WriteBytes(dir.File("t.fits"), bytes);
  TImgRec image;
  EXPECT_EQ(Load(dir.File("t.fits"), image), (std::vector<std::uint16_t>{0, 0, 0, 32767}));
}

TEST(FitsFixtures, SdoAndProba2OffsetsOnStoredSamples) {
  struct Case {
    const char* telescope;
    std::vector<std::uint16_t> expected;
  };
  // Stored: -32768, -150, -1, 0, 32767.
  for (const Case& c : {Case{"'SDO/AIA'", {0, 0, 99, 100, 32867}},
                        Case{"'PROBA2'", {0, 32618, 32767, 32768, 65535}}}) {
    auto bytes = FitsFile({"BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = 5", "NAXIS2  = 1",
                           "BZERO   = -7", std::string("TELESCOP= ") + c.telescope},
                          0);
    for (std::uint16_t v : {0x8000, 0xFF6A, 0xFFFF, 0x0000, 0x7FFF}) test::PutU16BE(bytes, v);
    bytes.resize(2880 * 2, 0);
    TempDir dir;
    WriteBytes(dir.File("t.fits"), bytes);
    TImgRec image;
    EXPECT_EQ(Load(dir.File("t.fits"), image), c.expected) << c.telescope;
  }
}

TEST(FrameWriters, Fits16LoadsBackUnchanged) {
  struct Case {
    int channels;
    const char* telescope;
  };
  for (const Case& c : {Case{1, ""}, Case{3, ""}, Case{1, "Home scope"}, Case{3, "PROBA2"}}) {
    const int w = 5, h = 3;
    std::vector<std::uint16_t> samples(std::size_t(w * h * c.channels));
    // Spreads the values over the range; from index 16 on the product passes 65535 and the cast
    // wraps it. The first two are then replaced by the limits 0 and 65535, which a signed 16-bit
    // file can hold only with an offset.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint16_t(i * 4099 + 1);
    samples[0] = 0;
    samples[1] = 65535;
    TempDir dir;
    tools::WriteFITS16(dir.File("f.fits"), w, h, c.channels, samples.data(), c.telescope);
    // The writer pads the file to whole blocks. The reader would accept less, so this has to be
    // checked on the file itself.
    EXPECT_EQ(test::ReadBytes(dir.File("f.fits")).size() % 2880, 0u);
    TImgRec image;
    EXPECT_EQ(Load(dir.File("f.fits"), image), samples) << c.channels << c.telescope;
    EXPECT_EQ(image.ColourPlanes, c.channels == 3);
    EXPECT_EQ(image.Telescope, c.telescope);
  }
}

TEST(FrameWriters, Fits16SdoFramesStoreTheOffsetAndClamp) {
  // The values lie around both limits. 0 is stored as -100 and survives; 32867 is stored as 32767,
  // the largest signed value, so 32868 and 65535 come back as 32867.
  const std::vector<std::uint16_t> samples = {0, 99, 100, 101, 32867, 32868, 65535, 1000};
  TempDir dir;
  tools::WriteFITS16(dir.File("sdo.fits"), 4, 2, 1, samples.data(), "SDO/HMI");
  TImgRec image;
  // Only what an SDO frame can hold comes back: at most 32767 + 100.
  EXPECT_EQ(Load(dir.File("sdo.fits"), image),
            (std::vector<std::uint16_t>{0, 99, 100, 101, 32867, 32867, 32867, 1000}));
  EXPECT_EQ(image.InstrumentOffset, 100);
}

TEST(FitsFixtures, InfoCommandShowsTheSolarFields) {
  std::string out;
  const int status =
      test::RunCli({"info", "--json", Fixture("image/fixtures/fits/sdo_aia171.fits")}, &out);
  EXPECT_EQ(status, 0) << out;
  // Only the first line of the output is parsed as the record, so anything printed after it does
  // not matter. Invalid JSON throws and fails the test.
  const auto record = nlohmann::json::parse(out.substr(0, out.find('\n')));
  EXPECT_EQ(record["Telescope"], "SDO");
  EXPECT_EQ(record["Instrument"], "AIA_3");
  EXPECT_EQ(record["DateObs"], "2011-06-07T06:30:00.34");
  EXPECT_EQ(record["Wavelength"], 171);
  EXPECT_EQ(record["RSun"], 1626.25);
  EXPECT_EQ(record["CDelt1"], 0.6);
  EXPECT_EQ(record["InstrumentOffset"], 100);
  // The command reports the record as the reader corrected it, so the SDO offset of 100 appears
  // here too.
  EXPECT_EQ(record["BZero"], 100.0);
  EXPECT_EQ(record["FlipRows"], true);
}

}  // namespace
}  // namespace framestack
