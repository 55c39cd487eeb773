/*
 * Runs the align, measure, average and median commands through RunCli on small synthetic star
 * frames in a temporary folder, then checks the exit status, the printed text and the files left
 * behind. WriteSeries draws the usual input and returns the true matrices, against which the
 * matrices in the transforms JSON are measured. Resampled pixels are not compared with stored
 * images but between runs, such as grey against RGB or FITS against TIFF. Several refusal cases
 * also require that no output folder exists, so a command has to decide before it writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "StarField.h"
#include "core/io/IOGraphics.h"
#include "core/write/TIFFWriter.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;
using test::RunCli;

// Width and height differ so that swapped axes show up in the size checks.
constexpr int kW = 320, kH = 240;

// Three frames of one field (the reference, a rotated and a mirrored one) and one of
// another field. Returns the true matrices of the first three.
std::vector<AffineMatrix> WriteSeries(const test::TempDir& dir) {
  // The sky reaches 120 px past the frame on every side, so a turned or shifted view still finds
  // stars near its edges.
  const auto sky = test::RandomSky(200, -120, -120, kW + 120, kH + 120, 3);
  // The first matrix is the default one, the identity of the reference; tests index this list by
  // the frames' order on the command line.
  std::vector<AffineMatrix> truth = {{},
                                     test::Similarity(kW, kH, 200.0, 1.0, 9.0, -5.0, false),
                                     test::Similarity(kW, kH, 15.0, 1.0, -6.0, 4.0, true)};
  // The double extension checks that output names lose no more than their last part: c.png.tif
  // becomes c.png.fits, not c.fits.
  const char* names[] = {"a.tif", "b.tif", "c.png.tif"};
  for (int i = 0; i < 3; ++i)
    SaveImageToTIFF(test::ToRgb(test::RenderSky(sky, truth[i], kW, kH, 30.0, i + 1)).data(), kW, kH,
                    dir.File(names[i]));
  // A separate sky that shares no stars with the first, so a correct match to the reference does
  // not exist. It has no entry in the returned list.
  const auto other = test::RandomSky(150, 0, 0, kW, kH, 77);
  SaveImageToTIFF(test::ToRgb(test::RenderSky(other, {}, kW, kH, 30.0, 9)).data(), kW, kH,
                  dir.File("other.tif"));
  return truth;
}

TEST(AlignCommand, WritesAlignedFramesAndTheirTransforms) {
  test::TempDir dir;
  const auto truth = WriteSeries(dir);
  std::string output;
  // Status 0 is expected although other.tif cannot be aligned: without --strict a frame may be
  // left out as long as two or more remain. The per-frame lines checked below come from --verbose
  // and have to appear even beside --quiet.
  ASSERT_EQ(RunCli({"align", "--quiet", "--verbose", "-o", dir.File("out"), "--transforms",
                    dir.File("t.json"), dir.File("a.tif"), dir.File("b.tif"), dir.File("c.png.tif"),
                    dir.File("other.tif")},
                   &output),
            0)
      << output;
  EXPECT_NE(output.find("other.tif: not aligned: the matched stars could be a chance alignment"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("b.tif: aligned"), std::string::npos) << output;

  nlohmann::json list = nlohmann::json::parse(std::ifstream(dir.File("t.json")));
  // Four entries for four inputs: a frame left out keeps its place in the list, so the indexes
  // still follow the command line.
  ASSERT_EQ(list.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const auto& entry = list[i];
    EXPECT_TRUE(entry["aligned"].get<bool>());
    EXPECT_GT(entry["stars"].get<int>(), 35);
    EXPECT_GT(entry["matched"].get<int>(), 25);
    EXPECT_LT(entry["rms"].get<double>(), 0.1);
    // The JSON holds two rows of three, [[A, B, Tx], [C, D, Ty]], with the shift in the last
    // column.
    AffineMatrix m;
    m.A = entry["matrix"][0][0];
    m.B = entry["matrix"][0][1];
    m.Tx = entry["matrix"][0][2];
    m.C = entry["matrix"][1][0];
    m.D = entry["matrix"][1][1];
    m.Ty = entry["matrix"][1][2];
    // The matrix is fitted to stars measured in noisy frames, so it is held to a small error
    // against the truth instead of being compared number by number.
    EXPECT_LT(test::GridError(m, truth[i], kW, kH), 0.03) << i;
  }
  EXPECT_EQ(list[0]["frame"], dir.File("a.tif"));
  // The reference gets the exact identity, not a fit of itself. The JSON library compares by value
  // here, so 1 and 1.0 count as equal.
  EXPECT_EQ(list[0]["matrix"], nlohmann::json::parse("[[1,0,0],[0,1,0]]"));
  EXPECT_FALSE(list[3]["aligned"].get<bool>());
  EXPECT_FALSE(list[3]["reason"].get<std::string>().empty());

  // The reference is copied sample for sample; the frame left out is not written.
  EXPECT_EQ(test::ReadBytes(dir.File("out/a.tif")), test::ReadBytes(dir.File("a.tif")));
  EXPECT_TRUE(fs::exists(dir.Path() / "out" / "b.tif"));
  EXPECT_TRUE(fs::exists(dir.Path() / "out" / "c.png.tif"));
  EXPECT_FALSE(fs::exists(dir.Path() / "out" / "other.tif"));
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(dir.File("out/b.tif"), image, buffer, 16, true, false);
  EXPECT_TRUE(image.Loaded);
  EXPECT_EQ(image.Width, kW);
  EXPECT_EQ(image.Height, kH);
}

// A grey series stays grey: every aligned frame is a one-channel 16-bit TIFF (or a 2-axis
// FITS) holding what the same frames made RGB give in each channel.
TEST(AlignCommand, GreyFramesAreWrittenAsOneChannel) {
  // Each frame is stored twice, once as RGB and once as its middle channel alone, and both sets
  // are aligned separately. The samples can agree exactly only if the grey run arrives at the same
  // resampling as the RGB run.
  test::TempDir dir;
  WriteSeries(dir);
  std::vector<std::string> grey, rgb;
  for (const char* name : {"a.tif", "b.tif", "c.png.tif"}) {
    TImgRec image;
    PixelBuffer buffer;
    LoadAndTransformImage(dir.File(name), image, buffer, 16, true, false);
    ASSERT_TRUE(image.Loaded);
    std::vector<std::uint16_t> g(std::size_t(kW) * kH);
    // Samples are interleaved, so pixel k has its middle channel at 3 * k + 1; the comparison at
    // the end reads the same channel from the RGB result.
    for (std::size_t k = 0; k < g.size(); ++k) g[k] = buffer.Words()[3 * k + 1];
    grey.push_back(dir.File(std::string("grey_") + name));
    SaveGreyImageToTIFF(g.data(), kW, kH, grey.back());
    rgb.push_back(dir.File(name));
  }
  auto run = [&](const std::vector<std::string>& frames, const std::string& out,
                 const std::string& format) {
    std::vector<std::string> args = {"align", "--quiet", "--format", format, "-o", dir.File(out)};
    args.insert(args.end(), frames.begin(), frames.end());
    std::string output;
    EXPECT_EQ(RunCli(args, &output), 0) << output;
  };
  run(grey, "g", "tiff");
  run(grey, "gf", "fits");
  run(rgb, "c", "tiff");
  // The first frame is the reference and is not resampled, so comparing the other two is what
  // exercises the interpolation.
  for (const char* name : {"b.tif", "c.png.tif"}) {
    auto load = [](const std::string& path) {
      std::pair<TImgRec, PixelBuffer> frame;
      LoadAndTransformImage(path, frame.first, frame.second, 16, true, false);
      return frame;
    };
    const auto one = load(dir.File(std::string("g/grey_") + name));
    // The FITS name is the input's with its last extension replaced: grey_c.png.tif gives
    // grey_c.png.fits.
    const auto fits =
        load(dir.File(std::string("gf/grey_") + fs::path(name).stem().string() + ".fits"));
    const auto three = load(dir.File(std::string("c/") + name));
    // Stops here if a file did not load, since the loops below index straight into the sample
    // buffers.
    ASSERT_TRUE(one.first.Loaded && three.first.Loaded && fits.first.Loaded) << name;
    EXPECT_EQ(one.first.Channels, 1) << name;
    EXPECT_EQ(fits.first.Channels, 1) << name;
    // Two bytes a sample for 320 x 240 pixels is 153600, and 192 more makes 153792. Three channels
    // would need 460800 for the samples alone, so the size shows that one channel was really
    // written.
    EXPECT_EQ(fs::file_size(dir.File(std::string("g/grey_") + name)),
              192u + 2u * std::uintmax_t(kW) * kH);
    for (std::size_t k = 0; k < std::size_t(kW) * kH; ++k) {
      // ASSERT ends the test at the first differing sample; EXPECT could report up to 76800 of
      // them.
      ASSERT_EQ(one.second.Words()[k], three.second.Words()[3 * k + 1]) << name << " " << k;
      ASSERT_EQ(fits.second.Words()[k], one.second.Words()[k]) << name << " " << k;
    }
  }
}

// measure prints each frame's figures, as text or one JSON object a line, and fails for a
// frame it cannot load after measuring the others.
TEST(MeasureCommand, PrintsTheFiguresOfEveryFrame) {
  test::TempDir dir;
  WriteSeries(dir);
  std::string output;
  // The missing file stands between two good ones, so the figures for b.tif prove that measuring
  // went on after the failure, while the status still turns to 1.
  EXPECT_EQ(
      RunCli({"measure", dir.File("a.tif"), dir.File("missing.tif"), dir.File("b.tif")}, &output),
      1)
      << output;
  EXPECT_NE(output.find(dir.File("a.tif") + ": "), std::string::npos) << output;
  EXPECT_NE(output.find(" stars, FWHM "), std::string::npos) << output;
  EXPECT_NE(output.find(dir.File("missing.tif") + ": file not found"), std::string::npos) << output;
  EXPECT_NE(output.find(dir.File("b.tif") + ": "), std::string::npos) << output;

  ASSERT_EQ(RunCli({"measure", "--json", dir.File("a.tif")}, &output), 0) << output;
  // Text ahead of the first brace is skipped. The parser accepts nothing but white space after the
  // object, so a second object or a trailing message would fail the test.
  const auto j = nlohmann::json::parse(output.substr(output.find('{')));
  EXPECT_EQ(j["frame"], dir.File("a.tif"));
  EXPECT_GT(j["stars"].get<int>(), 35);
  // The field's stars have sigmas of 1 to 1.6 px: FWHM 2.4 to 3.8 px.
  EXPECT_GT(j["fwhm"].get<double>(), 2.3);
  // FWHM is about 2.355 times sigma: 1 px gives 2.36 and 1.6 px gives 3.77, so the bounds 2.3 and
  // 3.9 leave a little room on both sides.
  EXPECT_LT(j["fwhm"].get<double>(), 3.9);
  EXPECT_GT(j["roundness"].get<double>(), 0.85);
  EXPECT_NEAR(j["background"].get<double>(), 1000.0, 5.0);
  // The expected 30 is the noise WriteSeries hands to RenderSky.
  EXPECT_NEAR(j["noise"].get<double>(), 30.0, 5.0);
}

TEST(AlignCommand, RefusalsAndUsage) {
  // Status 1 stands for a run refused after looking at its input, status 2 for arguments that make
  // no sense. Frame numbers count from 1, so --reference 3 lies just past a list of two. In the
  // case where nothing aligns, the reference itself is the one frame left, which is short of the
  // two required.
  test::TempDir dir;
  WriteSeries(dir);
  const std::string a = dir.File("a.tif"), b = dir.File("b.tif"), other = dir.File("other.tif");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {"strict with a frame left out",
       {"align", "--strict", "-o", dir.File("s"), a, b, other},
       1,
       "nothing written"},
      {"over the inputs", {"align", "-o", dir.Path().string(), a, b}, 1, "would overwrite"},
      {"one frame", {"align", "-o", dir.File("s"), a}, 1, "Oznacte prosim alespon dva soubory."},
      {"nothing aligns", {"align", "-o", dir.File("s"), a, other}, 1, "Fewer than two"},
      {"unknown method", {"align", "--align", "wobble", "-o", dir.File("s"), a, b}, 2, ""},
      {"reference beyond the list",
       {"align", "--reference", "3", "-o", dir.File("s"), a, b},
       2,
       ""},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(RunCli(c.args, &output), c.status) << c.name << ": " << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << c.name << ": " << output;
    // The cases share the folder name s, so one that created it would make the later ones fail
    // too. The case writing over its inputs names the input folder itself as output.
    EXPECT_FALSE(fs::exists(dir.Path() / "s")) << c.name;
  }
  // The inputs were left alone.
  EXPECT_TRUE(fs::exists(a));
}

// Phase correlation refuses what has no shift to find, with the reason, and writes nothing:
// two frames of pure noise (once "aligned" by 22.1, -19.9 px), and frames of other shapes
// (a 1 x 10000 and a 10000 x 1 frame once took 1.5 GB for a 10000 x 10000 grid).
TEST(AlignCommand, PhaseRefusesNoiseAndFramesOfAnotherSize) {
  // The noise frames have different seeds and so share no content, which leaves no true shift to
  // report. The other two cases differ in size, once extremely and once by a single column, 200
  // against 201.
  test::TempDir dir;
  auto noise = [&](const std::string& name, int w, int h, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<float> plane(std::size_t(w) * h);
    // Rounded and clamped so that each value is a whole 16-bit sample. With a mean of 9000 and a
    // spread of 400, the lower limit is 22.5 deviations away, so clamping hardly ever changes the
    // noise.
    for (float& v : plane) v = float(std::clamp(std::round(9000.0 + 400.0 * g(rng)), 0.0, 65535.0));
    SaveImageToTIFF(test::ToRgb(plane).data(), w, h, dir.File(name));
    return dir.File(name);
  };
  // The frames are written while this table is being built, because noise returns the path of the
  // file it has just saved.
  const struct {
    const char* name;
    std::vector<std::string> frames;
    const char* reason;
  } cases[] = {
      {"pure noise",
       {noise("n1.tif", 200, 150, 1), noise("n2.tif", 200, 150, 2)},
       "not aligned: no significant correlation peak"},
      {"a column and a row",
       {noise("tall.tif", 1, 10000, 3), noise("wide.tif", 10000, 1, 4)},
       "not aligned: phase correlation needs the reference frame's size (1 x 10000, this frame "
       "10000 x 1)"},
      {"another size",
       {noise("n3.tif", 200, 150, 5), noise("n4.tif", 201, 150, 6)},
       "reference frame's size (200 x 150"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"align", "--quiet", "--align", "phase", "-o", dir.File("s")};
    args.insert(args.end(), c.frames.begin(), c.frames.end());
    std::string output;
    EXPECT_EQ(RunCli(args, &output), 1) << c.name << ": " << output;
    EXPECT_NE(output.find(c.reason), std::string::npos) << c.name << ": " << output;
    // With the second frame refused the reference stands alone, so the reason for the frame is
    // followed by the refusal of the whole run.
    EXPECT_NE(output.find("Fewer than two frames could be aligned"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(dir.Path() / "s")) << c.name;
  }
}

// Making the second frame the reference must not reorder anything: the JSON still lists a first
// and b second, so the identity is expected at index 1.
TEST(AlignCommand, ReferenceAndInterpolationOptions) {
  test::TempDir dir;
  const auto truth = WriteSeries(dir);
  std::string output;
  ASSERT_EQ(RunCli({"align", "--quiet", "--reference", "2", "--interpolation", "nearest", "-o",
                    dir.File("out"), "--transforms", dir.File("t.json"), dir.File("a.tif"),
                    dir.File("b.tif")},
                   &output),
            0)
      << output;
  nlohmann::json list = nlohmann::json::parse(std::ifstream(dir.File("t.json")));
  EXPECT_EQ(list[1]["matrix"], nlohmann::json::parse("[[1,0,0],[0,1,0]]"));
  // Frame a seen from frame b: the inverse of b's matrix.
  AffineMatrix m;
  m.A = list[0]["matrix"][0][0];
  m.B = list[0]["matrix"][0][1];
  m.Tx = list[0]["matrix"][0][2];
  m.C = list[0]["matrix"][1][0];
  m.D = list[0]["matrix"][1][1];
  m.Ty = list[0]["matrix"][1][2];
  EXPECT_LT(test::GridError(m, truth[1].Inverse(), kW, kH), 0.03);
  // The chosen reference is copied byte for byte, whatever interpolation was asked for.
  EXPECT_EQ(test::ReadBytes(dir.File("out/b.tif")), test::ReadBytes(dir.File("b.tif")));
}

// Aligns the same pair twice, into separate folders, and compares the files after loading, so the
// test is about sample values and not about how either format stores them.
TEST(AlignCommand, FitsFramesHoldTheSamplesOfTheTiffFrames) {
  test::TempDir dir;
  WriteSeries(dir);
  const std::string a = dir.File("a.tif"), b = dir.File("b.tif");
  std::string output;
  ASSERT_EQ(RunCli({"align", "--quiet", "-o", dir.File("t"), a, b}, &output), 0) << output;
  ASSERT_EQ(RunCli({"align", "--quiet", "--format", "fits", "-o", dir.File("f"), a, b}, &output), 0)
      << output;
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    auto load = [](const std::string& path) {
      TImgRec image;
      PixelBuffer buffer;
      LoadAndTransformImage(path, image, buffer, 16, true, false);
      // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and this
      // lambda returns the samples.
      EXPECT_TRUE(image.Loaded) << path;
      EXPECT_EQ(image.Width, kW);
      EXPECT_EQ(image.Height, kH);
      return FrameToRgb16(image, buffer);
    };
    const auto fits = load(dir.File(std::string("f/") + name + ".fits"));
    const auto tiff = load(dir.File(std::string("t/") + name + ".tif"));
    EXPECT_TRUE(fits == tiff);
  }
}

// Each case has an output folder of its own, so the successful one cannot hide files written by a
// refused one. Here a reference beyond the list gives status 1, where the align command gives 2
// for the same mistake.
TEST(CombineCommand, AlignOptions) {
  test::TempDir dir;
  WriteSeries(dir);
  const std::string a = dir.File("a.tif"), b = dir.File("b.tif"), c = dir.File("c.png.tif"),
                    other = dir.File("other.tif");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<const char*> messages;
    std::string result;  // the result file, empty when none is to be written
  } cases[] = {
      {"aligned, verbose",
       {"average", "--quiet", "--align", "stars", "--verbose", "--transforms",
        dir.File("r1/t.json"), "-o", dir.File("r1"), a, b, c, other},
       0,
       {"b.tif: aligned", "other.tif: not aligned: ", "left out"},
       dir.File("r1/AverageResult.tif")},
      {"strict",
       {"median", "--quiet", "--align", "stars", "--strict", "-o", dir.File("r2"), a, b, other},
       1,
       {"Not every frame could be aligned"},
       ""},
      {"reference beyond the list",
       {"median", "--quiet", "--align", "stars", "--reference", "5", "-o", dir.File("r3"), a, b},
       1,
       {"The reference frame 5 is not in the list"},
       ""},
      {"unknown method", {"median", "--align", "wobble", "-o", dir.File("r4"), a, b}, 2, {}, ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::string output;
    EXPECT_EQ(RunCli(t.args, &output), t.status) << output;
    for (const char* m : t.messages) EXPECT_NE(output.find(m), std::string::npos) << output;
    if (!t.result.empty()) {
      EXPECT_TRUE(fs::exists(t.result));
    }
  }
  for (const char* folder : {"r2", "r3", "r4"})
    EXPECT_FALSE(fs::exists(dir.Path() / folder)) << folder;
  {}
  // The first case put its transforms inside its output folder, so this also shows that the folder
  // was ready for them. The frame left out of the average is still listed, as entry 3.
  nlohmann::json list = nlohmann::json::parse(std::ifstream(dir.File("r1/t.json")));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_FALSE(list[3]["aligned"].get<bool>());
}

// A combine aligned on stars maps frames of any size onto the reference grid; unaligned, or
// aligned by phase, a frame of another size is refused as before.
TEST(CombineCommand, AlignsFramesOfAnotherSize) {
  test::TempDir dir;
  const auto sky = test::RandomSky(200, -120, -120, kW + 120, kH + 120, 3);
  // The third frame is 260 x 280, narrower and taller than the 320 x 240 reference, so neither
  // cropping nor padding alone would fit it.
  const AffineMatrix shifted = test::Similarity(kW - 60, kH + 40, 10.0, 1.0, 7.0, -3.0, false);
  SaveImageToTIFF(test::ToRgb(test::RenderSky(sky, {}, kW, kH, 30.0, 1)).data(), kW, kH,
                  dir.File("a.tif"));
  SaveImageToTIFF(test::ToRgb(test::RenderSky(sky, {}, kW, kH, 30.0, 2)).data(), kW, kH,
                  dir.File("b.tif"));
  SaveImageToTIFF(test::ToRgb(test::RenderSky(sky, shifted, kW - 60, kH + 40, 30.0, 3)).data(),
                  kW - 60, kH + 40, dir.File("c.tif"));
  const std::string a = dir.File("a.tif"), b = dir.File("b.tif"), c = dir.File("c.tif");
  std::string output;
  ASSERT_EQ(RunCli({"average", "--quiet", "--align", "stars", "--transforms", dir.File("t.json"),
                    "-o", dir.File("r1"), a, b, c},
                   &output),
            0)
      << output;
  EXPECT_TRUE(fs::exists(dir.File("r1/AverageResult.tif")));
  nlohmann::json list = nlohmann::json::parse(std::ifstream(dir.File("t.json")));
  ASSERT_EQ(list.size(), 3u);
  ASSERT_TRUE(list[2]["aligned"].get<bool>()) << list.dump();
  AffineMatrix m;
  m.A = list[2]["matrix"][0][0];
  m.B = list[2]["matrix"][0][1];
  m.Tx = list[2]["matrix"][0][2];
  m.C = list[2]["matrix"][1][0];
  m.D = list[2]["matrix"][1][1];
  m.Ty = list[2]["matrix"][1][2];
  // The error is measured over the reference's size, since that is the grid the combine fills.
  EXPECT_LT(test::GridError(m, shifted, kW, kH), 0.05);
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(dir.File("r1/AverageResult.tif"), image, buffer, 16, true, true);
  // The result takes the reference's size, not that of the odd frame or an area covering both.
  EXPECT_EQ(image.Width, kW);
  EXPECT_EQ(image.Height, kH);
  for (const char* method : {"", "phase"}) {
    std::vector<std::string> args = {"average", "--quiet", "-o", dir.File("r2")};
    // The option is passed only when a method is named, so the first round runs a plain combine
    // without alignment.
    if (*method) args.insert(args.end(), {"--align", method});
    args.insert(args.end(), {a, b, c});
    EXPECT_EQ(RunCli(args, &output), 1) << output;
    EXPECT_NE(output.find("ma jiny rozmer"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace framestack
