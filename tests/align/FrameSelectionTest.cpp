// Choosing frames by their quality figures: the expressions, what each term keeps, and a
// whole run that stacks the sharpest frames of a series and names the one left out.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "StarField.h"
#include "core/align/FrameSelection.h"
#include "core/write/TIFFWriter.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

TEST(FrameSelection, ParsesTermsAndSaysWhatIsWrongAndWhere) {
  struct Case {
    const char* text;
    int terms;              // -1: refused
    const char* expected;   // the first term's text, or a piece of the error
  };
  const Case cases[] = {
      {"fwhm<3.2", 1, "fwhm<3.2"},
      {" FWHM <= 3 ", 1, "FWHM <= 3"},
      {"stars>50,roundness>=0.8", 2, "stars>50"},
      {"best:80%fwhm", 1, "best:80%fwhm"},
      {"best: 80 % fwhm, noise<12.5", 2, "best: 80 % fwhm"},
      {"best:20stars", 1, "best:20stars"},
      {"background<1200,noise<15,fwhm>1", 3, "background<1200"},
      {"", -1, "an empty term at character 1"},
      {"fwhm<3,", -1, "an empty term at character 8"},
      {"fwhm<3,,stars>2", -1, "an empty term at character 8"},
      {"fwhn<3", -1, "'fwhn' at character 1 of 'fwhn<3' is not a figure"},
      {"stars>5,sky<3", -1, "'sky' at character 9"},
      {"fwhm=3", -1, "fwhm at character 5 of 'fwhm=3' wants <, <=, > or >="},
      {"fwhm<", -1, "a number is wanted at character 6"},
      {"fwhm<abc", -1, "a number is wanted at character 6"},
      {"fwhm<inf", -1, "a number is wanted at character 6"},
      {"fwhm<3 stars>5", -1, "'stars>5' at character 8 of 'fwhm<3 stars>5' was not expected"},
      {"best:0%fwhm", -1, "'0%' at character 6"},
      {"best:120%fwhm", -1, "'120%' at character 6"},
      {"best:2.5fwhm", -1, "'2.5' at character 6"},
      {"best:80%", -1, "best: at character 1 of 'best:80%' takes a share or a count"},
      {"best:fwhm", -1, "best: at character 1"},
      {"best:80%sharp", -1, "'sharp' at character 9"},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<FrameSelection> s = ParseSelection(c.text, error);
    if (c.terms < 0) {
      EXPECT_FALSE(s) << c.text;
      EXPECT_NE(error.find(c.expected), std::string::npos) << c.text << ": " << error;
    } else {
      ASSERT_TRUE(s) << c.text << ": " << error;
      EXPECT_EQ(int(s->Terms.size()), c.terms) << c.text;
      EXPECT_EQ(s->Terms[0].Text, c.expected) << c.text;
    }
  }
  std::string error;
  const auto s = ParseSelection("best:80%fwhm,stars>=50", error);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Terms[0].Test, SelectionTerm::Kind::Best);
  EXPECT_TRUE(s->Terms[0].Percent);
  EXPECT_EQ(s->Terms[0].Value, 80.0);
  EXPECT_EQ(s->Terms[0].Figure, QualityFigure::Fwhm);
  EXPECT_EQ(s->Terms[1].Test, SelectionTerm::Kind::AtLeast);
  EXPECT_EQ(s->Terms[1].Figure, QualityFigure::Stars);
}

FrameQuality Q(int stars, double fwhm, double roundness, double background, double noise) {
  FrameQuality q;
  q.Stars = stars;
  q.Measured = fwhm > 0 ? std::min(stars, 100) : 0;
  q.Fwhm = fwhm;
  q.Roundness = roundness;
  q.Background = background;
  q.Noise = noise;
  return q;
}

TEST(FrameSelection, EveryFigureKeepsTheFramesThatPass) {
  // Ten frames; frame 7 has no fitted star, frame 9 could not be measured.
  std::vector<std::optional<FrameQuality>> series = {
      Q(120, 2.9, 0.95, 1000, 10), Q(80, 3.1, 0.90, 1100, 11), Q(60, 3.4, 0.70, 1500, 14),
      Q(150, 2.7, 0.97, 900, 9),   Q(40, 4.5, 0.60, 2500, 20), Q(110, 3.0, 0.92, 1050, 10),
      Q(90, 3.2, 0.88, 1200, 12),  Q(0, 0.0, 0.0, 3000, 25),   Q(100, 3.2, 0.85, 1000, 10),
      std::nullopt};
  struct Case {
    const char* text;
    const char* kept;  // one character a frame: 1 kept
  };
  const Case cases[] = {
      {"fwhm<3.2", "1101010000"},
      {"fwhm<=3.2", "1101011010"},
      {"fwhm>3.2", "0010100000"},
      {"stars>=100", "1001010010"},
      {"stars>0", "1111111010"},
      {"roundness>0.88", "1101010000"},
      {"background<1100", "1001010010"},
      {"noise<=11", "1101010010"},
      // Eight frames have a FWHM: 75 % of them are 6, the ties in list order.
      {"best:75%fwhm", "1101011010"},
      {"best:80%fwhm", "1111011010"},
      {"best:100%fwhm", "1111111010"},
      {"best:3stars", "1001010000"},
      // The sky figures are measured on a frame without stars too: 9 of them, 2 of 10 %.
      {"best:10%noise", "0001000000"},
      {"best:20%background", "1001000000"},
      {"best:2roundness", "1001000000"},
      {"fwhm<3.3,stars>=100", "1001010010"},
      {"best:50%fwhm,noise<10", "0001000000"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto selection = ParseSelection(c.text, error);
    ASSERT_TRUE(selection) << c.text << ": " << error;
    const SelectionOutcome outcome = ApplySelection(*selection, series);
    std::string kept;
    for (std::size_t i = 0; i < series.size(); ++i) {
      kept += outcome.Kept[i] ? '1' : '0';
      EXPECT_EQ(outcome.Reasons[i].empty(), bool(outcome.Kept[i])) << c.text << " " << i;
    }
    EXPECT_EQ(kept, c.kept) << c.text;
  }
  std::string error;
  const auto selection = ParseSelection("fwhm<3.2", error);
  const SelectionOutcome outcome = ApplySelection(*selection, series);
  EXPECT_EQ(outcome.Reasons[2], "fwhm 3.4 fails fwhm<3.2");
  EXPECT_EQ(outcome.Reasons[7], "no star could be fitted for its fwhm");
  EXPECT_EQ(outcome.Reasons[9], "it could not be measured");
  const auto best = ParseSelection("best:80%fwhm", error);
  EXPECT_EQ(ApplySelection(*best, series).Reasons[4], "fwhm 4.5 is not among best:80%fwhm");
}

// Five frames of one field, the last one out of focus: the best 80 % by FWHM are stacked,
// weighted by their quality, and the blurred frame is named on the way and in HISTORY.
TEST(FrameSelection, AWholeRunStacksTheSharpestFrames) {
  test::TempDir dir;
  constexpr int w = 256, h = 192;
  const auto sky = test::RandomSky(80, 0, 0, w, h, 5);
  std::vector<std::string> frames;
  for (int i = 0; i < 5; ++i) {
    auto blurred = sky;
    for (auto& s : blurred) {
      s.Sigma = i == 4 ? 2.6 : 1.2 + 0.05 * i;
      s.Peak *= (1.2 / s.Sigma) * (1.2 / s.Sigma);  // the same flux, spread wider
    }
    const std::string name = dir.File("f" + std::to_string(i) + ".tif");
    SaveImageToTIFF(test::ToRgb(test::RenderSky(blurred, {}, w, h, 20.0, 11 + i)).data(), w, h,
                    name);
    frames.push_back(name);
  }
  std::vector<std::string> args = {"average", "--quiet", "-o", dir.File("out"),
                                   "--select", "best:80%fwhm", "--weights", "quality",
                                   "--verbose", "--linear", dir.File("linear.fits")};
  args.insert(args.end(), frames.begin(), frames.end());
  std::string output;
  ASSERT_EQ(test::RunCli(args, &output), 0) << output;
  EXPECT_NE(output.find(frames[4] + ": fwhm "), std::string::npos) << output;
  EXPECT_NE(output.find(" is not among best:80%fwhm; left out by --select"), std::string::npos)
      << output;
  EXPECT_NE(output.find("--select best:80%fwhm: 4 of 5 frames kept."), std::string::npos)
      << output;
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(output.find(frames[std::size_t(i)] + ": fwhm"), std::string::npos) << output;
  // The sharper frames weigh more (the same sky and noise in every frame).
  std::vector<double> weights;
  for (std::size_t at = output.find(", weight "); at != std::string::npos;
       at = output.find(", weight ", at + 1))
    weights.push_back(std::stod(output.substr(at + 9)));
  ASSERT_EQ(weights.size(), 12u) << output;  // 4 frames x 3 channels
  EXPECT_GT(weights[0], weights[3]);
  EXPECT_GT(weights[3], weights[9]);
  const auto bytes = test::ReadBytes(dir.File("linear.fits"));
  const std::string header(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 28800));
  EXPECT_NE(header.find("NCOMBINE=                    4"), std::string::npos) << header;
  // HISTORY spells the per cent sign %25.
  EXPECT_NE(header.find("Left out by --select best:80%25fwhm:"), std::string::npos) << header;
  EXPECT_NE(header.find("f4.tif"), std::string::npos);

  // With the alignment, a selection that leaves out the reference hands it to the first
  // frame kept; one that keeps too few refuses.
  args = {"average", "--quiet", "-o", dir.File("out2"), "--align", "stars",
          "--select", "fwhm>5"};
  args.insert(args.end(), frames.begin(), frames.end());
  EXPECT_EQ(test::RunCli(args, &output), 1) << output;
  EXPECT_NE(output.find("--select fwhm>5 keeps 1 of 5 frames; "), std::string::npos) << output;
  args = {"average", "--quiet", "-o", dir.File("out4"), "--align", "stars", "--select",
          "best:3fwhm", frames[4], frames[0], frames[1], frames[2]};
  ASSERT_EQ(test::RunCli(args, &output), 0) << output;
  EXPECT_NE(output.find("The reference frame " + frames[4] + " is left out by --select; " +
                        frames[0] + " is the reference instead."),
            std::string::npos)
      << output;
  EXPECT_TRUE(std::filesystem::exists(dir.File("out4/AverageResult.tif")));

  // A bad expression is refused before anything is read, saying where.
  args = {"average", "--quiet", "-o", dir.File("out5"), "--select", "fwhm<3,stras>5"};
  args.insert(args.end(), frames.begin(), frames.end());
  EXPECT_NE(test::RunCli(args, &output), 0);
  EXPECT_NE(output.find("--select: 'stras' at character 8 of 'fwhm<3,stras>5' is not a figure"),
            std::string::npos)
      << output;
  EXPECT_FALSE(std::filesystem::exists(dir.File("out5")));
}

}  // namespace
}  // namespace framestack
