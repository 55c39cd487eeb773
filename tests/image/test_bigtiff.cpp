/*
 * Writes picture files with libtiff and zlib into a temporary folder and reads them back. The
 * first test passes its file to the loader and compares the loaded samples with those written, so
 * a wrong offset or row order shows. The other two write small files that declare huge pictures,
 * run the info command on them and expect exit status 1, a message with the reason and a low
 * memory peak. That peak is read after the command has ended, because a child is counted only once
 * it has been waited for.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

// A BigTIFF file (64-bit offsets) of 16-bit grey samples, written by libtiff.
void WriteBigTiff(const std::string& path, int w, int h, const std::vector<std::uint16_t>& samples) {
  TIFF* tif = TIFFOpen(path.c_str(), "w8");
  // ASSERT macros leave by a plain return, so this helper has to return void.
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(h));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(h));
  for (int y = 0; y < h; ++y)
    TIFFWriteScanline(tif, const_cast<std::uint16_t*>(samples.data() + std::size_t(y) * w), std::uint32_t(y), 0);
  // Closing writes the directory with the tags and strip offsets; until then the file cannot be
  // read back.
  TIFFClose(tif);
}

TEST(BigTiff, IsReadThroughTheLibrary) {
  test::TempDir dir;
  const std::string path = dir.File("big.tif");
  const int w = 17, h = 9;
  std::vector<std::uint16_t> samples(std::size_t(w) * h);
  // The 153 samples run up to 152 * 331 = 50312, so they fit in 16 bits without wrapping and are
  // all different: a misplaced sample cannot match.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint16_t(i * 331);
  WriteBigTiff(path, w, h, samples);
  TImgRec image;
  PixelBuffer buffer;
  ScopedMessageCapture capture;
  LoadAndTransformImage(path, image, buffer, 16, true, true);
  ASSERT_TRUE(image.Loaded) << image.ErrorText;
  EXPECT_TRUE(capture.Messages().empty());
  EXPECT_EQ(image.Width, w);
  EXPECT_EQ(image.Height, h);
  EXPECT_EQ(image.Channels, 1);
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(buffer.Words()[i], samples[i]) << i;
}

}  // namespace
}  // namespace framestack

namespace framestack {
namespace {

// A picture of 24000 x 24000 grey bytes, all zero, deflated into a file of about half a MiB:
// its loaded frame would take over 1 GiB. It is refused before anything is allocated for it.
TEST(DecompressionBomb, IsRefusedBeforeItsPixelsAreMade) {
  test::TempDir dir;
  const std::string path = dir.File("bomb.tif");
  {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    const std::uint32_t side = 24000;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(1000));
    // One row is written 24000 times, so the test itself never holds the 576,000,000 bytes of the
    // picture.
    std::vector<std::uint8_t> row(side, 0);
    for (std::uint32_t y = 0; y < side; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
    TIFFClose(tif);
  }
  std::string output;
  const int status = test::RunCli({"info", path}, &output);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("File bomb.tif declares a picture of 24000 x 24000 that would take"),
            std::string::npos)
      << output;
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  // ru_maxrss is in kB on Linux, so the limit is 200 MiB, well below the 549 MiB that the 8-bit
  // samples alone would fill.
  EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "kB at the peak of the command";
}

// A gzip'd FITS frame of 20000 x 16000 zero bytes: about 300 KiB that would inflate to 305
// MiB, beyond what a file of its size may hold; refused before the library inflates it.
TEST(DecompressionBomb, AGzipdFitsFrameIsRefusedBeforeItIsInflated) {
  test::TempDir dir;
  const std::string path = dir.File("bomb.fits.gz");
  {
    gzFile out = gzopen(path.c_str(), "wb9");
    ASSERT_NE(out, nullptr);
    std::string header;
    // A card here may have at most 80 characters: 80 - strlen is unsigned and would wrap for a
    // longer one.
    for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                    8",
                             "NAXIS   =                    2", "NAXIS1  =                20000",
                             "NAXIS2  =                16000", "END"})
      header += std::string(card) + std::string(80 - std::strlen(card), ' ');
    header.resize(2880, ' ');
    gzwrite(out, header.data(), unsigned(header.size()));
    const std::vector<char> zeros(20000 * 100, 0);
    // 160 writes of 100 rows each give the 16000 rows that NAXIS2 declares.
    for (int i = 0; i < 160; ++i) gzwrite(out, zeros.data(), unsigned(zeros.size()));
    gzclose(out);
  }
  std::string output;
  EXPECT_EQ(test::RunCli({"info", path}, &output), 1) << output;
  EXPECT_NE(output.find("File bomb.fits.gz cannot be decoded: the file is too large to inflate"),
            std::string::npos)
      << output;
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "kB at the peak of the command";
}

}  // namespace
}  // namespace framestack
