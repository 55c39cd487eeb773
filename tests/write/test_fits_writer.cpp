/*
 * Checks the FITS files that the result writer leaves on disk, by writing tiny images into a
 * temporary folder and reading them back by independent routes. Most tests build samples with the
 * top row first and a ResultFitsHeader, write them, load the file through ReadWithCfitsio into a
 * FitsContents, and compare its samples and cards with what went in. Other tests also load the
 * result with this program's own reader, or hand the files of WriteSampleFiles to fitsverify and
 * astropy, skipping when those tools are absent. Since the file stores the bottom row first,
 * expected values appear with their rows reversed wherever stored data is compared.
 */
#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "core/io/fits/HeaderCards.h"
#include "core/write/FITSWriter.h"
#include "lib/FrameWriters.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::TempDir;

// The file as CFITSIO sees it: primary header values, HISTORY texts and the data array in
// stored order (FITS row 1 first, plane after plane).
struct FitsContents {
  // The stored type, -32 for floats. It is 16 for unsigned counts too, because fits_get_img_type
  // does not take BZERO into account.
  int Bitpix = 0;
  // Fastest axis first: width, height and, for colour, the number of planes.
  std::vector<long> Axes;
  // Scaling is already applied, so counts appear as 0..65535. The sample of plane c, stored row s
  // and column x is at (c * h + s) * w + x.
  std::vector<double> Data;
  std::vector<std::string> Cards;
  std::vector<std::string> History;

  // Gives the value of the first card with this keyword as raw text: strings keep their quotes and
  // padding, logicals are T or F. That is why the tests compare with "'Sigma Clipping'", quotes
  // included, and pass numbers through atof.
  std::string Value(const std::string& keyword) const {
    for (const std::string& card : Cards) {
      std::string padded = keyword;
      // Padding to the full eight columns makes the match exact: without it "DATE" would also
      // match a DATE-OBS card.
      padded.resize(8, ' ');
      // The size test comes before card[8], so short cards are never indexed past their end. The
      // '=' leaves out cards that carry no value, such as HISTORY.
      if (card.compare(0, 8, padded) == 0 && card.size() > 10 && card[8] == '=') {
        char value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
        int status = 0;
        // fits_parse_value takes a non-const pointer, so it gets a copy and not the stored card.
        std::string copy = card;
        fits_parse_value(copy.data(), value, comment, &status);
        return value;
      }
    }
    // No quoted string, number or logical looks like this, so a test can use it to assert that a
    // keyword is absent.
    return "<missing>";
  }
};

// Reads everything in one pass. CFITSIO calls do nothing once status is an error, so the calls
// after the open are chained and checked once at the end. A file that cannot be opened fails the
// test and gives empty contents, hence the size check callers need before they index Data.
FitsContents ReadWithCfitsio(const std::string& path) {
  FitsContents out;
  fitsfile* file = nullptr;
  int status = 0;
  // The diskfile variant takes the path literally, without CFITSIO's extended file name syntax.
  fits_open_diskfile(&file, path.c_str(), READONLY, &status);
  if (status != 0) {
    ADD_FAILURE() << "CFITSIO cannot open " << path << ": status " << status;
    return out;
  }
  int naxis = 0;
  fits_get_img_type(file, &out.Bitpix, &status);
  fits_get_img_dim(file, &naxis, &status);
  out.Axes.assign(std::size_t(naxis), 0);
  fits_get_img_size(file, naxis, out.Axes.data(), &status);
  long count = 1;
  for (long a : out.Axes) count *= a;
  out.Data.assign(std::size_t(count), 0.0);
  int anyNull = 0;
  // CFITSIO treats NaN in a float image as an undefined pixel and puts this number in its place,
  // so a stray NaN shows up as -12345 in a failed comparison.
  double nullValue = -12345.0;
  // Pixel coordinates start at 1. Three entries cover both the grey (two axes) and the colour
  // (three axes) files.
  long first[3] = {1, 1, 1};
  fits_read_pix(file, TDOUBLE, first, count, &nullValue, out.Data.data(), &anyNull, &status);
  int cards = 0;
  fits_get_hdrspace(file, &cards, nullptr, &status);
  // Header records are numbered from 1, and fits_get_hdrspace leaves END out of the count.
  for (int i = 1; i <= cards; ++i) {
    char card[FLEN_CARD] = {};
    fits_read_record(file, i, card, &status);
    std::string text = card;
    out.Cards.push_back(text);
    if (text.rfind("HISTORY ", 0) == 0) {
      // The text starts in column 9. Trailing blanks are dropped so that tests can look for a line
      // by plain equality.
      std::string h = text.substr(8);
      while (!h.empty() && h.back() == ' ') h.pop_back();
      out.History.push_back(h);
    }
  }
  fits_close_file(file, &status);
  EXPECT_EQ(status, 0) << path;
  return out;
}

// Keeps the default ClipParameters, and the linear colour test relies on what they are: 3 passes,
// both limits 1.0 and no replacement by the median.
ResultFitsHeader ClippingHeader(std::vector<std::string> frames) {
  ResultFitsHeader header;
  header.Method = "Sigma Clipping";
  header.FrameNames = std::move(frames);
  header.Clipping = ClipParameters{};
  return header;
}

// Counts the direct entries, folders included, without descending. Tests use it to notice a
// temporary file left beside the result.
std::size_t FilesIn(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for (auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++n;
  }
  return n;
}

// A colour result of 5 x 4 whose every sample differs and is no integer: the file must hold
// the exact floats, planes in R, G, B order, the bottom row stored first.
TEST(FitsWriter, LinearColourResultHoldsTheExactValuesBottomRowFirst) {
  TempDir dir;
  const int w = 5, h = 4;
  std::vector<float> r(w * h), g(w * h), b(w * h);
  for (int i = 0; i < w * h; ++i) {
    // Each plane has its own range and slope, so a swapped plane, row or column changes a value.
    // The thirds in b are rounded to float here, once, and the file must hold exactly that rounded
    // value.
    r[i] = 1000.125f + float(i);
    g[i] = -2.5f * float(i) + 0.0625f;
    b[i] = 70000.75f - float(i) / 3.0f;
  }
  const std::string path = dir.File("SigmaClippingResult.fits");
  WriteLinearFITS(path, w, h, 3, r.data(), g.data(), b.data(),
                  ClippingHeader({"a.fits", "b.fits"}));

  FitsContents f = ReadWithCfitsio(path);
  EXPECT_EQ(f.Bitpix, -32);
  EXPECT_EQ(f.Axes, (std::vector<long>{w, h, 3}));
  ASSERT_EQ(f.Data.size(), std::size_t(w * h * 3));
  const std::vector<float>* planes[3] = {&r, &g, &b};
  for (int c = 0; c < 3; ++c) {
    for (int storedRow = 0; storedRow < h; ++storedRow) {
      for (int x = 0; x < w; ++x) {
        // The source has its top row first: with h = 4, stored row 0 comes from source row 3, that
        // is samples 15 to 19.
        const float expected = (*planes[c])[std::size_t((h - 1 - storedRow) * w + x)];
        EXPECT_EQ(f.Data[std::size_t((c * h + storedRow) * w + x)], double(expected))
            << "plane " << c << " stored row " << storedRow << " x " << x;
      }
    }
  }
  EXPECT_EQ(f.Value("COMBMETH"), "'Sigma Clipping'");
  EXPECT_EQ(f.Value("NCOMBINE"), "2");
  EXPECT_EQ(f.Value("CLIPPASS"), "3");
  // Compared as a number, so the test does not depend on how the writer prints it, such as "1." or
  // "1.0".
  EXPECT_DOUBLE_EQ(std::atof(f.Value("CLIPLOW").c_str()), 1.0);
  EXPECT_DOUBLE_EQ(std::atof(f.Value("CLIPHIGH").c_str()), 1.0);
  EXPECT_EQ(f.Value("CLIPREPL"), "F");
  // Only the shape of the time stamp can be checked, since its value changes with each run. The
  // quotes belong to the raw value.
  EXPECT_TRUE(std::regex_match(
      f.Value("DATE"),
      std::regex("'20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]'")))
      << f.Value("DATE");
  // Frames are listed in HISTORY with numbers that start at 1, in the order of FrameNames.
  EXPECT_NE(std::find(f.History.begin(), f.History.end(), "1: a.fits"), f.History.end());
  EXPECT_NE(std::find(f.History.begin(), f.History.end(), "2: b.fits"), f.History.end());
  EXPECT_EQ(FilesIn(dir.Path()), 1u) << "no temporary file is left";
}

// Grey results have two axes; methods without clipping carry no clipping keywords.
TEST(FitsWriter, GreyResultHasTwoAxesAndNoClippingCards) {
  TempDir dir;
  std::vector<float> v{1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f};
  ResultFitsHeader header;
  header.Method = "Median";
  header.FrameNames = {"x.png", "y.png", "z.png"};
  // With one channel the green and blue planes are null.
  WriteLinearFITS(dir.File("m.fits"), 3, 2, 1, v.data(), nullptr, nullptr, header);
  FitsContents f = ReadWithCfitsio(dir.File("m.fits"));
  EXPECT_EQ(f.Axes, (std::vector<long>{3, 2}));
  // The bottom row (4.5, 5.5, 6.5) comes first, the order within a row is unchanged.
  EXPECT_EQ(f.Data, (std::vector<double>{4.5, 5.5, 6.5, 1.5, 2.5, 3.5}));
  EXPECT_EQ(f.Value("NCOMBINE"), "3");
  // header.Clipping was left unset here, and that is what keeps the clipping cards out.
  EXPECT_EQ(f.Value("CLIPPASS"), "<missing>");
}

// The engine hands strips in any order of completion; the file must not depend on it, and a
// missing strip must not pass as a finished file.
TEST(FitsWriter, StripsInAnyOrderGiveTheWholeImageAndMissingRowsAreRefused) {
  TempDir dir;
  const int w = 7, h = 9, ch = 3;
  std::vector<float> interleaved(std::size_t(w * h * ch));
  std::vector<float> planes[3];
  for (auto& p : planes) p.resize(std::size_t(w * h));
  for (int i = 0; i < w * h; ++i) {
    for (int c = 0; c < ch; ++c) {
      // Unique for each pixel and channel: pixel 62, channel 2 gives 622.25. The same value goes
      // into both layouts, because WriteLinearFITS takes planes and WriteRows takes interleaved
      // samples.
      float v = float(i * 10 + c) + 0.25f;
      interleaved[std::size_t(i * ch + c)] = v;
      planes[c][std::size_t(i)] = v;
    }
  }
  const ResultFitsHeader header = ClippingHeader({"f1", "f2"});
  WriteLinearFITS(dir.File("whole.fits"), w, h, ch, planes[0].data(), planes[1].data(),
                  planes[2].data(), header);
  {
    FitsResultWriter writer(dir.File("strips.fits"), w, h, ch, FitsResultWriter::Content::Linear,
                            header);
    const std::size_t row = std::size_t(w * ch);
    // The pointer names the first sample of the strip, not of the image: row 4 starts at 4 * 21 =
    // sample 84. Rows 4 to 8 go in before rows 0 to 3.
    writer.WriteRows(4, 5, interleaved.data() + 4 * row);
    writer.WriteRows(0, 4, interleaved.data());
    writer.Commit();
  }
  // Only the samples are compared, as the DATE cards of two files written one after the other may
  // differ.
  EXPECT_EQ(ReadWithCfitsio(dir.File("strips.fits")).Data,
            ReadWithCfitsio(dir.File("whole.fits")).Data);

  {
    FitsResultWriter writer(dir.File("partial.fits"), w, h, ch, FitsResultWriter::Content::Linear,
                            header);
    // Fills rows 0 to 7 of 9, so exactly row 8 is missing at Commit.
    writer.WriteRows(0, 8, interleaved.data());
    // Rows 8 and 9 are asked for and only 8 exists. The refused call must not mark row 8 as
    // written, or the count of missing rows below would be wrong.
    EXPECT_THROW(writer.WriteRows(8, 2, interleaved.data()), IoError) << "past the last row";
    // The cast selects the overload for 16-bit counts. The pointer is null, so the refusal has to
    // come before any sample is read.
    EXPECT_THROW(writer.WriteRows(0, 1, static_cast<const std::uint16_t*>(nullptr)), IoError)
        << "counts into a linear result";
    // Caught by hand because the message matters as well: it must say how many rows are missing.
    try {
      writer.Commit();
      ADD_FAILURE() << "a result with a missing row was committed";
    } catch (const IoError& e) {
      EXPECT_NE(std::string(e.what()).find("1 rows were not written"), std::string::npos)
          << e.what();
    }
  }
  // The writer has gone out of scope by now. Neither the target nor a temporary file may remain,
  // only strips.fits and whole.fits.
  EXPECT_FALSE(std::filesystem::exists(dir.File("partial.fits")));
  EXPECT_EQ(FilesIn(dir.Path()), 2u);
}

// A FITS frame shows top row first after loading; its linear result, read by this program,
// must show the same way up, and store its rows in the frame's own stored order.
TEST(FitsWriter, FitsFrameToLinearResultKeepsOrientation) {
  TempDir dir;
  const int w = 6, h = 5;
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    std::vector<std::uint16_t> samples(std::size_t(w * h * channels));
    // All samples differ and none wraps: the last of the colour case is 100 + 37 * 89 = 3393.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint16_t(100 + 37 * i);
    const std::string frame = dir.File("frame" + std::to_string(channels) + ".fits");
    tools::WriteFITS16(frame, w, h, channels, samples.data(), "");

    TImgRec image;
    PixelBuffer buffer;
    LoadAndTransformImage(frame, image, buffer, 16, true, true);
    ASSERT_TRUE(image.Loaded);
    std::vector<float> planes[3];
    for (int c = 0; c < channels; ++c) {
      for (int i = 0; i < w * h; ++i) {
        // The buffer is interleaved while WriteLinearFITS wants planes. Every 16-bit integer is
        // exact in a float, so the trip through the linear file loses nothing.
        planes[c].push_back(float(buffer.Words()[std::size_t(i * channels + c)]));
      }
    }
    const std::string result = dir.File("linear" + std::to_string(channels) + ".fits");
    ResultFitsHeader header;
    header.Method = "Average";
    header.FrameNames = {frame};
    WriteLinearFITS(result, w, h, channels, planes[0].data(),
                    channels == 3 ? planes[1].data() : nullptr,
                    channels == 3 ? planes[2].data() : nullptr, header);

    TImgRec again;
    PixelBuffer againBuffer;
    LoadAndTransformImage(result, again, againBuffer, 16, true, true);
    ASSERT_TRUE(again.Loaded);
    EXPECT_EQ(again.Channels, channels);
    // Both images come from the same loader, so equal bytes mean that the writer neither flipped
    // the rows nor changed a value. The factor 2 turns samples into bytes.
    EXPECT_EQ(0, std::memcmp(againBuffer.Words(), buffer.Words(), samples.size() * 2));

    // Stored order: the same as the frame's (both files store the bottom row first).
    FitsContents frameData = ReadWithCfitsio(frame);
    FitsContents resultData = ReadWithCfitsio(result);
    EXPECT_EQ(resultData.Data, frameData.Data);
  }
}

// Counts are unsigned 16-bit (BZERO 32768): every value, 0 and 65535 included, reads back in
// CFITSIO and in this program's reader.
TEST(FitsWriter, CountMapHoldsUnsignedCounts) {
  TempDir dir;
  // The values lie on both sides of the offset: the file stores v - 32768, so 0 becomes -32768,
  // 32768 becomes 0 and 65535 becomes 32767.
  const std::vector<std::uint16_t> counts{0, 1, 7, 32767, 32768, 65535};
  ResultFitsHeader header = ClippingHeader({"a", "b", "c"});
  header.Method = "Sigma Median Clipping";
  header.Clipping->ReplacesWithMedian = true;
  // One card that must be dropped for a count map and one that must still be copied.
  header.FrameCards = {"BUNIT   = 'DN      '", "EXPTIME =                  2.5"};
  WriteCountMapFITS(dir.File("map.fits"), 3, 2, 1, counts.data(), nullptr, nullptr, header);
  FitsContents f = ReadWithCfitsio(dir.File("map.fits"));
  EXPECT_EQ(f.Bitpix, 16);
  EXPECT_EQ(f.Value("BITPIX"), "16");
  EXPECT_EQ(f.Value("BZERO"), "32768");
  EXPECT_EQ(f.Value("CLIPREPL"), "T");
  EXPECT_EQ(f.Value("BUNIT"), "<missing>") << "a count is not in the frames' unit";
  EXPECT_EQ(f.Value("EXPTIME"), "2.5");
  EXPECT_EQ(f.Value("FSUNITS"), "<missing>") << "counts are in no unit of the frames";
  // CFITSIO has added BZERO back. The two rows of three are swapped, as the bottom one is stored
  // first.
  EXPECT_EQ(f.Data, (std::vector<double>{32767, 32768, 65535, 0, 1, 7}));

  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(dir.File("map.fits"), image, buffer, 16, true, true);
  ASSERT_TRUE(image.Loaded);
  EXPECT_EQ(std::vector<std::uint16_t>(buffer.Words(), buffer.Words() + 6), counts);
}

// A source frame written by CFITSIO with every kept keyword, under a name that CFITSIO's
// extended syntax would take apart.
std::string WriteObservedFrame(const std::string& path, bool withKeywords) {
  fitsfile* file = nullptr;
  int status = 0;
  // Like the diskfile open, this takes '[', ']' and '!' as part of the name, where
  // fits_create_file would interpret them.
  fits_create_diskfile(&file, path.c_str(), &status);
  long axes[2] = {4, 3};
  fits_create_img(file, SHORT_IMG, 2, axes, &status);
  if (withKeywords) {
    double crpix1 = 2.5, crpix2 = 1.5, crval1 = 0.0, crval2 = -0.25, cdelt1 = 2.63, cdelt2 = 2.63,
           crota2 = 0.125, exptime = 12.6;
    int wavelength = 195;
    // The negative digit count selects the compact number format with up to ten significant
    // digits, so 2.63 is written as 2.63.
    fits_update_key_dbl(file, "CRPIX1", crpix1, -10, "", &status);
    fits_update_key_dbl(file, "CRPIX2", crpix2, -10, "", &status);
    fits_update_key_dbl(file, "CRVAL1", crval1, -10, "", &status);
    fits_update_key_dbl(file, "CRVAL2", crval2, -10, "", &status);
    fits_update_key_dbl(file, "CDELT1", cdelt1, -10, "arcsec", &status);
    fits_update_key_dbl(file, "CDELT2", cdelt2, -10, "arcsec", &status);
    fits_update_key_str(file, "CTYPE1", "HPLN-TAN", "", &status);
    fits_update_key_str(file, "CTYPE2", "HPLT-TAN", "", &status);
    fits_update_key_dbl(file, "CROTA2", crota2, -10, "", &status);
    fits_update_key_str(file, "DATE-OBS", "2011-06-07T06:30:00.000", "", &status);
    fits_update_key_str(file, "TELESCOP", "SOHO", "", &status);
    fits_update_key_str(file, "INSTRUME", "EIT", "", &status);
    fits_update_key_lng(file, "WAVELNTH", wavelength, "", &status);
    fits_update_key_dbl(file, "EXPTIME", exptime, -10, "s", &status);
    fits_update_key_str(file, "BUNIT", "DN", "", &status);
  }
  // Written with or without the other keywords. The value is only text: the test below expects
  // this card to be copied too.
  fits_update_key_str(file, "OBJECT", "not kept", "", &status);
  std::vector<short> data(12, 5);
  // Twelve samples for 4 x 3 pixels, all 5, so they cannot be mistaken for the 42 that the result
  // holds.
  fits_write_img(file, TSHORT, 1, 12, data.data(), &status);
  fits_close_file(file, &status);
  EXPECT_EQ(status, 0);
  return path;
}

TEST(FitsWriter, TheFramesHeaderCardsAreCopiedButNotItsStructure) {
  TempDir dir;
  const std::string frame = WriteObservedFrame(dir.File("eit[1]!.fits"), true);
  const std::vector<std::string> cards = ReadFrameHeaderCards(frame);
  // Must stop the test here, because front() on an empty vector is undefined.
  ASSERT_FALSE(cards.empty());
  EXPECT_EQ(cards.front().substr(0, 6), "SIMPLE") << "read as stored, structure included";

  ResultFitsHeader header;
  header.Method = "Average";
  header.FrameNames = {frame};
  header.FrameCards = cards;
  header.CardsFrom = frame;
  std::vector<float> v(12, 42.0f);
  WriteLinearFITS(dir.File("r.fits"), 4, 3, 1, v.data(), nullptr, nullptr, header);
  FitsContents f = ReadWithCfitsio(dir.File("r.fits"));
  EXPECT_DOUBLE_EQ(std::atof(f.Value("CRPIX1").c_str()), 2.5);
  EXPECT_DOUBLE_EQ(std::atof(f.Value("CROTA2").c_str()), 0.125);
  EXPECT_EQ(f.Value("CTYPE2"), "'HPLT-TAN'");
  EXPECT_EQ(f.Value("DATE-OBS"), "'2011-06-07T06:30:00.000'");
  EXPECT_EQ(f.Value("WAVELNTH"), "195");
  // The padding is part of the raw text: CFITSIO fills short string values up to eight characters.
  EXPECT_EQ(f.Value("BUNIT"), "'DN      '");
  EXPECT_EQ(f.Value("OBJECT"), "'not kept'") << "every card that is not structural";
  // The source frame is a 16-bit image, so a copied BITPIX would read 16.
  EXPECT_EQ(f.Value("BITPIX"), "-32") << "the result's own structure, not the frame's";
  EXPECT_EQ(f.Value("FSUNITS"), "'documented'");
  EXPECT_EQ(f.Value("FSOFFSET"), "0.");
  // Each keyword once: the frame's structure and library comments are not repeated.
  std::vector<std::string> keys;
  for (const std::string& card : f.Cards) {
    // The keyword ends at the first blank or at '=', whichever comes first: "DATE-OBS=" fills all
    // eight columns and has no blank.
    const std::string key = card.substr(0, card.find_first_of(" ="));
    if (key == "HISTORY" || key == "COMMENT") continue;
    // Counted before the key is added, so the failure is reported at the second occurrence.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 0) << key;
    keys.push_back(key);
  }
  // COMMENT was left out of the loop above because it may legally repeat. The count shows that the
  // frame's own pair was not added to the result's.
  EXPECT_EQ(std::count_if(f.Cards.begin(), f.Cards.end(),
                          [](const std::string& c) { return c.rfind("COMMENT", 0) == 0; }),
            2)
      << "the library's two comments, once";

  // This program's reader sees them too (the record keeps the solar keywords).
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(dir.File("r.fits"), image, buffer, 16, true, true);
  ASSERT_TRUE(image.Loaded);
  EXPECT_EQ(image.Telescope, "SOHO");
  EXPECT_EQ(image.Wavelength, 195);
  EXPECT_DOUBLE_EQ(image.CDelt1, 2.63);
  EXPECT_EQ(buffer.Words()[0], 42);

  // Frames that are no FITS and missing frames give no cards.
  test::WriteBytes(dir.File("not.fits"), std::vector<std::uint8_t>(2880, 'x'));
  // The file is exactly one FITS block long and has the right extension, so only its content can
  // tell that it is no FITS file.
  EXPECT_TRUE(ReadFrameHeaderCards(dir.File("not.fits")).empty());
  EXPECT_TRUE(ReadFrameHeaderCards(dir.File("missing.fits")).empty());
}

// The two domains say what their values are: documented units with the offset the load added
// (and the notes on the reference frame's load), physical values without one; BUNIT is kept.
TEST(FitsWriter, UnitsCardsSayWhichDomainTheValuesAreIn) {
  TempDir dir;
  // fsunits and fsoffset hold raw card text, quotes included. History lists only lines that have
  // to be present; others may appear beside them.
  struct Case {
    ResultUnits units;
    std::optional<double> unappliedScale;
    bool floats;
    const char* fsunits;
    const char* fsoffset;
    std::vector<const char*> history;  // lines that must be there
  } cases[] = {
      {ResultUnits::Documented, std::nullopt, false, "'documented'", "100.",
       {"FSOFFSET, rounded and held to 0..65535, as the frames were loaded."}},
      {ResultUnits::Documented, 0.25, true, "'documented'", "100.",
       {"The documented load did not apply BSCALE = 0.25.",
        "Float frames whose values all lie in [0, 1] were loaded times"}},
      {ResultUnits::Physical, std::nullopt, false, "'physical'", "<missing>",
       {"physical values of the frames.", "stored, no instrument offset added."}},
  };
  for (const Case& c : cases) {
    ResultFitsHeader header;
    header.Method = "Average";
    header.FrameNames = {"a.fits", "b.fits"};
    header.FrameCards = {"BUNIT   = 'DN      '", "TELESCOP= 'SDO/AIA '"};
    header.Units = c.units;
    // Set in every case, the physical one too, where the missing FSOFFSET shows that the units
    // decide whether the offset is written.
    header.DocumentedOffset = 100.0;
    header.UnappliedScale = c.unappliedScale;
    header.FloatSamples = c.floats;
    std::vector<float> v(12, 1.5f);
    // Every case writes to the same path, so from the second one on the commit also replaces an
    // existing file.
    WriteLinearFITS(dir.File("u.fits"), 4, 3, 1, v.data(), nullptr, nullptr, header);
    FitsContents f = ReadWithCfitsio(dir.File("u.fits"));
    EXPECT_EQ(f.Value("FSUNITS"), c.fsunits);
    EXPECT_EQ(f.Value("FSOFFSET"), c.fsoffset);
    EXPECT_EQ(f.Value("BUNIT"), "'DN      '");
    // Each text has to equal a complete HISTORY line, so a change in how the writer breaks its
    // sentences fails here.
    for (const char* line : c.history) {
      EXPECT_NE(std::find(f.History.begin(), f.History.end(), line), f.History.end()) << line;
    }
  }
}

// Names of any length and any bytes end up in legal HISTORY cards from which the name can be
// read back: %XX for bytes a header may not hold, continuation cards for long names.
TEST(FitsWriter, LongAndNonAsciiFrameNamesBecomeLegalHistoryCards) {
  TempDir dir;
  // 172 characters. A HISTORY card has room for 72, so the name needs at least three of them.
  const std::string longName = "/data/" + std::string(150, 'n') + "/frame_0001.fits";
  // Holds a two-byte UTF-8 letter, a quote and a percent sign. The percent sign must be escaped as
  // well, or a name that contains "%41" could not be told from an escaped byte.
  const std::string odd = "sn\xC3\xADmek 50%'.png";
  ResultFitsHeader header;
  header.Method = "Average";
  header.FrameNames = {longName, odd};
  std::vector<float> v(1, 3.0f);
  WriteLinearFITS(dir.File("r.fits"), 1, 1, 1, v.data(), nullptr, nullptr, header);
  FitsContents f = ReadWithCfitsio(dir.File("r.fits"));
  for (const std::string& card : f.Cards) {
    for (unsigned char c : card) EXPECT_TRUE(c >= 32 && c <= 126) << card;
  }
  // Rebuilds the name the way a reader of the file would: "1: " opens it, lines that begin with "
  // ..." continue it, and any other line ends it. ReadWithCfitsio trims trailing blanks, which
  // does no harm here since the name has none.
  std::string joined;
  bool inLong = false;
  for (const std::string& h : f.History) {
    if (h.rfind("1: ", 0) == 0) {
      joined = h.substr(3);
      inLong = true;
    } else if (inLong && h.rfind("  ...", 0) == 0) {
      joined += h.substr(5);
    } else {
      inLong = false;
    }
  }
  EXPECT_EQ(joined, longName);
  // Only the two bytes of the letter and the percent sign become %XX; blanks and the quote are
  // legal and stay.
  EXPECT_NE(std::find(f.History.begin(), f.History.end(), "2: sn%C3%ADmek 50%25'.png"),
            f.History.end());
}

TEST(FitsWriter, FailureLeavesNoFileAndKeepsTheOlderOne) {
  TempDir dir;
  ResultFitsHeader header;
  header.Method = "Average";
  std::vector<float> v(4, 1.0f);
  const std::string missing = dir.File("no/such/folder/r.fits");
  try {
    WriteLinearFITS(missing, 2, 2, 1, v.data(), nullptr, nullptr, header);
    FAIL() << "no error";
  } catch (const IoError& e) {
    // Checks the fixed start of the message, path included. What follows the colon is the cause
    // and is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Soubor " + missing + " nelze zapsat: ", 0), 0u)
        << e.what();
  }
  // Three kinds of bad arguments: two channels, three channels with a null blue plane, and zero
  // width. The empty folder checked after them shows that none got as far as leaving a file.
  EXPECT_THROW(WriteLinearFITS(dir.File("c.fits"), 2, 2, 2, v.data(), v.data(), nullptr, header),
               IoError);
  EXPECT_THROW(WriteLinearFITS(dir.File("c.fits"), 2, 2, 3, v.data(), v.data(), nullptr, header),
               IoError);
  EXPECT_THROW(WriteLinearFITS(dir.File("c.fits"), 0, 2, 1, v.data(), nullptr, nullptr, header),
               IoError);
  EXPECT_EQ(FilesIn(dir.Path()), 0u);

  // A target that rename cannot replace: nothing is left beside it.
  std::filesystem::create_directory(dir.Path() / "target.fits");
  EXPECT_THROW(
      WriteLinearFITS(dir.File("target.fits"), 2, 2, 1, v.data(), nullptr, nullptr, header),
      IoError);
  // The one entry is the folder target.fits itself.
  EXPECT_EQ(FilesIn(dir.Path()), 1u);

  // An abandoned writer leaves the older result as it was.
  test::WriteBytes(dir.File("old.fits"), {1, 2, 3});
  {
    FitsResultWriter writer(dir.File("old.fits"), 2, 2, 1, FitsResultWriter::Content::Linear,
                            header);
    // All rows are written, yet without Commit the destructor must discard them: completeness
    // alone does not replace the older file.
    writer.WriteRows(0, 2, v.data());
  }
  EXPECT_EQ(test::ReadBytes(dir.File("old.fits")), (std::vector<std::uint8_t>{1, 2, 3}));
  // The folder target.fits and old.fits, with nothing left by the abandoned writer.
  EXPECT_EQ(FilesIn(dir.Path()), 2u);
}

// Runs command; returns what it printed on stdout and stderr together.
std::string OutputOf(const std::string& command, int& status) {
  return test::OutputOf(command + " 2>&1", status);
}

// Both kinds of file, colour and grey, with every header part: the files other FITS software
// relies on.
struct SampleFiles {
  std::string Linear, Grey, Map;
};
// Also leaves src.fits in dir, the source of the copied cards. The first frame name is too long
// for one card, so continuation cards are covered too. The astropy script repeats these sample
// formulas, so the two must change together.
SampleFiles WriteSampleFiles(const TempDir& dir) {
  ResultFitsHeader header = ClippingHeader({"/data/" + std::string(100, 'f') + ".fits", "b.fits"});
  header.FrameCards = ReadFrameHeaderCards(WriteObservedFrame(dir.File("src.fits"), true));
  std::vector<float> r(12), g(12), b(12);
  std::vector<std::uint16_t> counts(12);
  for (int i = 0; i < 12; ++i) {
    r[i] = 0.5f + float(i);
    g[i] = 1e-3f * float(i);
    b[i] = 65535.25f;
    // 40000 is above 32767, so a reader that ignored BZERO would get it wrong.
    counts[i] = std::uint16_t(i == 5 ? 40000 : i);
  }
  SampleFiles files{dir.File("linear.fits"), dir.File("grey.fits"), dir.File("map.fits")};
  WriteLinearFITS(files.Linear, 4, 3, 3, r.data(), g.data(), b.data(), header);
  WriteLinearFITS(files.Grey, 4, 3, 1, g.data(), nullptr, nullptr, header);
  WriteCountMapFITS(files.Map, 4, 3, 3, counts.data(), counts.data(), counts.data(), header);
  return files;
}

TEST(FitsWriter, FitsverifyFindsNoWarningsOrErrors) {
  // Looks the tool up through the shell and skips when it is absent, so the suite still passes on
  // machines without it.
  if (std::system("command -v fitsverify >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "fitsverify is not installed";
  }
  TempDir dir;
  SampleFiles files = WriteSampleFiles(dir);
  for (const std::string& path : {files.Linear, files.Grey, files.Map}) {
    int status = 0;
    std::string out = OutputOf("fitsverify '" + path + "'", status);
    EXPECT_NE(out.find("Verification found 0 warning(s) and 0 error(s)."), std::string::npos)
        << out;
    EXPECT_EQ(status, 0) << out;
  }
}

// The first python that has astropy, or empty.
std::string PythonWithAstropy() {
  // Tries the import itself, since an interpreter can exist without the module. The second entry
  // covers a python3 on the PATH that lacks astropy while the system's has it.
  for (std::string python : {"python3", "/usr/bin/python3"}) {
    if (std::system((python + " -c 'import astropy.io.fits' >/dev/null 2>&1").c_str()) == 0) {
      return python;
    }
  }
  return "";
}

TEST(FitsWriter, AstropyReadsTheExactValuesWithoutAWarning) {
  const std::string python = PythonWithAstropy();
  if (python.empty()) GTEST_SKIP() << "astropy is not installed";
  TempDir dir;
  SampleFiles files = WriteSampleFiles(dir);
  const std::string script = dir.File("check.py");
  // Warnings become errors before astropy is imported, so a single one ends the script with a
  // traceback. The [::-1] turns the expected rows over to match the stored order, and the
  // comparisons are exact because the products are formed in 32-bit floats as in WriteSampleFiles.
  test::WriteText(script, R"(import sys, warnings
import numpy as np
warnings.simplefilter('error')
from astropy.io import fits
linear, grey, mapfile = sys.argv[1:4]
i = np.arange(12, dtype=np.float32).reshape(3, 4)[::-1]
with fits.open(linear) as h:
    h.verify('exception')
    d = h[0].data
    assert d.dtype == np.dtype('>f4'), d.dtype
    assert d.shape == (3, 3, 4), d.shape
    assert (d[0] == np.float32(0.5) + i).all(), d[0]
    assert (d[1] == np.float32(1e-3) * i).all(), d[1]
    assert (d[2] == np.float32(65535.25)).all()
    hd = h[0].header
    assert hd['COMBMETH'] == 'Sigma Clipping' and hd['NCOMBINE'] == 2
    assert hd['CLIPPASS'] == 3 and hd['CLIPLOW'] == 1.0 and hd['CLIPHIGH'] == 1.0
    assert hd['CLIPREPL'] is False
    assert hd['CRPIX1'] == 2.5 and hd['CTYPE1'] == 'HPLN-TAN' and hd['WAVELNTH'] == 195
    assert hd['TELESCOP'] == 'SOHO' and hd['DATE-OBS'] == '2011-06-07T06:30:00.000'
    assert '2: b.fits' in [str(c) for c in hd['HISTORY']]
with fits.open(grey) as h:
    h.verify('exception')
    assert h[0].data.shape == (3, 4)
with fits.open(mapfile) as h:
    h.verify('exception')
    d = h[0].data
    assert d.dtype == np.uint16, d.dtype
    want = np.arange(12, dtype=np.uint16); want[5] = 40000
    assert (d[1] == want.reshape(3, 4)[::-1]).all(), d[1]
    assert 'BUNIT' not in h[0].header
print('ok')
)");
  int status = 0;
  std::string out = OutputOf(
      python + " '" + script + "' '" + files.Linear + "' '" + files.Grey + "' '" + files.Map + "'",
      status);
  // The output includes stderr, so anything printed besides the final ok, such as a traceback,
  // fails the comparison.
  EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace framestack
