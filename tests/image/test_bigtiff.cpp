#include <gtest/gtest.h>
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
