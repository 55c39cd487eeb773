// TIFF files that the documented reader refuses and libtiff reads: each loaded frame against
// the samples its writer (tifffile, ImageMagick) decodes, after the documented conversion.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/base/Messages.h"
#include "core/combine/read/StripReader.h"
#include "core/io/frame/SampleConversion.h"
#include "core/io/IOGraphics.h"
#include "core/io/tiff/TIFformat.h"
#include "core/write/TIFFWriter.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::Fixture;

// Checks that TIFF files outside the plain in-place layout still load to the right samples, and
// that the remaining kinds are refused with a reason. One table of files drives two parameterized
// tests: the first loads a file and compares record and samples with a stored expectation, the
// second averages it through the command line and compares the output file with that of plainly
// stored copies. Separate tests cover refusals, a file that is still read in place, and damaged
// files decoded on several threads at once. A DataOffset of -1 tells a decoded frame from one read
// in place.
std::string TiffFixture(const std::string& name) {
  return Fixture("image/fixtures/tiff/" + name);
}

// Swaps the extension for the expectation's: lib_rgba16.tif is checked against
// lib_rgba16.expected.raw.
std::vector<std::uint16_t> ExpectedOf(const std::string& tif) {
  return test::ReadSamples16(TiffFixture(tif.substr(0, tif.rfind('.')) + ".expected.raw"));
}

struct LibraryCase {
  const char* file;
  // Channels of the loaded frame, without alpha: lib_rgba16.tif is listed with 3 and
  // lib_grey_alpha8.tif with 1.
  int channels;
  const char* type;  // FileDataType
  int pages;
  std::int64_t nullPixels;
};

// The lib_ prefix has a meaning in both tests: such a file needs an .expected.raw of its own,
// while the others are compared with the expectation of rgb16_little.tif. File names must be
// unique, since they become test names.
const LibraryCase kLibraryCases[] = {
    {"lib_rgb16_deflate.tif", 3, "WORD", 1, 0},
    {"lib_rgb16_deflate_predictor.tif", 3, "WORD", 1, 0},
    {"lib_grey16_old_deflate.tif", 1, "WORD", 1, 0},
    {"lib_rgb16_lzw_im.tif", 3, "WORD", 1, 0},
    {"lib_rgb16_lzw_predictor_im.tif", 3, "WORD", 1, 0},
    {"lib_grey8_packbits_im.tif", 1, "BYTE", 1, 0},
    {"lib_rgb16_zip_im.tif", 3, "WORD", 1, 0},
    {"lib_rgb16_tiled.tif", 3, "WORD", 1, 0},
    {"lib_grey8_tiled_deflate.tif", 1, "BYTE", 1, 0},
    {"lib_rgb16_planar.tif", 3, "WORD", 1, 0},
    {"lib_rgb8_planar_deflate.tif", 3, "BYTE", 1, 0},
    {"lib_float32_unit.tif", 1, "SINGLE", 1, 1},
    {"lib_float32_rgb_deflate.tif", 3, "SINGLE", 1, 1},
    {"lib_rgba16.tif", 3, "WORD", 1, 0},
    {"lib_rgba8_deflate.tif", 3, "BYTE", 1, 0},
    {"lib_grey_alpha8.tif", 1, "BYTE", 1, 0},
    {"lib_grey_alpha16_deflate.tif", 1, "WORD", 1, 0},
    {"lib_palette16_deflate.tif", 1, "WORD", 1, 0},
    {"lib_two_pages_deflate.tif", 3, "WORD", 2, 0},
    // The files of the documented reader's own tests that it refuses.
    {"rgb16_lzw.tif", 3, "WORD", 1, 0},
    {"rgb16_planar.tif", 3, "WORD", 1, 0},
    {"rgb16_tiled.tif", 3, "WORD", 1, 0},
    {"rgba16.tif", 3, "WORD", 1, 0},
    {"float32.tif", 3, "SINGLE", 1, 0},
};

class TiffLibrary : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(TiffLibrary, LoadsTheSamplesItsWriterDecodes) {
  const LibraryCase& c = GetParam();
  const std::string path = TiffFixture(c.file);
  const std::string file = c.file;
  const std::string expectedName =
      file.rfind("lib_", 0) == 0 ? file : std::string("rgb16_little.tif");
  const std::vector<std::uint16_t> expected = ExpectedOf(expectedName);
  // Must exist before the load so that it collects what the load reports.
  ScopedMessageCapture capture;
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(path, image, buffer, 16, true, true);
  ASSERT_TRUE(image.Loaded) << image.ErrorText;
  EXPECT_TRUE(capture.Messages().empty());
  EXPECT_EQ(image.ErrorText, "");
  EXPECT_EQ(image.FileName, path);
  EXPECT_EQ(image.Channels, c.channels);
  EXPECT_EQ(image.FileDataType, c.type);
  EXPECT_EQ(image.DataType, "WORD");
  EXPECT_EQ(image.DataOffset, -1) << "decoded: cached whole by the strip reader";
  EXPECT_FALSE(ReadsInPlace(image));
  EXPECT_FALSE(image.SwapBytes);
  EXPECT_FALSE(image.ColourPlanes);
  EXPECT_EQ(image.Pages, c.pages);
  EXPECT_EQ(image.NullPixels, c.nullPixels);
  EXPECT_EQ(image.BZero, 0.0);
  EXPECT_EQ(image.BScale, 1.0);
  // Stops here on a size mismatch, because the next comparison reads expected.size() words from
  // the buffer.
  ASSERT_EQ(std::size_t(image.Width) * std::size_t(image.Height) * std::size_t(c.channels),
            expected.size());
  EXPECT_EQ(std::vector<std::uint16_t>(buffer.Words(), buffer.Words() + expected.size()), expected);

  // The series checks see the same size without decoding.
  TImgRec described;
  ASSERT_TRUE(DescribeImage(path, described, true));
  EXPECT_EQ(described.Width, image.Width);
  EXPECT_EQ(described.DataOffset, -1);
}

// From the command line, in a series with a frame of the documented reader: the same result
// as the same samples stored plainly.
TEST_P(TiffLibrary, CombinesLikeTheSameSamplesStoredPlainly) {
  const LibraryCase& c = GetParam();
  const std::string file = c.file;
  if (file.rfind("lib_", 0) != 0) return;  // the older fixtures hold the same pictures
  const std::vector<std::uint16_t> samples = ExpectedOf(file);
  TImgRec image;
  ASSERT_TRUE(DescribeImage(TiffFixture(file), image, false));
  std::vector<Rgb16> pixels(std::size_t(image.Width) * std::size_t(image.Height));
  for (std::size_t p = 0; p < pixels.size(); ++p) {
    const std::size_t at = p * std::size_t(c.channels);
    // With step 0 a grey sample is repeated in red, green and blue; with step 1 the three
    // neighbours are taken. Pixel 4 uses sample 4 three times in a grey file, and samples 12, 13
    // and 14 in a colour file.
    const std::size_t step = c.channels == 3 ? 1 : 0;
    pixels[p] = Rgb16{samples[at], samples[at + step], samples[at + 2 * step]};
  }
  test::TempDir dir;
  // Two copies, so that the baseline is an average of two equal frames, just like the mixed and
  // library runs it is compared with.
  SaveImageToTIFF(pixels.data(), image.Width, image.Height, dir.File("plain.tif"));
  SaveImageToTIFF(pixels.data(), image.Width, image.Height, dir.File("plain2.tif"));
  // Average: a frame decoded wrongly shows in the result (a median would outvote it).
  auto average = [&](const std::string& out, const std::vector<std::string>& frames) {
    // Each run gets an output directory of its own, so a result left by an earlier run cannot be
    // read by mistake.
    std::vector<std::string> args{"average", "--quiet", "-o", dir.File(out)};
    args.insert(args.end(), frames.begin(), frames.end());
    std::string output;
    // EXPECT rather than ASSERT: gtest's fatal assertions return without a value, which a lambda
    // returning bytes does not allow.
    EXPECT_EQ(test::RunCli(args, &output), 0) << output;
    return test::ReadBytes(dir.File(out + "/AverageResult.tif"));
  };
  const auto plain = average("plain", {dir.File("plain.tif"), dir.File("plain2.tif")});
  // An empty baseline would make the comparisons below pass for runs that produced nothing either.
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(average("mixed", {TiffFixture(file), dir.File("plain.tif")}), plain);
  EXPECT_EQ(average("library", {TiffFixture(file), TiffFixture(file)}), plain);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TiffLibrary, ::testing::ValuesIn(kLibraryCases),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in these names, so
                           // the extension with its dot has to go.
                           std::string name = info.param.file;
                           name = name.substr(0, name.rfind('.'));
                           return name;
                         });

TEST(TiffLibraryRefusals, KindsNeitherReaderReadsNameTheFileAndTheReason) {
  struct Case {
    const char* file;
    const char* reason;  // after "File: <name>  "
  } cases[] = {
      {"lib_uint32_deflate.tif", "has unsupported data format (32 bit)."},
      {"lib_float64_deflate.tif", "has unsupported data format (64 bit)."},
      {"cmyk.tif", "has unsupported data type."},
      {"bilevel.tif", "has unsupported data format (1 bit)."},
  };
  for (const auto& c : cases) {
    // The last argument decides only whether the refusal is shown: ErrorText is the same both
    // times, but with false no message may appear.
    for (bool show : {true, false}) {
      ScopedMessageCapture capture;
      TImgRec image;
      PixelBuffer buffer;
      LoadAndTransformImage(TiffFixture(c.file), image, buffer, 16, true, show);
      const std::string text = std::string("File: ") + c.file + "  " + c.reason;
      EXPECT_FALSE(image.Loaded) << c.file;
      EXPECT_EQ(image.ErrorText, text);
      EXPECT_EQ(capture.Messages(),
                show ? std::vector<std::string>{text} : std::vector<std::string>{});
      EXPECT_FALSE(buffer.Allocated()) << c.file;
    }
  }
}

// A plain TEST, so it runs once, outside the table's instances. It holds the opposite of their
// DataOffset check: a positive offset here shows that the file was not passed on to the decoding
// path.
TEST(TiffLibrary, FilesTheDocumentedReaderAcceptsStayWithIt) {
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(TiffFixture("lib_three_pages_plain.tif"), image, buffer, 16, true, true);
  ASSERT_TRUE(image.Loaded);
  EXPECT_GT(image.DataOffset, 0) << "read in place, a strip at a time";
  EXPECT_TRUE(ReadsInPlace(image));
  EXPECT_EQ(image.Pages, 3);
  const auto expected = ExpectedOf("lib_three_pages_plain.tif");
  EXPECT_EQ(std::vector<std::uint16_t>(buffer.Words(), buffer.Words() + expected.size()), expected);

  // The record describes the last file alone: a PNG after it has no pages.
  LoadAndTransformImage(Fixture("image/fixtures/png/rgb8.png"), image, buffer, 16, true, true);
  ASSERT_TRUE(image.Loaded);
  EXPECT_EQ(image.Pages, 0);
}

// libtiff reports into the handle that is open: frames decoded at once on several threads keep
// their own reasons.
TEST(TiffLibrary, DamagedFramesOnSeveralThreadsKeepTheirOwnReasons) {
  test::TempDir dir;
  std::vector<std::uint8_t> bytes = test::ReadBytes(TiffFixture("lib_rgb16_deflate.tif"));
  std::vector<std::string> damaged;
  for (int k = 0; k < 8; ++k) {
    std::vector<std::uint8_t> copy = bytes;
    // Removes 40 to 47 bytes, a different number per file, so that each file fails with a text of
    // its own and a mixed-up reason can be noticed.
    copy.resize(copy.size() - 40 - std::size_t(k));  // the last strip cut short
    damaged.push_back(dir.File("cut" + std::to_string(k) + ".tif"));
    test::WriteBytes(damaged.back(), copy);
  }
  // Record and buffer are local to each call, so threads share no state through this helper. The
  // IoError is caught here because an exception leaving a std::thread ends the program; a load
  // that succeeds returns a text that no reason equals.
  auto reason = [](const std::string& path) {
    TImgRec image;
    PixelBuffer buffer;
    try {
      LoadAndTransformImage(path, image, buffer, 16, true, false);
    } catch (const IoError& error) {
      return std::string(error.what());
    }
    return std::string("loaded");
  };
  // One at a time first: each cut gives a reason of its own (the bytes it got).
  std::vector<std::string> alone;
  for (std::size_t k = 0; k < damaged.size(); ++k) {
    alone.push_back(reason(damaged[k]));
    const std::string prefix = "File cut" + std::to_string(k) + ".tif cannot be decoded: ";
    EXPECT_EQ(alone[k].rfind(prefix, 0), 0u) << alone[k];
    EXPECT_GT(alone[k].size(), prefix.size()) << "libtiff's reason follows";
    // Compares only what follows the file name: "File cut0.tif" has 13 characters. This holds
    // while the index has one digit, that is for up to ten files.
    for (std::size_t j = 0; j < k; ++j) EXPECT_NE(alone[j].substr(13), alone[k].substr(13));
  }
  // One slot per thread, sized before the threads start, so each writes its own string without a
  // lock. The main thread does the checks after the join.
  std::vector<std::string> mismatch(damaged.size());
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < damaged.size(); ++k) {
    // The index is captured by value because the loop changes it while the threads run. A thread
    // stops at its first mismatch and keeps that text for the report.
    threads.emplace_back([&, k] {
      for (int round = 0; round < 50 && mismatch[k].empty(); ++round) {
        const std::string told = reason(damaged[k]);
        if (told != alone[k]) mismatch[k] = told;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t k = 0; k < damaged.size(); ++k) EXPECT_EQ(mismatch[k], "") << alone[k];
}

}  // namespace
}  // namespace framestack
