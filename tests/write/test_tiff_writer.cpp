#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "core/write/TIFFWriter.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::TempDir;

TEST(TiffWriter, OnePixelFileIsTheTemplateByteForByte) {
  TempDir dir;
  Rgb16 pixel{0x1234, 0x5678, 0x9ABC};
  SaveImageToTIFF(&pixel, 1, 1, dir.File("one.tif"));
  auto bytes = test::ReadBytes(dir.File("one.tif"));
  ASSERT_EQ(bytes.size(), 198u);
  std::vector<std::uint8_t> expected{'I', 'I', 42, 0, 8, 0, 0, 0, 13, 0};
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                   std::uint32_t value) {
    test::PutU16LE(expected, tag);
    test::PutU16LE(expected, type);
    test::PutU32LE(expected, count);
    test::PutU32LE(expected, value);
  };
  entry(256, 4, 1, 1);
  entry(257, 4, 1, 1);
  entry(258, 3, 3, 170);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 2);
  entry(273, 4, 1, 192);
  entry(277, 3, 1, 3);
  entry(278, 4, 1, 1);
  entry(279, 4, 1, 6);
  entry(282, 5, 1, 176);
  entry(283, 5, 1, 184);
  entry(284, 3, 1, 1);
  entry(296, 3, 1, 1);
  test::PutU32LE(expected, 0);
  for (int i = 0; i < 3; ++i) test::PutU16LE(expected, 16);
  for (int i = 0; i < 4; ++i) test::PutU32LE(expected, 1);
  for (std::uint8_t b : {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A}) expected.push_back(b);
  EXPECT_EQ(bytes, expected);
}

TEST(TiffWriter, ReadsBackThroughTheLoader) {
  TempDir dir;
  const int w = 37, h = 11;
  std::vector<Rgb16> pixels(w * h);
  for (int i = 0; i < w * h; ++i) {
    pixels[i] = {std::uint16_t(i * 7), std::uint16_t(65535 - i), std::uint16_t(i * 131)};
  }
  // Over an existing, longer file.
  test::WriteBytes(dir.File("r.tif"), std::vector<std::uint8_t>(100000, 0xEE));
  SaveImageToTIFF(pixels.data(), w, h, dir.File("r.tif"));
  EXPECT_EQ(std::filesystem::file_size(dir.File("r.tif")), 192u + w * h * 6);
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(dir.File("r.tif"), image, buffer, 16, true, true);
  ASSERT_TRUE(image.Loaded);
  EXPECT_EQ(image.Width, w);
  EXPECT_EQ(image.Height, h);
  EXPECT_EQ(image.Channels, 3);
  EXPECT_EQ(image.FileDataType, "WORD");
  EXPECT_EQ(image.BytesPerPixel, 6);
  EXPECT_EQ(image.DataOffset, 192);
  EXPECT_FALSE(image.SwapBytes);
  EXPECT_EQ(0, std::memcmp(buffer.Words(), pixels.data(), pixels.size() * 6));
}

TEST(TiffWriter, FailureLeavesNoFileAndKeepsTheOlderOne) {
  TempDir dir;
  Rgb16 pixel{1, 2, 3};
  const std::string missing = dir.File("no/such/folder/r.tif");
  try {
    SaveImageToTIFF(&pixel, 1, 1, missing);
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Soubor " + missing + " nelze zapsat: ", 0), 0u)
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_THROW(SaveImageToTIFF(&pixel, 70000, 70000, dir.File("big.tif")), IoError);
  EXPECT_FALSE(std::filesystem::exists(dir.File("big.tif")));

  // A target that the finished file cannot be renamed over (a folder): the write fails at the
  // last step, and the temporary file beside the target is gone too.
  std::filesystem::create_directory(dir.Path() / "target.tif");
  EXPECT_THROW(SaveImageToTIFF(&pixel, 1, 1, dir.File("target.tif")), IoError);
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir.Path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"target.tif"});
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "target.tif"));
}

// Writes that fail part way (a file size limit stands in for a full disk): the header, or
// the pixels after it. The error names the file; the older result stays and nothing else is
// left.
TEST(TiffWriter, AWriteThatFailsPartWayKeepsTheOlderFile) {
  TempDir dir;
  std::vector<Rgb16> pixels(40 * 30, Rgb16{1, 2, 3});
  const std::string target = dir.File("r.tif");
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  for (rlim_t limit : {rlim_t(100), rlim_t(3000)}) {
    test::WriteBytes(target, {4, 5, 6});
    rlimit small = old;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
      SaveImageToTIFF(pixels.data(), 40, 30, target);
    } catch (const IoError& e) {
      message = e.what();
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(message.rfind("Soubor " + target + " nelze zapsat: ", 0), 0u)
        << limit << ": " << message;
    EXPECT_EQ(test::ReadBytes(target), (std::vector<std::uint8_t>{4, 5, 6})) << limit;
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
    EXPECT_EQ(entries, 1) << limit;
  }
  std::signal(SIGXFSZ, previous);
}

// The streamed file: rows written in any order, from several threads, give the same bytes
// as the whole image written at once; nothing appears under the target's name before Commit,
// and a file never committed leaves the older one as it was.
TEST(TiffResultFile, RowsInAnyOrderGiveTheSameFile) {
  TempDir dir;
  const int w = 13, h = 50;
  std::vector<Rgb16> pixels(w * h);
  for (int i = 0; i < w * h; ++i)
    pixels[i] = {std::uint16_t(i * 3), std::uint16_t(i ^ 0x5555), std::uint16_t(65535 - i)};
  SaveImageToTIFF(pixels.data(), w, h, dir.File("whole.tif"));
  test::WriteBytes(dir.File("r.tif"), {7, 7, 7});
  {
    TiffResultFile file(dir.File("r.tif"), w, h);
    std::vector<std::thread> writers;
    for (int part = 0; part < 5; ++part) {
      writers.emplace_back([&, part] {
        // Parts of 10 rows, each written last row group first.
        for (int r = 8; r >= 0; r -= 4) {
          const int first = part * 10 + r;
          const int rows = std::min(4, 10 - r);
          file.WriteRows(first, rows, pixels.data() + first * w);
        }
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(test::ReadBytes(dir.File("r.tif")), (std::vector<std::uint8_t>{7, 7, 7}));
    // Nothing that looks like a result while it is written: no new name, or only the hidden
    // pending file of a file system without unnamed files.
    for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
      const std::string name = e.path().filename().string();
      if (name == "whole.tif" || name == "r.tif") continue;
      EXPECT_EQ(name.rfind(".r.tif.part-", 0), 0u) << name;
    }
    EXPECT_THROW(file.WriteRows(h - 1, 2, pixels.data()), IoError);
    file.Commit();
  }
  EXPECT_EQ(test::ReadBytes(dir.File("r.tif")), test::ReadBytes(dir.File("whole.tif")));

  {
    TiffResultFile abandoned(dir.File("whole.tif"), w, h);
    abandoned.WriteRows(0, 10, pixels.data());
  }
  EXPECT_EQ(test::ReadBytes(dir.File("r.tif")), test::ReadBytes(dir.File("whole.tif")));
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 2);
}

// Runs command and returns what it printed on stderr; status receives its exit status.
std::string StderrOf(const std::string& command, int& status) {
  return test::OutputOf(command + " 2>&1 >/dev/null", status);
}

TEST(TiffWriter, OtherToolsReadTheFileWithoutWarnings) {
  TempDir dir;
  std::vector<Rgb16> pixels(64 * 48, Rgb16{1000, 20000, 65535});
  SaveImageToTIFF(pixels.data(), 64, 48, dir.File("r.tif"));
  int checked = 0;
  for (std::string tool : {"tiffinfo", "identify -verbose"}) {
    std::string program = tool.substr(0, tool.find(' '));
    if (std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0) continue;
    int status = 0;
    EXPECT_EQ(StderrOf(tool + " " + dir.File("r.tif"), status), "") << tool;
    EXPECT_EQ(status, 0) << tool;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "neither tiffinfo nor identify is installed";
}

}  // namespace
}  // namespace framestack
