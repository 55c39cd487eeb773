#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tiffio.h>

#include <cstdint>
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
  TIFFClose(tif);
}

TEST(BigTiff, IsReadThroughTheLibrary) {
  test::TempDir dir;
  const std::string path = dir.File("big.tif");
  const int w = 17, h = 9;
  std::vector<std::uint16_t> samples(std::size_t(w) * h);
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
  EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "kB at the peak of the command";
}

}  // namespace
}  // namespace framestack
