// Inputs the fuzz targets (tests/fuzz) found, kept as fixtures: each is refused with its
// message, without a crash and without a buffer of the size it claims; a run that meets one
// ends with exit status 1 and writes nothing. (The FITS ones are made by
// fixtures/make_fits_fault_fixtures.py.)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "core/write/TIFFWriter.h"
#include "reliability/RunFaults.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

struct Regression {
  const char* fixture;  // under tests/reliability/fixtures
  std::vector<std::string> messages;
};

const Regression kRegressions[] = {
    // A 575-byte progressive JPEG whose frame header claims 20000 x 20000 pixels: libjpeg
    // took 800 MB of coefficient buffers for it before reading any data.
    {"progressive_claims_20000_squared.jpg",
     {"File progressive_claims_20000_squared.jpg cannot be decoded: the picture in its header "
      "is larger than the file can hold"}},
    // CHANNELS 555555555 (the digits that fit) times four bytes a sample overflowed 32 bits
    // (fuzz_stack).
    {"bif_channels_overflow.bif",
     {"Incorrect image bif_channels_overflow.bif width or height!",
      "Image bif_channels_overflow.bif: has unsupported number of channels"}},
    // HCOMPRESS_1 streams that claim another size than their tile's: the library's decoder
    // wrote as many pixels as the stream claimed (a crash; a heap overflow of 131072 x 24).
    {"hcompress_tile_size_byte.fits",
     {"File hcompress_tile_size_byte.fits cannot be decoded: a compressed tile is damaged"}},
    {"hcompress_claims_131072_rows.fits",
     {"File hcompress_claims_131072_rows.fits cannot be decoded: a compressed tile is damaged"}},
    {"hcompress_float_claims_131072_rows.fits",
     {"File hcompress_float_claims_131072_rows.fits cannot be decoded: a compressed tile is "
      "damaged"}},
    // A tile 20 bytes shorter than its stream: the decoder read on past the tile's end.
    {"hcompress_stream_past_its_tile.fits",
     {"File hcompress_stream_past_its_tile.fits cannot be decoded: a compressed tile is "
      "damaged"}},
    // Long unquoted words where the library's header parser expects a number or a string: it
    // overran a buffer on its stack while opening the HDU.
    {"ztile_long_word.fits",
     {"File ztile_long_word.fits cannot be decoded: its header card ZTILE1 is damaged"}},
    {"znaxis_long_word.fits",
     {"File znaxis_long_word.fits cannot be decoded: its header card ZNAXIS1 is damaged"}},
    {"ttype_long_word.fits",
     {"File ttype_long_word.fits cannot be decoded: its header card TTYPE1 is damaged"}},
    // The same in a keyword of lower-case letters, which the library finds all the same.
    {"ztile_lower_case_long_word.fits",
     {"File ztile_lower_case_long_word.fits cannot be decoded: its header card ZTILE1 is "
      "damaged"}},
    // A tile size and a RICE block size of 0: the library divided by them.
    {"ztile_zero.fits",
     {"File ztile_zero.fits cannot be decoded: its header card ZTILE1 is damaged"}},
    {"rice_blocksize_zero.fits",
     {"File rice_blocksize_zero.fits cannot be decoded: its header card ZVAL1 is damaged"}},
    // A table's NAXIS1 card turned to bytes that are no keyword and its END shifted off the
    // card grid: the library went on with a field count it never read and asked for exabytes.
    {"table_header_card_lost.fits",
     {"FITS file table_header_card_lost.fits is not a correct image file!"}},
    // ZVAL1 of 0 beside a second ZNAME2 = 'BLOCKSIZE': the library takes a RICE block size
    // from ZVAL1 whatever its name, and divided by it.
    {"rice_zval1_zero_without_its_name.fits",
     {"File rice_zval1_zero_without_its_name.fits cannot be decoded: its header card ZVAL1 is "
      "damaged"}},
    // gzip'd: a structure card that does not parse (the library went on with an unset value),
    // and a trailer that declares 4 GiB (the library reserved it before inflating).
    {"gz_naxis_not_a_number.fits.gz",
     {"File gz_naxis_not_a_number.fits.gz cannot be decoded: a header card that gives the file "
      "its structure is damaged"}},
    // A trailer below the file's own size: the library takes it as past 4 GiB.
    {"gz_trailer_below_its_file_size.fits.gz",
     {"File gz_trailer_below_its_file_size.fits.gz cannot be decoded: the file is too large to "
      "inflate into memory (its gzip trailer declares 4294973056 bytes)"}},
    {"gz_trailer_claims_4gib.fits.gz",
     {"File gz_trailer_claims_4gib.fits.gz cannot be decoded: the file is too large to inflate "
      "into memory (its gzip trailer declares 4294967280 bytes)"}},
};

class FuzzRegression : public ::testing::TestWithParam<Regression> {};

TEST_P(FuzzRegression, IsRefusedWithItsMessage) {
  const Regression& r = GetParam();
  ScopedMessageCapture capture;
  TImgRec image;
  PixelBuffer buffer;
  std::vector<std::string> told;
  try {
    LoadAndTransformImage(test::Fixture(std::string("reliability/fixtures/") + r.fixture), image,
                          buffer, 16, true, true);
    told = capture.Messages();
  } catch (const IoError& error) {
    told = capture.Messages();
    told.push_back(error.what());
  }
  EXPECT_FALSE(image.Loaded);
  EXPECT_EQ(told, r.messages);
  EXPECT_FALSE(buffer.Allocated());
}

TEST_P(FuzzRegression, EndsARunWithNothingWritten) {
  const Regression& r = GetParam();
  test::TempDir dir;
  const std::string frame = test::Fixture(std::string("reliability/fixtures/") + r.fixture);
  test::ExpectRunsRefuseFrame(dir.Path(), frame, r.fixture);
}

// The checks in front of the HCOMPRESS decoder pass sound files: tiles cut at both edges,
// odd sizes, each of the library's decoders (16-bit, 32-bit, quantized floats). The lossless
// ones load to the samples of the same image stored plainly.
TEST(FuzzRegressionChecks, PassSoundHcompressFiles) {
  auto load = [](const std::string& fixture) {
    ScopedMessageCapture capture;
    TImgRec image;
    PixelBuffer buffer;
    LoadAndTransformImage(test::Fixture("reliability/fixtures/" + fixture), image, buffer, 16, true,
                          true);
    EXPECT_TRUE(image.Loaded) << fixture;
    EXPECT_TRUE(capture.Messages().empty()) << fixture << ": " << capture.Messages()[0];
    std::vector<std::uint16_t> pixels;
    if (image.Loaded) pixels.assign(buffer.Words(), buffer.Words() + 50 * 37);
    return pixels;
  };
  EXPECT_EQ(load("sound_hcompress_i16.fits"), load("sound_plain_i16.fits"));
  EXPECT_EQ(load("sound_hcompress_i32.fits"), load("sound_plain_i32.fits"));
  EXPECT_EQ(load("sound_hcompress_f32.fits").size(), 50u * 37u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FuzzRegression, ::testing::ValuesIn(kRegressions),
                         [](const auto& info) {
                           std::string name = info.param.fixture;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace framestack
