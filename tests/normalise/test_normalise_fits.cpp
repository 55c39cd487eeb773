// Normalise --format fits with the documented model: each normalised frame as float32 FITS,
// the very values of the TIFF output, with the frame's header cards, its grid moved by the cut
// and a HISTORY card.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/io/IOGraphics.h"
#include "core/io/fits/HeaderCards.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

bool Works(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Wcs(const std::string& name) { return test::Fixture("write/fixtures/wcs/" + name); }

std::vector<std::uint16_t> Loaded(const std::string& path, int& width, int& height) {
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(path, image, buffer, 16, true, false);
  EXPECT_TRUE(image.Loaded) << path;
  width = image.Width;
  height = image.Height;
  const std::size_t n = std::size_t(width) * std::size_t(height) * std::size_t(image.Channels);
  return std::vector<std::uint16_t>(buffer.Words(), buffer.Words() + n);
}

TEST(NormaliseFits, DocumentedModelWritesTheTiffValuesWithTheFramesMovedGrid) {
  test::TempDir dir;
  // 96 x 96 frames: blocks of 9 rows and columns, the result 90 x 90, cut at the right and at
  // the bottom (FITS rows 1 to 6).
  const std::vector<std::string> frames = {Wcs("field_1.fits"), Wcs("field_2.fits"),
                                           Wcs("field_3.fits")};
  for (const char* format : {"fits", "tiff"}) {
    std::vector<std::string> args = {"normalise", "--quiet", "--format", format, "-o",
                                     dir.File(format)};
    args.insert(args.end(), frames.begin(), frames.end());
    std::string output;
    ASSERT_EQ(test::RunCli(args, &output), 0) << output;
  }
  for (const char* name : {"field_1", "field_2", "field_3"}) {
    SCOPED_TRACE(name);
    const std::string fits = dir.File(std::string("fits/") + name + ".fits");
    int fw = 0, fh = 0, tw = 0, th = 0;
    // The loader holds grey FITS samples once a pixel, the TIFF three: compare the first.
    const std::vector<std::uint16_t> f = Loaded(fits, fw, fh);
    const std::vector<std::uint16_t> t =
        Loaded(dir.File(std::string("tiff/") + name + ".fits.tif"), tw, th);
    ASSERT_EQ(fw, 90);
    ASSERT_EQ(fh, 90);
    ASSERT_EQ(tw, 90);
    ASSERT_EQ(f.size() * 3, t.size());
    for (std::size_t p = 0; p < f.size(); ++p) ASSERT_EQ(f[p], t[3 * p]) << p;

    const std::vector<std::string> cards = ReadFrameHeaderCards(fits);
    const std::vector<std::string> own =
        ReadFrameHeaderCards(Wcs(std::string(name) + ".fits"));
    EXPECT_EQ(HeaderCardValue(cards, "BITPIX"), "-32");
    EXPECT_EQ(HeaderCardValue(cards, "CRPIX1"), HeaderCardValue(own, "CRPIX1"));
    EXPECT_DOUBLE_EQ(std::atof(HeaderCardValue(cards, "CRPIX2")->c_str()),
                     std::atof(HeaderCardValue(own, "CRPIX2")->c_str()) - 6.0);
    EXPECT_EQ(HeaderCardValue(cards, "DATE-OBS"), HeaderCardValue(own, "DATE-OBS"));
    EXPECT_EQ(HeaderCardValue(cards, "FSUNITS"), "documented");
    if (Works("command -v fitsverify")) {
      EXPECT_TRUE(Works("fitsverify -q -e '" + fits + "' | grep -q 'verification OK'")) << fits;
    }
    if (Works("/usr/bin/python3 -c 'import astropy.wcs'")) {
      int status = 0;
      const std::string out = test::OutputOf(
          "/usr/bin/python3 '" + test::Fixture("write/fixtures/check_science_header.py") +
              "' stars '" + fits + "' '" + Wcs("stars.txt") + "' 2>&1",
          status);
      EXPECT_EQ(out, "ok\n") << "the stars lie where the moved grid puts them";
    }
  }
}

}  // namespace
}  // namespace framestack
