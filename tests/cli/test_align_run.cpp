// The align command on the output plan: every output checked before a pixel is read, nothing
// of a refused or failed run left and the older files kept; the statuses of a missing or
// unreadable input; and the usage texts that name what was refused.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "align/StarField.h"
#include "cli/PreviewPng.h"
#include "core/write/TIFFWriter.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;
using test::RunCli;

constexpr int kW = 240, kH = 180;

std::string Contents(const fs::path& file) {
  const auto bytes = test::ReadBytes(file.string());
  return std::string(bytes.begin(), bytes.end());
}

// Every file under dir, relative and sorted (hidden ones too).
std::vector<std::string> FilesUnder(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    files.push_back(fs::relative(it->path(), dir).string());
  std::sort(files.begin(), files.end());
  return files;
}

// Three frames of one star field, and one of another field that cannot be aligned.
struct AlignSeries : ::testing::Test {
  test::TempDir dir;
  std::string a = dir.File("a.tif"), b = dir.File("b.tif"), c = dir.File("c.tif");
  std::string other = dir.File("other.tif");
  fs::path out = dir.Path() / "out";
  void SetUp() override {
    const auto sky = test::RandomSky(150, -80, -80, kW + 80, kH + 80, 5);
    const AffineMatrix truth[] = {{},
                                  test::Similarity(kW, kH, 30.0, 1.0, 5.0, -3.0, false),
                                  test::Similarity(kW, kH, -12.0, 1.0, -4.0, 6.0, false)};
    const std::string names[] = {a, b, c};
    for (int i = 0; i < 3; ++i)
      SaveImageToTIFF(test::ToRgb(test::RenderSky(sky, truth[i], kW, kH, 30.0, i + 1)).data(), kW,
                      kH, names[i]);
    const auto field = test::RandomSky(120, 0, 0, kW, kH, 77);
    SaveImageToTIFF(test::ToRgb(test::RenderSky(field, {}, kW, kH, 30.0, 9)).data(), kW, kH, other);
  }
  // An earlier run's frame and transforms, which a refused run must keep.
  void WriteOlderFiles() {
    fs::create_directories(out);
    test::WriteText((out / "a.tif").string(), "an older frame");
    test::WriteText(dir.File("t.json"), "older transforms");
  }
  void ExpectOlderFilesKept() {
    EXPECT_EQ(FilesUnder(out), std::vector<std::string>{"a.tif"});
    EXPECT_EQ(Contents(out / "a.tif"), "an older frame");
    EXPECT_EQ(Contents(dir.File("t.json")), "older transforms");
  }
};

TEST_F(AlignSeries, RefusedRunsKeepTheOlderFilesAndWriteNoTransforms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "align --quiet -o out --transforms t.json"
    const char* message;
  } cases[] = {
      {"nothing aligns but the reference", {a, other}, "Fewer than two frames could be aligned"},
      {"--strict with a frame of another field", {"--strict", a, b, other},
       "Not every frame could be aligned; nothing written (--strict)."},
      {"a misspelt input", {a, b, dir.File("bb.tif")}, "nebyl nalezen."},
  };
  for (const Case& k : cases) {
    WriteOlderFiles();
    std::vector<std::string> args = {"align", "--quiet", "-o", out.string(), "--transforms",
                                     dir.File("t.json")};
    args.insert(args.end(), k.args.begin(), k.args.end());
    std::string output;
    EXPECT_EQ(RunCli(args, &output), 1) << k.name << ": " << output;
    EXPECT_NE(output.find(k.message), std::string::npos) << k.name << ": " << output;
    ExpectOlderFilesKept();
  }
}

TEST_F(AlignSeries, TransformsPathIsCheckedBeforeAnyWork) {
  // An earlier run's frames, one of which a transforms path may point at.
  ASSERT_EQ(RunCli({"align", "--quiet", "-o", out.string(), a, b}), 0);
  const std::string olderB = Contents(out / "b.tif");
  fs::create_directories(dir.Path() / "a-folder");
  struct Case {
    const char* name;
    std::string transforms;
    std::string message;
  } cases[] = {
      {"an input", a, "Soubor transformaci by prepsal vstupni soubor " + a + "."},
      {"an aligned frame of this run", (out / "b.tif").string(),
       "Soubor transformaci by prepsal zarovnany snimek " + (out / "b.tif").string() + "."},
      {"a folder", dir.File("a-folder"),
       "Soubor " + dir.File("a-folder") + " nelze zapsat: Is a directory"},
      {"a missing folder", dir.File("nowhere/t.json"),
       "Soubor " + dir.File("nowhere/t.json") + " nelze zapsat: No such file or directory"},
  };
  const std::string inputA = Contents(a);
  for (const Case& k : cases) {
    std::string output;
    EXPECT_EQ(RunCli({"align", "--quiet", "-o", out.string(), "--transforms", k.transforms, a, b},
                     &output),
              1)
        << k.name << ": " << output;
    EXPECT_EQ(output, k.message + "\n") << k.name;
    EXPECT_EQ(Contents(a), inputA) << k.name;
    EXPECT_EQ(Contents(out / "b.tif"), olderB) << k.name;
    EXPECT_EQ(FilesUnder(out), (std::vector<std::string>{"a.tif", "b.tif"})) << k.name;
    EXPECT_FALSE(fs::exists(dir.Path() / "nowhere")) << k.name;
  }
  // A new output folder made for a refused run goes again.
  std::string output;
  EXPECT_EQ(RunCli({"align", "--quiet", "-o", dir.File("fresh"), "--transforms", a, a, b}, &output),
            1)
      << output;
  EXPECT_FALSE(fs::exists(dir.Path() / "fresh"));
}

TEST_F(AlignSeries, OutputOverAnInputIsRefusedInItsOwnWords) {
  std::string output;
  EXPECT_EQ(RunCli({"align", "--quiet", "-o", dir.Path().string(), a, b}, &output), 1);
  EXPECT_EQ(output, "The aligned frame " + (dir.Path() / "a.tif").string() +
                        " would overwrite the input " + a + ".\n");
}

// A PNG whose header is sound and whose pixel data is not: it passes the checks before the
// run (they read headers) and fails when the run decodes it, as a frame damaged during the
// run would.
void WriteDamagedPng(const std::string& path) {
  std::vector<std::uint8_t> rgb(std::size_t(kW) * kH * 3);
  for (std::size_t k = 0; k < rgb.size(); ++k) rgb[k] = std::uint8_t((k * 13) % 251);
  ASSERT_TRUE(cli::WritePreviewPng(path, rgb, kW, kH));
  std::vector<std::uint8_t> bytes = test::ReadBytes(path);
  // The IDAT chunk follows the 8-byte signature and the 25-byte IHDR chunk; its data begins 8
  // bytes further. Scramble its deflate stream past the zlib header and fix the chunk's CRC,
  // so that only the decoder can tell.
  const std::size_t idat = 8 + 25;
  ASSERT_EQ(std::string(bytes.begin() + idat + 4, bytes.begin() + idat + 8), "IDAT");
  const std::uint32_t length = std::uint32_t(bytes[idat]) << 24 | std::uint32_t(bytes[idat + 1]) << 16 |
                               std::uint32_t(bytes[idat + 2]) << 8 | bytes[idat + 3];
  ASSERT_GT(length, 80u);
  for (std::size_t k = idat + 8 + 4; k < idat + 8 + 64; ++k) bytes[k] ^= 0x55;
  const std::uint32_t crc =
      std::uint32_t(crc32(0, bytes.data() + idat + 4, uInt(length + 4)));
  const std::size_t at = idat + 8 + length;
  bytes[at] = std::uint8_t(crc >> 24);
  bytes[at + 1] = std::uint8_t(crc >> 16);
  bytes[at + 2] = std::uint8_t(crc >> 8);
  bytes[at + 3] = std::uint8_t(crc);
  test::WriteBytes(path, bytes);
}

TEST_F(AlignSeries, AFrameThatCannotBeDecodedFailsTheRunUnlessAskedToGoOn) {
  const std::string bad = dir.File("bad.png");
  WriteDamagedPng(bad);
  // The damaged frame is a different picture: phase correlation takes any frame of the size.
  std::vector<std::uint8_t> rgb(std::size_t(kW) * kH * 3);
  for (std::size_t k = 0; k < rgb.size(); ++k) rgb[k] = std::uint8_t((k * 13) % 251);
  const std::string p1 = dir.File("p1.png"), p2 = dir.File("p2.png");
  ASSERT_TRUE(cli::WritePreviewPng(p1, rgb, kW, kH));
  ASSERT_TRUE(cli::WritePreviewPng(p2, rgb, kW, kH));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* result;  // under out when the run is done; empty: nothing written
  } cases[] = {
      {"align", {"align", "--align", "phase"}, ""},
      {"aligning average", {"average", "--align", "phase"}, ""},
      {"align --skip-bad-frames", {"align", "--align", "phase", "--skip-bad-frames"}, "p1.png.tif"},
      {"aligning average --skip-bad-frames",
       {"average", "--align", "phase", "--skip-bad-frames", "--linear", dir.File("lin.fits")},
       "AverageResult.tif"},
  };
  for (const Case& k : cases) {
    fs::remove_all(out);
    std::vector<std::string> args = k.args;
    for (const std::string& more : {std::string("--quiet"), std::string("-o"), out.string(), p1,
                                    bad, p2})
      args.push_back(more);
    std::string output;
    const int status = RunCli(args, &output);
    EXPECT_NE(output.find(bad + ": not aligned: File bad.png cannot be decoded"),
              std::string::npos)
        << k.name << ": " << output;
    if (*k.result == '\0') {
      EXPECT_EQ(status, 1) << k.name << ": " << output;
      EXPECT_NE(output.find("Snimek " + bad + " se od kontroly serie zmenil."), std::string::npos)
          << k.name << ": " << output;
      EXPECT_FALSE(fs::exists(out)) << k.name;
    } else {
      EXPECT_EQ(status, 0) << k.name << ": " << output;
      EXPECT_NE(output.find("1 of 3 frames could not be read and were skipped."),
                std::string::npos)
          << k.name << ": " << output;
      EXPECT_TRUE(fs::exists(out / k.result)) << k.name;
    }
  }
  // The linear result counts the two frames it holds, not the three asked for, and names the
  // one it skipped only after saying it was left out.
  const std::string header = Contents(dir.File("lin.fits")).substr(0, 2880 * 3);
  EXPECT_NE(header.find("NCOMBINE=                    2"), std::string::npos);
  const std::size_t leftOut = header.find("Frames left out");
  ASSERT_NE(leftOut, std::string::npos);
  EXPECT_GT(header.find("bad.png"), leftOut);
}

// Usage texts that name what was refused: the valid range of --reference, the gamma as given.
TEST_F(AlignSeries, UsageErrorsNameTheRefusedValue) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"align", "--reference", "0", a, b, c},
       "--reference: 0 is not a frame of the list; give 1 to 3"},
      {{"median", "--align", "stars", "--reference", "0", a, b, c},
       "--reference: 0 is not a frame of the list; give 1 to 3"},
      {{"average", "--gamma", "1e-10", a, b},
       "--gamma: '1e-10' is refused: write the gamma as a decimal number greater than 0"},
      // The texts the command line had stay as they were.
      {{"average", "--gamma", "0", a, b}, "--gamma: expected a number greater than 0, not '0'"},
      {{"align", "--reference", "4", a, b, c}, "--reference 4: the list has only 3 frames"},
      {{"average", "--rejection-map", "r.fits", a, b},
       "--rejection-map: only sigma-clipping and sigma-median-clipping reject samples, not "
       "average"},
  };
  for (const Case& k : cases) {
    std::string output;
    EXPECT_EQ(RunCli(k.args, &output), 2) << output;
    EXPECT_NE(output.find(k.message), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace framestack
