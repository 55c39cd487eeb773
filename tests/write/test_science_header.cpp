// The header of a science output is the reference frame's: the frame whose grid the result is,
// with every card that is not structural, then the combine's own; the frames combined and those
// left out are named. The coordinates are checked with astropy.wcs where it is installed, the
// files with fitsverify where it is.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core/io/IOGraphics.h"
#include "core/io/fits/HeaderCards.h"
#include "core/write/HeaderCopy.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::TempDir;

bool Works(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
bool HaveAstropy() { return Works("/usr/bin/python3 -c 'import astropy.wcs'"); }
bool HaveFitsverify() { return Works("command -v fitsverify"); }

std::string Wcs(const std::string& name) { return test::Fixture("write/fixtures/wcs/" + name); }

// Runs the astropy checks of check_science_header.py; empty when they hold.
std::string AstropyFinds(const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3 '" + test::Fixture("write/fixtures/check_science_header.py") + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  int status = 0;
  const std::string out = test::OutputOf(command + " 2>&1", status);
  return out == "ok\n" && status == 0 ? "" : command + ":\n" + out;
}

void ExpectFitsverifyClean(const std::string& path) {
  if (!HaveFitsverify()) return;
  int status = 0;
  const std::string out = test::OutputOf("fitsverify '" + path + "' 2>&1", status);
  EXPECT_NE(out.find("Verification found 0 warning(s) and 0 error(s)."), std::string::npos)
      << path << "\n" << out;
}

// The value of a keyword as CFITSIO parses it (strings with their quotes), or "<missing>".
std::string Value(const std::vector<std::string>& cards, const std::string& keyword) {
  const std::optional<std::string> value = HeaderCardValue(cards, keyword);
  return value ? *value : "<missing>";
}

std::vector<std::string> History(const std::vector<std::string>& cards) {
  std::vector<std::string> lines;
  for (const std::string& card : cards) {
    if (card.rfind("HISTORY ", 0) == 0) lines.push_back(card.substr(8));
  }
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A shifted star field combined on the grid of frame 3, with a frame that cannot be aligned
// (Sigma Clipping takes eight: the field is listed twice): the result and its rejection map
// carry frame 3's header, count the eight frames combined and name the one left out; every
// star lies where the result's WCS puts it.
TEST(ScienceHeader, AlignedSeriesCarriesTheReferenceFramesHeader) {
  TempDir dir;
  const std::vector<std::string> frames = {Wcs("field_1.fits"), Wcs("field_2.fits"),
                                           Wcs("field_3.fits"), Wcs("field_4.fits"),
                                           Wcs("other.fits"),   Wcs("field_1.fits"),
                                           Wcs("field_2.fits"), Wcs("field_3.fits"),
                                           Wcs("field_4.fits")};
  std::vector<std::string> args = {"sigma-clipping", "--quiet", "--align", "stars", "--reference",
                                   "3", "--band", "auto", "--linear", dir.File("linear.fits"),
                                   "--rejection-map", dir.File("map.fits"), "-o",
                                   dir.File("out")};
  args.insert(args.end(), frames.begin(), frames.end());
  std::string output;
  ASSERT_EQ(test::RunCli(args, &output), 0) << output;
  ASSERT_NE(output.find("other.fits: not aligned"), std::string::npos) << output;

  const std::vector<std::string> reference = ReadFrameHeaderCards(frames[2]);
  for (const char* name : {"linear.fits", "map.fits"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> cards = ReadFrameHeaderCards(dir.File(name));
    for (const char* key : {"CRPIX1", "CRPIX2", "CD1_1", "CD2_1", "CTYPE1", "CUNIT1", "RADESYS",
                            "DATE-OBS", "MJD-OBS", "OBJECT", "FILTER"})
      EXPECT_EQ(Value(cards, key), Value(reference, key)) << key;
    EXPECT_EQ(Value(cards, "NCOMBINE"), "8") << "the frame left out is not counted";
    const std::vector<std::string> history = History(cards);
    EXPECT_TRUE(Has(history, "Frames combined, in list order:"));
    EXPECT_TRUE(Has(history, "Frames left out (not aligned or not read), in list order:"));
    const std::string leftOut = "- " + frames[4];
    EXPECT_TRUE(std::any_of(history.begin(), history.end(), [&](const std::string& line) {
      return line.rfind(leftOut.substr(0, 60), 0) == 0;
    })) << "the frame left out is named";
    EXPECT_FALSE(std::any_of(history.begin(), history.end(), [](const std::string& line) {
      return std::regex_search(line, std::regex("^[0-9]+: .*other\\.fits"));
    })) << "and not listed as combined";
    ExpectFitsverifyClean(dir.File(name));
  }
  EXPECT_EQ(Value(ReadFrameHeaderCards(dir.File("map.fits")), "BUNIT"), "<missing>");
  EXPECT_EQ(Value(ReadFrameHeaderCards(dir.File("linear.fits")), "BUNIT"), "adu");

  if (!HaveAstropy()) GTEST_SKIP() << "astropy is not installed";
  for (const char* name : {"linear.fits", "map.fits"}) {
    EXPECT_EQ(AstropyFinds({"corners", dir.File(name), frames[2], frames[0]}), "");
  }
  EXPECT_EQ(AstropyFinds({"stars", dir.File("linear.fits"), Wcs("stars.txt")}), "");
}

// A star field with a TAN+SIP WCS and an AIA-like helioprojective frame, each combined with a
// frame of another WCS and time: the result is the first frame's, distortion, units and the
// observer's position included; the combine's cards say the values are in documented units.
TEST(ScienceHeader, FirstFramesWcsWithDistortionAndObserver) {
  TempDir dir;
  struct Case {
    const char* method;
    std::string first, second;
    const char* check;  // the astropy check besides the corners
    const char* offset;  // FSOFFSET: the SDO rule adds 100 to the physical values
  } cases[] = {
      {"average", Wcs("sip_a.fits"), Wcs("sip_b.fits"), "sip", "0."},
      {"median", Wcs("aia_a.fits"), Wcs("aia_b.fits"), "observer", "100."},
      // tile-compressed in an extension: the image's own header, without the table's cards
      {"median", Wcs("aia_rice.fits"), Wcs("aia_b.fits"), "observer", "100."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string linear = dir.File(std::string(c.method) + ".fits");
    std::string output;
    ASSERT_EQ(test::RunCli({c.method, "--quiet", "--linear", linear, "-o", dir.File("out"),
                            c.first, c.second},
                           &output),
              0)
        << output;
    const std::vector<std::string> cards = ReadFrameHeaderCards(linear);
    EXPECT_EQ(Value(cards, "FSUNITS"), "documented");
    EXPECT_EQ(Value(cards, "FSOFFSET"), c.offset);
    EXPECT_EQ(Value(cards, "NCOMBINE"), "2");
    EXPECT_EQ(Value(cards, "BITPIX"), "-32");
    // The first frame's statistics and its BLANK do not describe the result.
    for (const char* key : {"DATAMEAN", "DATAP99", "BLANK", "BZERO", "ZBITPIX", "ZCMPTYPE",
                            "TFORM1", "EXTNAME", "XTENSION"})
      EXPECT_EQ(Value(cards, key), "<missing>") << key;
    ExpectFitsverifyClean(linear);
    if (!HaveAstropy()) continue;
    EXPECT_EQ(AstropyFinds({"corners", linear, c.first, c.second}), "");
    EXPECT_EQ(AstropyFinds({c.check, linear, c.first}), "");
  }
}

// Aligned frames lie on the reference frame's grid: each keeps its own observation (DATE-OBS)
// but takes the reference frame's WCS.
TEST(ScienceHeader, AlignedFramesTakeTheReferenceGrid) {
  TempDir dir;
  const std::vector<std::string> frames = {Wcs("field_1.fits"), Wcs("field_2.fits"),
                                           Wcs("field_3.fits")};
  std::vector<std::string> args = {"align", "--quiet", "--reference", "3", "--format", "fits",
                                   "-o", dir.File("out")};
  args.insert(args.end(), frames.begin(), frames.end());
  std::string output;
  ASSERT_EQ(test::RunCli(args, &output), 0) << output;
  const std::vector<std::string> reference = ReadFrameHeaderCards(frames[2]);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string written = dir.File("out/field_" + std::to_string(i + 1) + ".fits");
    const std::vector<std::string> cards = ReadFrameHeaderCards(written);
    const std::vector<std::string> own = ReadFrameHeaderCards(frames[std::size_t(i)]);
    EXPECT_EQ(Value(cards, "CRPIX1"), Value(reference, "CRPIX1"));
    EXPECT_EQ(Value(cards, "CRPIX2"), Value(reference, "CRPIX2"));
    EXPECT_EQ(Value(cards, "DATE-OBS"), Value(own, "DATE-OBS"));
    EXPECT_EQ(Value(cards, "FSUNITS"), "documented");
    ExpectFitsverifyClean(written);
    if (HaveAstropy()) {
      EXPECT_EQ(AstropyFinds({"stars", written, Wcs("stars.txt")}), "");
    }
  }
}

// A 4 x 3 frame of the given BITPIX with BZERO, BSCALE and TELESCOP cards (stored samples 1).
std::string WriteScaledFrame(const std::string& path, int bitpix, double bzero, double bscale,
                             const char* telescope) {
  fitsfile* file = nullptr;
  int status = 0;
  fits_create_diskfile(&file, path.c_str(), &status);
  long axes[2] = {4, 3};
  fits_create_img(file, bitpix, 2, axes, &status);
  if (bzero != 0.0) fits_update_key_dbl(file, "BZERO", bzero, -15, "", &status);
  if (bscale != 1.0) fits_update_key_dbl(file, "BSCALE", bscale, -15, "", &status);
  if (telescope[0] != '\0') fits_update_key_str(file, "TELESCOP", telescope, "", &status);
  fits_set_bscale(file, 1.0, 0.0, &status);  // the samples as stored
  std::vector<double> ones(12, 1.0);
  fits_write_img(file, TDOUBLE, 1, 12, ones.data(), &status);
  fits_close_file(file, &status);
  EXPECT_EQ(status, 0) << path;
  return path;
}

// FSOFFSET is what the documented load adds to the physical value, for every way it loads.
TEST(ScienceHeader, DocumentedOffsetOfEachLoad) {
  TempDir dir;
  const struct {
    int bitpix;
    double bzero, bscale;
    const char* telescope;
    double offset;
    bool scaleDiffers, floats;
  } cases[] = {
      {16, 0.0, 1.0, "SDO/AIA", 100.0, false, false},      // the SDO rule: stored + 100
      {32, 0.0, 1.0, "SDO/HMI", 100.0, false, false},      // for every sample type
      {16, 0.0, 1.0, "PROBA2", 32768.0, false, false},     // signed samples made unsigned
      {16, 32768.0, 1.0, "PROBA2", 0.0, false, false},     // already unsigned: nothing added
      {16, 32768.0, 1.0, "", 0.0, false, false},
      {8, -128.0, 1.0, "", 128.0, false, false},           // bytes load as stored
      {32, 10.0, 0.5, "", 0.0, false, false},              // BZERO + BSCALE x stored: physical
      {16, 0.0, 2.0, "", 0.0, false, false},               // BSCALE applied by the library
      {16, 0.0, 2.0, "SDO/AIA", 100.0, true, false},       // the rule takes BSCALE 1
      {-32, 0.0, 1.0, "", 0.0, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = WriteScaledFrame(dir.File("f" + std::to_string(n++) + ".fits"),
                                              c.bitpix, c.bzero, c.bscale, c.telescope);
    SCOPED_TRACE(path + " " + c.telescope);
    TImgRec image;
    ASSERT_TRUE(DescribeImage(path, image, false));
    const DocumentedUnits units = DocumentedUnitsOf(image, ReadFrameHeaderCards(path));
    EXPECT_EQ(units.Offset, c.offset);
    EXPECT_EQ(units.ScaleDiffers, c.scaleDiffers);
    EXPECT_EQ(units.FloatSamples, c.floats);
  }
}

// A gzip'd frame's header is streamed, not inflated whole: the same cards as the plain file,
// for an image in the primary header and for one in an extension after the primary's cards.
TEST(ScienceHeader, GzipFramesGiveThePlainFilesCards) {
  TempDir dir;
  for (const std::string& plain :
       {Wcs("aia_a.fits"), test::Fixture("image/fixtures/fits_library/ext_sdo_inherit.fits"),
        test::Fixture("image/fixtures/fits_library/ext_no_inherit.fits")}) {
    SCOPED_TRACE(plain);
    const std::vector<std::uint8_t> bytes = test::ReadBytes(plain);
    const std::string gz = dir.File("frame.fits.gz");
    gzFile out = gzopen(gz.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(gzwrite(out, bytes.data(), unsigned(bytes.size())), int(bytes.size()));
    gzclose(out);
    const std::vector<std::string> cards = ReadFrameHeaderCards(plain);
    ASSERT_FALSE(cards.empty());
    EXPECT_EQ(ReadFrameHeaderCards(gz), cards);
  }
  // A file cut inside its header gives no cards.
  const std::vector<std::uint8_t> whole = test::ReadBytes(Wcs("aia_a.fits"));
  const std::vector<std::uint8_t> head(whole.begin(), whole.begin() + 1000);
  gzFile cut = gzopen(dir.File("cut.fits.gz").c_str(), "wb");
  gzwrite(cut, head.data(), unsigned(head.size()));
  gzclose(cut);
  EXPECT_TRUE(ReadFrameHeaderCards(dir.File("cut.fits.gz")).empty());
}

// Which cards are copied: a table of cards and their groups, then the copy itself.
TEST(HeaderCopy, GroupsOfCards) {
  const struct {
    const char* card;
    CardGroup group;
  } cases[] = {
      {"SIMPLE  =                    T", CardGroup::Structural},
      {"BITPIX  =                   16", CardGroup::Structural},
      {"NAXIS3  =                    3", CardGroup::Structural},
      {"BZERO   =                32768", CardGroup::Structural},
      {"BLANK   =               -32768", CardGroup::Structural},
      {"DATAMAX =               4000.0", CardGroup::Structural},
      {"CHECKSUM= 'abc'", CardGroup::Structural},
      {"ZBITPIX =                   16", CardGroup::Structural},
      {"ZTILE1  =                 4096", CardGroup::Structural},
      {"TFORM1  = '1PB(2064)'", CardGroup::Structural},
      {"XTENSION= 'BINTABLE'", CardGroup::Structural},
      {"END", CardGroup::Structural},
      {"CRPIX1  =                 45.1", CardGroup::Grid},
      {"CRVAL2A =                 41.3", CardGroup::Grid},
      {"CD1_2   = 3.17642860971576E-05", CardGroup::Grid},
      {"PC2_1   =                  0.0", CardGroup::Grid},
      {"PV2_1   =                  0.0", CardGroup::Grid},
      {"A_ORDER =                    2", CardGroup::Grid},
      {"BP_1_1  =              -0.0025", CardGroup::Grid},
      {"RADESYS = 'ICRS    '", CardGroup::Grid},
      {"CUNIT1  = 'arcsec  '", CardGroup::Grid},
      {"DSUN_OBS=        151846026489.", CardGroup::Grid},
      {"HGLT_OBS=               0.0474", CardGroup::Grid},
      {"RSUN_OBS=           945.4", CardGroup::Grid},
      {"DATAMEAN=               1234.5", CardGroup::PixelValues},
      {"DATAP99 =                400.0", CardGroup::PixelValues},
      {"DATE-OBS= '2011-06-07T06:30:00.340'", CardGroup::Other},
      {"DATE_OBS= '2011-06-07'", CardGroup::Other},
      {"ZENITH  =                 12.0", CardGroup::Other},
      {"TELESCOP= 'SDO/AIA '", CardGroup::Other},
      {"BUNIT   = 'DN      '", CardGroup::Other},
      {"HISTORY BZERO = 3", CardGroup::Other},
      {"COMMENT CRPIX1 is a comment here", CardGroup::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupOfCard(c.card), c.group) << c.card;
}

TEST(HeaderCopy, CopiesAllButStructureStatisticsAndOwnCardsKeepingContinuations) {
  const std::vector<std::string> cards = {
      "SIMPLE  =                    T",
      "BITPIX  =                   16",
      "COMMENT   FITS (Flexible Image Transport System) format is defined in 'Astronomy",
      "COMMENT   and Astrophysics', volume 376, page 359; bibcode: 2001A&A...376..359H",
      "CRPIX1  =                 45.1",
      "LONGNAME= 'a string that goes on&'",
      "CONTINUE  'and on'",
      "DATAMEAN=               1234.5",
      "CONTINUE  'a stray continuation'",
      "NCOMBINE=                    9",
      "OBJECT  = 'M 42 \x01'",
      "HISTORY of the frame",
      "TELESCOP= 'SDO/AIA '"};
  EXPECT_EQ(CopiedHeaderCards(cards, {"NCOMBINE"}),
            (std::vector<std::string>{"CRPIX1  =                 45.1",
                                      "LONGNAME= 'a string that goes on&'", "CONTINUE  'and on'",
                                      "HISTORY of the frame", "TELESCOP= 'SDO/AIA '"}));
  const std::vector<std::string> reference = {"CRPIX1  =                 48.5",
                                              "DATE-OBS= '2024-03-01T20:30:00.000'",
                                              "DSUN_OBS=        151846026489."};
  EXPECT_EQ(ResampledHeaderCards({"CRPIX1  =                 45.1",
                                  "DATE-OBS= '2024-03-01T20:10:00.000'"},
                                 reference, {}),
            (std::vector<std::string>{"DATE-OBS= '2024-03-01T20:10:00.000'",
                                      "CRPIX1  =                 48.5",
                                      "DSUN_OBS=        151846026489."}));
}

// The same in physical values: a combine on frame 3's grid, frame 3's header saying the values
// are physical, the frame left out not counted; align's float frames (NaN off the frame) on
// frame 3's grid with their own observation; a TAN+SIP star field's distortion and an AIA
// frame's observer kept, and sunpy reading the AIA result as the frame's kind of map.
TEST(ScienceHeader, PhysicalAlignedRunsTakeTheReferenceGrid) {
  TempDir dir;
  const std::vector<std::string> frames = {Wcs("field_1.fits"), Wcs("field_2.fits"),
                                           Wcs("field_3.fits"), Wcs("field_4.fits"),
                                           Wcs("other.fits"),   Wcs("field_1.fits"),
                                           Wcs("field_2.fits"), Wcs("field_3.fits"),
                                           Wcs("field_4.fits")};
  std::vector<std::string> combine = {"sigma-clipping", "--quiet", "--values", "physical",
                                      "--align", "stars", "--reference", "3", "--linear",
                                      dir.File("linear.fits"), "-o", dir.File("out")};
  combine.insert(combine.end(), frames.begin(), frames.end());
  std::string output;
  ASSERT_EQ(test::RunCli(combine, &output), 0) << output;
  const std::vector<std::string> reference = ReadFrameHeaderCards(frames[2]);
  const std::vector<std::string> cards = ReadFrameHeaderCards(dir.File("linear.fits"));
  for (const char* key : {"CRPIX1", "CRPIX2", "CD1_1", "CTYPE1", "CUNIT1", "RADESYS", "DATE-OBS",
                          "OBJECT", "BUNIT"})
    EXPECT_EQ(Value(cards, key), Value(reference, key)) << key;
  EXPECT_EQ(Value(cards, "FSUNITS"), "physical");
  EXPECT_EQ(Value(cards, "FSOFFSET"), "<missing>");
  EXPECT_EQ(Value(cards, "NCOMBINE"), "8");
  ExpectFitsverifyClean(dir.File("linear.fits"));

  std::vector<std::string> align = {"align", "--quiet", "--values", "physical", "--reference", "3",
                                    "-o", dir.File("aligned")};
  align.insert(align.end(), frames.begin(), frames.begin() + 3);
  ASSERT_EQ(test::RunCli(align, &output), 0) << output;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string written = dir.File("aligned/field_" + std::to_string(i + 1) + ".fits");
    const std::vector<std::string> aligned = ReadFrameHeaderCards(written);
    const std::vector<std::string> own = ReadFrameHeaderCards(frames[std::size_t(i)]);
    EXPECT_EQ(Value(aligned, "BITPIX"), "-32");
    EXPECT_EQ(Value(aligned, "CRPIX1"), Value(reference, "CRPIX1"));
    EXPECT_EQ(Value(aligned, "CRPIX2"), Value(reference, "CRPIX2"));
    EXPECT_EQ(Value(aligned, "DATE-OBS"), Value(own, "DATE-OBS"));
    EXPECT_EQ(Value(aligned, "FSUNITS"), "physical");
    ExpectFitsverifyClean(written);
  }

  const std::string aia = dir.File("aia.fits");
  ASSERT_EQ(test::RunCli({"median", "--quiet", "--values", "physical", "--linear", aia, "-o",
                          dir.File("out"), Wcs("aia_a.fits"), Wcs("aia_b.fits")},
                         &output),
            0)
      << output;
  EXPECT_EQ(Value(ReadFrameHeaderCards(aia), "FSUNITS"), "physical");
  EXPECT_EQ(Value(ReadFrameHeaderCards(aia), "FSOFFSET"), "<missing>");
  const std::string sip = dir.File("sip.fits");
  ASSERT_EQ(test::RunCli({"average", "--quiet", "--values", "physical", "--linear", sip, "-o",
                          dir.File("out"), Wcs("sip_a.fits"), Wcs("sip_b.fits")},
                         &output),
            0)
      << output;

  if (!HaveAstropy()) GTEST_SKIP() << "astropy is not installed";
  EXPECT_EQ(AstropyFinds({"corners", dir.File("linear.fits"), frames[2], frames[0]}), "");
  EXPECT_EQ(AstropyFinds({"stars", dir.File("linear.fits"), Wcs("stars.txt")}), "");
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(AstropyFinds({"stars", dir.File("aligned/field_" + std::to_string(i) + ".fits"),
                            Wcs("stars.txt")}),
              "");
  EXPECT_EQ(AstropyFinds({"corners", aia, Wcs("aia_a.fits"), Wcs("aia_b.fits")}), "");
  EXPECT_EQ(AstropyFinds({"observer", aia, Wcs("aia_a.fits")}), "");
  EXPECT_EQ(AstropyFinds({"corners", sip, Wcs("sip_a.fits"), Wcs("sip_b.fits")}), "");
  EXPECT_EQ(AstropyFinds({"sip", sip, Wcs("sip_a.fits")}), "");
  if (!Works("/usr/bin/python3 -c 'import sunpy.map'")) GTEST_SKIP() << "sunpy is not installed";
  EXPECT_EQ(AstropyFinds({"sunpy", aia, Wcs("aia_a.fits")}), "");
}

}  // namespace
}  // namespace framestack
