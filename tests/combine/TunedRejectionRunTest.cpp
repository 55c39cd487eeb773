// Tuned rejection in whole runs, from the command line: a float FITS series with a rising sky,
// cosmic rays at known pixels and exposures; scaling, weights, kappa and passes, the two new
// methods, the low and high maps, the estimates in --verbose and in the linear file's HISTORY,
// and the refusals of the options where they do not apply.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::RunCli;
using test::TempDir;

constexpr int W = 48, H = 32, Frames = 16;
constexpr double Sky = 500, Sigma = 5;

// Frame f: sky rising 5 a frame, read noise, exposure 10 + f seconds; a cosmic ray in frame
// f % Frames at pixel (3 + 2 f, 5 + f).
std::vector<std::string> WriteSeries(const TempDir& dir) {
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0, Sigma);
  std::vector<std::string> names;
  for (int f = 0; f < Frames; ++f) {
    std::vector<float> pixels(std::size_t(W) * H);
    for (float& v : pixels) v = float(Sky + 5.0 * f + noise(rng));
    pixels[std::size_t(5 + f) * W + std::size_t(3 + 2 * f)] += 4000.0f;
    const std::string name = dir.File("frame" + std::to_string(f) + ".fits");
    fitsfile* file = nullptr;
    int status = 0;
    long axes[2] = {W, H};
    fits_create_diskfile(&file, name.c_str(), &status);
    fits_create_img(file, FLOAT_IMG, 2, axes, &status);
    double exposure = 10.0 + f;
    fits_update_key_dbl(file, "EXPTIME", exposure, -6, "s", &status);
    // FITS rows are bottom first; the series is symmetric enough that it does not matter
    // here, but the pixel test below reads it back the same way.
    fits_write_img(file, TFLOAT, 1, LONGLONG(pixels.size()), pixels.data(), &status);
    fits_close_file(file, &status);
    EXPECT_EQ(status, 0);
    names.push_back(name);
  }
  return names;
}

std::vector<float> ReadImage(const std::string& path, std::string* history = nullptr) {
  fitsfile* file = nullptr;
  int status = 0;
  std::vector<float> out(std::size_t(W) * H);
  fits_open_diskfile(&file, path.c_str(), READONLY, &status);
  int anyNull = 0;
  fits_read_img(file, TFLOAT, 1, LONGLONG(out.size()), nullptr, out.data(), &anyNull, &status);
  if (history) {
    int keys = 0;
    fits_get_hdrspace(file, &keys, nullptr, &status);
    char card[FLEN_CARD];
    for (int k = 1; k <= keys; ++k) {
      fits_read_record(file, k, card, &status);
      *history += std::string(card) + "\n";
    }
  }
  fits_close_file(file, &status);
  EXPECT_EQ(status, 0) << path;
  return out;
}

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& names) {
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

double StdAbout(const std::vector<float>& v, double centre) {
  double s = 0;
  for (float x : v) s += (double(x) - centre) * (double(x) - centre);
  return std::sqrt(s / double(v.size()));
}

TEST(TunedRejectionRun, ScaledClippedWeightedSeriesKeepsTheSkyAndMapsTheCosmicRays) {
  TempDir dir;
  const std::vector<std::string> names = WriteSeries(dir);
  const std::string out = dir.File("out");
  std::string output;
  ASSERT_EQ(RunCli(With({"sigma-clipping", "--quiet", "-o", out, "--kappa", "3", "--passes",
                         "converge", "--scaling", "additive", "--weights", "exposure",
                         "--verbose", "--linear", dir.File("linear.fits"), "--rejection-maps",
                         dir.File("low.fits"), dir.File("high.fits")},
                        names),
                   &output),
            0)
      << output;
  // The estimates, one line a frame, with the exposure as the weight.
  EXPECT_NE(output.find("16 " + names[15] + ": location"), std::string::npos) << output;
  EXPECT_NE(output.find("weight 25"), std::string::npos) << output;
  std::string header;
  const std::vector<float> linear = ReadImage(dir.File("linear.fits"), &header);
  EXPECT_NE(header.find("Scaling additive"), std::string::npos) << header;
  EXPECT_NE(header.find("CLIPLOW =                   3."), std::string::npos) << header;
  // Every frame brought to the first one's sky: the result lies there, with the noise of a
  // mean of 16 frames and no cosmic ray left.
  double mean = 0;
  for (float v : linear) mean += v;
  mean /= double(linear.size());
  EXPECT_NEAR(mean, Sky, 1.0);
  EXPECT_LT(StdAbout(linear, mean), 1.3 * Sigma / std::sqrt(double(Frames)));
  const std::vector<float> high = ReadImage(dir.File("high.fits"));
  const std::vector<float> low = ReadImage(dir.File("low.fits"));
  // FITS rows are stored bottom first and read back the same way as written.
  double quiet = 0;
  for (int f = 0; f < Frames; ++f) {
    const std::size_t at = std::size_t(5 + f) * W + std::size_t(3 + 2 * f);
    EXPECT_GE(high[at], 1.0f) << "frame " << f;
  }
  for (std::size_t i = 0; i < high.size(); ++i) quiet += high[i] + low[i];
  EXPECT_LT((quiet - Frames) / double(high.size()), 0.2);
}

TEST(TunedRejectionRun, TheNewMethodsRunAndGiveTheSameBitsAtAnyThreadCount) {
  TempDir dir;
  const std::vector<std::string> names = WriteSeries(dir);
  struct Case {
    const char* Name;
    std::vector<std::string> Arguments;
  };
  const Case cases[] = {
      {"winsorized", {"winsorized-sigma-clipping", "--scaling", "additive+scale"}},
      {"linear", {"linear-fit-clipping", "--scaling", "additive+scale"}},
      {"sigma",
       {"sigma-clipping", "--kappa", "3", "--passes", "converge", "--scaling", "additive+scale"}},
      {"weighted",
       {"sigma-clipping", "--kappa", "3", "--passes", "converge", "--scaling", "additive+scale",
        "--weights", "noise"}},
      {"median",
       {"sigma-median-clipping", "--kappa", "3", "--passes", "converge", "--scaling",
        "additive+scale"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::vector<float>> results;
    for (const char* jobs : {"1", "2", "7"}) {
      const std::string linear = dir.File(std::string(c.Name) + jobs + ".fits");
      std::vector<std::string> arguments = c.Arguments;
      for (const char* more : {"--quiet", "-o"}) arguments.push_back(more);
      arguments.push_back(dir.File("out"));
      for (const char* more : {"--jobs", jobs, "--linear"}) arguments.push_back(more);
      arguments.push_back(linear);
      std::string output;
      ASSERT_EQ(RunCli(With(arguments, names), &output), 0) << output;
      const std::vector<float> values = ReadImage(linear);
      double mean = 0;
      for (float v : values) mean += v;
      EXPECT_NEAR(mean / double(values.size()), Sky, 1.5);
      results.push_back(values);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
  }
}

TEST(TunedRejectionRun, OptionsWhereTheyDoNotApplyAreUsageErrors) {
  TempDir dir;
  const std::vector<std::string> names = WriteSeries(dir);
  const std::string weights = dir.File("w.json");
  test::WriteText(weights, "{\"frame0.fits\": 2}");
  struct Case {
    std::vector<std::string> Args;
    int Status;
    const char* Says;
  };
  const Case cases[] = {
      {{"median", "--weights", "noise"}, 2, "median takes no weights"},
      {{"average", "--kappa", "3"}, 2, "only the clipping methods"},
      {{"median", "--passes", "2"}, 2, "only the clipping methods"},
      {{"sigma-clipping", "--kappa", "0"}, 2, "greater than 0"},
      {{"sigma-clipping", "--kappa", "3:x"}, 2, "LOW:HIGH"},
      {{"sigma-clipping", "--passes", "0"}, 2, "converge"},
      {{"sigma-clipping", "--passes", "101"}, 2, "converge"},
      {{"sigma-clipping", "--scaling", "sideways"}, 2, "sideways"},
      {{"sigma-clipping", "--weights", "heavy"}, 2, "heavy"},
      {{"average", "--rejection-maps", "a.fits", "b.fits"}, 2, "only the clipping methods"},
      {{"average", "--weights", weights}, 1, "no weight for"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.Args;
    args.insert(args.begin() + 1, {"--quiet", "-o", dir.File("out")});
    std::string output;
    SCOPED_TRACE(args[0] + " " + args[4]);
    EXPECT_EQ(RunCli(With(args, names), &output), c.Status) << output;
    EXPECT_NE(output.find(c.Says), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace framestack
