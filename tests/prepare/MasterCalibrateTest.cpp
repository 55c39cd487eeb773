// The master and calibrate runs on a small synthetic night written as FITS frames, against a
// float64 reference of the same arithmetic.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/base/Catalogue.h"
#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "core/run/CalibrateRun.h"
#include "core/run/MasterRun.h"
#include "prepare/RawFixtures.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Width and height differ, so swapped axes would show. Both are even, so the frame holds whole 2 x
// 2 colour cells: of its 432 pixels 108 are red, 216 green and 108 blue.
constexpr int W = 24, H = 18;

// Header keywords for one frame, split by the FITS type they are written as. The maps hold one
// value a keyword, so setting a key again replaces the earlier value.
struct Cards {
  std::map<std::string, double> Numbers;
  std::map<std::string, std::string> Texts;
};

// values: top row first, as the loaders give them; FITS row 1 is the bottom.
void WriteFits(const std::string& path, const std::vector<float>& values, const Cards& cards,
               int bitpix = FLOAT_IMG) {
  // cfitsio calls return at once when status is already non-zero, so the first failure carries
  // through to the single check at the end.
  fitsfile* f = nullptr;
  int status = 0;
  // fits_create_file fails on an existing file, and several tests write the same path twice.
  fs::remove(path);
  fits_create_file(&f, path.c_str(), &status);
  long axes[2] = {W, H};
  // Whatever is not FLOAT_IMG is written as unsigned 16-bit samples.
  fits_create_img(f, bitpix == FLOAT_IMG ? FLOAT_IMG : USHORT_IMG, 2, axes, &status);
  for (const auto& [key, value] : cards.Numbers) {
    // The cfitsio call takes a non-const pointer, hence the local copy.
    double v = value;
    fits_write_key(f, TDOUBLE, key.c_str(), &v, nullptr, &status);
  }
  for (const auto& [key, value] : cards.Texts)
    fits_write_key(f, TSTRING, key.c_str(), const_cast<char*>(value.c_str()), nullptr, &status);
  for (int y = 0; y < H; ++y) {
    // FITS rows count from 1 at the bottom: y = 0 goes to row 18 and y = 17 to row 1. ReadFits
    // undoes the same flip, so indices into a vector mean the same pixel before writing and after
    // reading.
    long first[2] = {1, long(H - y)};
    std::vector<float> row(values.begin() + std::ptrdiff_t(y) * W, values.begin() + std::ptrdiff_t(y + 1) * W);
    fits_write_pix(f, TFLOAT, first, W, row.data(), &status);
  }
  fits_close_file(f, &status);
  // A fatal assertion leaves only this function; the calling test records the failure and carries
  // on.
  ASSERT_EQ(status, 0) << path;
}

// Returns the samples top row first, matching WriteFits. When keys is given, it also gathers the
// header as text, numbers included, so callers convert those with std::stod.
std::vector<float> ReadFits(const std::string& path, std::map<std::string, std::string>* keys = nullptr) {
  fitsfile* f = nullptr;
  int status = 0;
  fits_open_file(&f, path.c_str(), READONLY, &status);
  // The zeros stay when the file cannot be opened, so the result is an empty vector and the row
  // loop does not run.
  long axes[2] = {0, 0};
  int naxis = 0;
  fits_get_img_dim(f, &naxis, &status);
  fits_get_img_size(f, 2, axes, &status);
  std::vector<float> out(std::size_t(axes[0] * axes[1]));
  for (long y = 0; y < axes[1]; ++y) {
    long first[2] = {1, axes[1] - y};
    int anyNull = 0;
    // Undefined pixels are handed back as this value. With NaN the missing samples stay
    // recognisable, which the zero-pixel flat test relies on.
    float nan = NAN;
    fits_read_pix(f, TFLOAT, first, axes[0], &nan, out.data() + y * axes[0], &anyNull, &status);
  }
  if (keys) {
    int count = 0;
    fits_get_hdrspace(f, &count, nullptr, &status);
    // Header records are numbered from 1.
    for (int k = 1; k <= count; ++k) {
      char name[FLEN_KEYWORD], value[FLEN_VALUE], comment[FLEN_COMMENT];
      fits_read_keyn(f, k, name, value, comment, &status);
      std::string v = value;
      // Text values arrive in quotes and padded with blanks: 'RGGB    ' becomes RGGB. Values
      // without quotes pass through unchanged. A keyword that occurs again is appended after a "|"
      // instead of replacing the first.
      if (v.size() >= 2 && v.front() == '\'') {
        v = v.substr(1, v.rfind('\'') - 1);
        while (!v.empty() && v.back() == ' ') v.pop_back();
      }
      (*keys)[name] += (*keys)[name].empty() ? v : "|" + v;
      // HISTORY records have no value; their text comes back in the comment argument, so it is
      // collected separately. Tests search the joined text for a fragment and don't depend on the
      // separators.
      if (std::string(name) == "HISTORY") (*keys)["HISTORY"] += std::string("|") + comment;
    }
  }
  fits_close_file(f, &status);
  // A non-fatal check, because the fatal form cannot be used in a function that returns a value.
  EXPECT_EQ(status, 0) << path;
  return out;
}

// The night: a bias with a column pattern, dark current with a glow and hot pixels, a
// vignetted flat with per-colour gains on an RGGB sensor, and noise in every frame.
struct Night {
  // One value a pixel, top row first: bias in counts, current in counts a second, and flat as a
  // relative response that is not normalised to a mean of 1.
  std::vector<double> bias, current, flat;
  // Pixel indices, y * W + x, which the cosmetic correction test compares with the bad pixel map.
  std::vector<std::size_t> hot;
  // One engine with a fixed seed feeds every frame, so the noise depends on the order in which
  // series are written. Adding or moving a series changes the samples of all that follow it.
  std::mt19937 random{7};
  Night() {
    const std::size_t n = std::size_t(W) * H;
    bias.resize(n), current.resize(n), flat.resize(n);
    // Indexed by row parity, then column parity: red 0.9, both greens 1.0, blue 0.8.
    const double gains[2][2] = {{0.9, 1.0}, {1.0, 0.8}};
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const std::size_t i = std::size_t(y) * W + x;
        // Depends on x alone, which makes the pattern one of columns.
        bias[i] = 1000 + 5 * std::sin(x * 0.7) + 2 * (x % 3);
        // The glow is strongest in the top left corner, 1.5 counts a second at (0, 0), and fades
        // towards 0.5 with x + y.
        current[i] = 0.5 + 1.0 * std::exp(-(x + y) / 20.0);
        const double u = (x - W / 2.0) / W, v = (y - H / 2.0) / H;
        // At the corner (0, 0) u and v are both -0.5, so the vignetting leaves 1 - 0.8 * 0.5 =
        // 0.6, and the red gain makes it 0.54. Nothing reaches zero, so dividing by the flat is
        // defined everywhere.
        flat[i] = (1 - 0.8 * (u * u + v * v)) * gains[y & 1][x & 1];
      }
    hot = {std::size_t(5 * W + 7), std::size_t(11 * W + 16)};
    // In a 60 s frame each hot pixel stands 12000 counts above its neighbours.
    for (std::size_t p : hot) current[p] += 200.0;
  }
  // Adds fresh Gaussian noise on each call and rounds to float, the precision the files hold. It
  // advances the shared engine and so cannot be const.
  std::vector<float> Noisy(const std::vector<double>& truth, double sigma) {
    std::normal_distribution<double> gauss(0.0, sigma);
    std::vector<float> out(truth.size());
    for (std::size_t i = 0; i < truth.size(); ++i) out[i] = float(truth[i] + gauss(random));
    return out;
  }
  std::vector<double> Dark(double t) const {
    std::vector<double> d(bias.size());
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = bias[i] + current[i] * t;
    return d;
  }
  // Leaves the dark current out, so a master flat needs only the bias removed. The whole-night
  // test adds the current of its 2 s flats itself.
  std::vector<double> FlatFrame(double level) const {
    std::vector<double> d(bias.size());
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = bias[i] + level * flat[i];
    return d;
  }
  // The hot pixels and the glow grow with t, while the sky alone passes through the flat.
  // Calibration therefore has to subtract before it divides.
  std::vector<double> Light(double t, double sky) const {
    std::vector<double> d(bias.size());
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = bias[i] + current[i] * t + sky * flat[i];
    return d;
  }
};

Cards FrameCards(const std::string& type, double exposure, double temperature = -10.0) {
  Cards c;
  c.Texts["IMAGETYP"] = type;
  c.Texts["BAYERPAT"] = "RGGB";
  // Agrees with WriteFits, which stores the bottom row first.
  c.Texts["ROWORDER"] = "BOTTOM-UP";
  c.Numbers["EXPTIME"] = exposure;
  c.Numbers["CCD-TEMP"] = temperature;
  c.Numbers["GAIN"] = 120;
  return c;
}

// Writes frames of a series; returns their files and keeps their float samples.
std::vector<std::string> WriteSeries(const TempDir& dir, const std::string& stem, int count,
                                     const std::vector<double>& truth, double sigma, Night& night,
                                     const Cards& cards, std::vector<std::vector<float>>& samples) {
  std::vector<std::string> files;
  for (int k = 0; k < count; ++k) {
    // Appended, never cleared: callers can pass one vector to several series when they don't need
    // the samples. The same rounded floats go to the file and to the reference, so both start from
    // identical input.
    samples.push_back(night.Noisy(truth, sigma));
    files.push_back(dir.File(stem + std::to_string(k) + ".fits"));
    WriteFits(files.back(), samples.back(), cards);
  }
  return files;
}

// Takes the per-pixel median in double. An odd count picks the middle sample and an even one
// averages the middle two, v[2] and v[3] for six frames. Needs at least one frame; at(0) throws
// otherwise.
std::vector<double> MedianReference(const std::vector<std::vector<float>>& frames) {
  std::vector<double> out(frames.at(0).size());
  std::vector<double> v(frames.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t f = 0; f < frames.size(); ++f) v[f] = frames[f][i];
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    out[i] = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  return out;
}

// Per CFA colour of RGGB to a mean of 1.
void NormaliseReference(std::vector<double>& flat) {
  double sum[3] = {}, count[3] = {};
  // The sum of the low bits of x and y tells the colour: 0 is red, 1 either green, 2 blue. Both
  // greens thus share one mean.
  const auto colour = [](int x, int y) { return (x & 1) + (y & 1) == 0 ? 0 : (x & 1) + (y & 1) == 2 ? 2 : 1; };
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) sum[colour(x, y)] += flat[std::size_t(y) * W + x], ++count[colour(x, y)];
  // The division waits for a second pass because the means must be complete before any pixel
  // changes.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) flat[std::size_t(y) * W + x] /= sum[colour(x, y)] / count[colour(x, y)];
}

// The tolerance is relative above 1 and absolute below it: with 2e-6, a wanted 1000 may be off by
// 0.002 and a wanted 0.5 by 0.000002. A NaN on either side fails.
void ExpectNear(const std::vector<float>& got, const std::vector<double>& want, double relative,
                const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], relative * std::max(1.0, std::abs(want[i]))) << what << " at " << i;
}

// The night and the four kinds of calibration frames on disk, with the samples of each kept for
// the references. The constructor's order of series fixes the noise each one gets.
struct NightFiles {
  TempDir dir;
  Night night;
  std::vector<std::vector<float>> biasFrames, darkFrames, flatFrames, darkFlatFrames;
  std::vector<std::string> bias, dark, flat, darkFlat;
  NightFiles() {
    bias = WriteSeries(dir, "bias", 5, night.bias, 2.0, night, FrameCards("Bias Frame", 0), biasFrames);
    // Six darks where the other series have five, so both branches of the median are exercised.
    dark = WriteSeries(dir, "dark", 6, night.Dark(60), 2.0, night, FrameCards("Dark Frame", 60), darkFrames);
    flat = WriteSeries(dir, "flat", 5, night.FlatFrame(20000), 20.0, night, FrameCards("Flat Field", 2), flatFrames);
    darkFlat = WriteSeries(dir, "darkflat", 5, night.Dark(2), 2.0, night,
                           FrameCards("Dark Flat", 2), darkFlatFrames);
  }
};

// Takes the options by value because it fills in Kind and Output; whatever the caller set in these
// two is overwritten.
RunOutcome Master(MasterKind kind, const std::vector<std::string>& frames, const std::string& out,
                  MasterRunOptions options = {}) {
  RunObserver observer;
  options.Kind = kind;
  options.Output = out;
  return MasterRun(frames, options, observer);
}

// Each case builds a master from files and compares it with the median of the same samples. The
// master bias and master dark flat are made first, since later cases subtract them.
TEST(MasterRun, MastersEqualTheFloat64ReferenceAndSayWhatTheyAre) {
  NightFiles n;
  const std::string masterBias = n.dir.File("mb.fits");
  ASSERT_EQ(Master(MasterKind::Bias, n.bias, masterBias), RunOutcome::Done);
  const std::vector<double> biasRef = MedianReference(n.biasFrames);
  struct Case {
    const char* What;
    MasterKind Kind;
    const std::vector<std::string>* Frames;
    const std::vector<std::vector<float>>* Samples;
    bool WithBias;
    bool WithDarkFlat;
    const char* Type;
  };
  const std::string masterDarkFlat = n.dir.File("mdf.fits");
  ASSERT_EQ(Master(MasterKind::DarkFlat, n.darkFlat, masterDarkFlat), RunOutcome::Done);
  const Case cases[] = {
      {"bias", MasterKind::Bias, &n.bias, &n.biasFrames, false, false, "MASTERBIAS"},
      {"dark with its bias", MasterKind::Dark, &n.dark, &n.darkFrames, false, false, "MASTERDARK"},
      {"dark less the bias", MasterKind::Dark, &n.dark, &n.darkFrames, true, false, "MASTERDARK"},
      {"flat less the bias", MasterKind::Flat, &n.flat, &n.flatFrames, true, false, "MASTERFLAT"},
      {"flat less the dark flat", MasterKind::Flat, &n.flat, &n.flatFrames, false, true, "MASTERFLAT"},
      {"dark flat", MasterKind::DarkFlat, &n.darkFlat, &n.darkFlatFrames, false, false, "MASTERDARKFLAT"},
  };
  for (const Case& c : cases) {
    // Subtracting after the median gives the same as subtracting from each frame first: taking one
    // constant off all samples of a pixel shifts their median by that constant.
    std::vector<double> want = MedianReference(*c.Samples);
    if (c.WithBias)
      for (std::size_t i = 0; i < want.size(); ++i) want[i] -= biasRef[i];
    if (c.WithDarkFlat) {
      const std::vector<double> df = MedianReference(n.darkFlatFrames);
      for (std::size_t i = 0; i < want.size(); ++i) want[i] -= df[i];
    }
    // Follows the subtraction, because a bias of about 1000 left in the flat would flatten its
    // vignetting and its colour means.
    if (c.Kind == MasterKind::Flat) NormaliseReference(want);
    // One row a band and one band for all: the same bits.
    for (std::int64_t bandBytes : {std::int64_t(1), std::int64_t(1) << 30}) {
      MasterRunOptions options;
      if (c.WithBias) options.Bias = masterBias;
      if (c.WithDarkFlat) options.DarkFlat = masterDarkFlat;
      options.BandBytes = bandBytes;
      options.Threads = 3;
      const std::string out = n.dir.File("master.fits");
      ASSERT_EQ(Master(c.Kind, *c.Frames, out, options), RunOutcome::Done) << c.What;
      std::map<std::string, std::string> keys;
      ExpectNear(ReadFits(out, &keys), want, 2e-6, c.What);
      EXPECT_EQ(keys["IMAGETYP"], c.Type) << c.What;
      // A missing keyword reads as an empty string, on which std::stod throws, so absence fails
      // the test too.
      EXPECT_EQ(std::stod(keys["NCOMBINE"]), double(c.Frames->size())) << c.What;
      EXPECT_EQ(std::stod(keys["GAIN"]), 120.0) << c.What;
      EXPECT_EQ(std::stod(keys["CCD-TEMP"]), -10.0) << c.What;
      // The last frame's name stands for the series: finding it shows that the history reaches the
      // end of the list.
      EXPECT_NE(keys["HISTORY"].find(fs::path(c.Frames->back()).filename().string()), std::string::npos)
          << c.What;
      // Still a mosaic, with the pattern a reader finds where the frames had it.
      TImgRec described;
      ASSERT_TRUE(DescribeImage(out, described, false));
      EXPECT_EQ(described.BayerPattern, "RGGB") << c.What;
    }
  }
}

// A long series is sigma-clipped at 3:3 until a pass rejects nothing: a cosmic-ray hit in
// one dark is gone from the master, which a median would also give but a mean would not.
TEST(MasterRun, ALongSeriesIsClippedAndLosesItsCosmicRays) {
  TempDir dir;
  Night night;
  std::vector<std::vector<float>> frames;
  std::vector<std::string> files = WriteSeries(dir, "dark", 10, night.Dark(60), 2.0, night,
                                               FrameCards("Dark Frame", 60), frames);
  // A hit of 5000 above the frame in dark 3 at pixel 100.
  frames[3][100] += 5000.0f;
  // The series was already on disk before the hit was added, so this frame has to be written
  // again.
  WriteFits(files[3], frames[3], FrameCards("Dark Frame", 60));
  const std::string out = dir.File("master.fits");
  ASSERT_EQ(Master(MasterKind::Dark, files, out, {}), RunOutcome::Done);
  std::map<std::string, std::string> keys;
  const std::vector<float> master = ReadFits(out, &keys);
  // Averaging the nine frames without the hit gives noise of 2 / 3, about 0.7 counts, well inside
  // the tolerance of 3. A plain mean of all ten would sit 5000 / 10 = 500 counts too high.
  double others = 0;
  for (int f = 0; f < 10; ++f)
    if (f != 3) others += frames[std::size_t(f)][100];
  // The nine other samples' mean, within their noise.
  EXPECT_NEAR(master[100], others / 9.0, 3.0);
  EXPECT_NE(keys["HISTORY"].find("sigma clipping at 3:3 to convergence"), std::string::npos)
      << keys["HISTORY"];
}

// Checks that camera raw frames are combined photosite by photosite and that the master describes
// the same colour pattern as its inputs.
TEST(MasterRun, CameraRawMosaicsStayMosaicsWithTheirPattern) {
  TempDir dir;
  const std::uint8_t gbrg[4] = {1, 2, 0, 1};
  std::mt19937 random(3);
  std::uniform_int_distribution<int> noise(0, 40);
  std::vector<std::string> frames;
  std::vector<std::vector<float>> loaded;
  for (int k = 0; k < 3; ++k) {
    // Camera raw decoders take no frame as small as the night's.
    constexpr int RW = 96, RH = 64;
    std::vector<std::uint16_t> mosaic(std::size_t(RW) * RH);
    // The samples run from 600 to 658: at most 18 from the repeating ramp and 40 from the noise.
    for (std::size_t i = 0; i < mosaic.size(); ++i) mosaic[i] = std::uint16_t(600 + (i % 7) * 3 + noise(random));
    frames.push_back(dir.File("raw" + std::to_string(k) + ".dng"));
    testing::WriteDng(frames.back(), RW, RH, mosaic, gbrg, 0, 4095);
    // The reference starts from what the loader returns, not from the mosaic written, so it shares
    // any scaling the loader applies.
    loaded.push_back(LoadPhysicalFile(frames.back()).Samples);
    ASSERT_EQ(loaded.back().size(), mosaic.size());  // one sample a photosite: no debayering
  }
  const std::string out = dir.File("mb.fits");
  ASSERT_EQ(Master(MasterKind::Bias, frames, out), RunOutcome::Done);
  // The median of three is one of the samples itself, with no averaging to round, so the tolerance
  // can be this tight.
  ExpectNear(ReadFits(out), MedianReference(loaded), 1e-7, "raw bias");
  TImgRec raw, master;
  ASSERT_TRUE(DescribeImage(frames[0], raw, false));
  ASSERT_TRUE(DescribeImage(out, master, false));
  // Without this check two empty patterns would pass as equal below.
  EXPECT_FALSE(raw.BayerPattern.empty());
  EXPECT_EQ(master.BayerPattern, raw.BayerPattern);
}

// Puts one odd frame into a series of darks and expects a refusal that names it, except for a
// temperature difference of 0.5 degrees, which is accepted. Every refused series is then run again
// with Mixed set and has to succeed.
TEST(MasterRun, AMixedSeriesIsRefusedNamingTheFirstOddFrame) {
  TempDir dir;
  Night night;
  struct Case {
    const char* What;
    Cards Odd;
    bool Refused;
    // Text the refusal must contain; empty for the accepted case, where it is not looked at.
    const char* Named;
  };
  const Case cases[] = {
      {"another exposure", FrameCards("Dark Frame", 30), true, "was exposed 30 s"},
      {"2 deg C warmer", FrameCards("Dark Frame", 60, -8.0), true, "-8 deg C"},
      {"0.5 deg C warmer", FrameCards("Dark Frame", 60, -9.5), false, ""},
      {"another gain", [] { Cards c = FrameCards("Dark Frame", 60); c.Numbers["GAIN"] = 200; return c; }(), true,
       "gain 200"},
      {"binned", [] { Cards c = FrameCards("Dark Frame", 60); c.Numbers["XBINNING"] = 2; c.Numbers["YBINNING"] = 2; return c; }(),
       true, "binned 2 x 2"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> frames;
    for (int k = 0; k < 4; ++k) {
      frames.push_back(dir.File("d" + std::to_string(k) + ".fits"));
      // The odd frame is the third of four, so frames that agree come before and after it. The
      // samples are alike in all cases, and only the header differs.
      WriteFits(frames.back(), night.Noisy(night.Dark(60), 1.0), k == 2 ? c.Odd : FrameCards("Dark Frame", 60));
    }
    const std::string out = dir.File("md.fits");
    // An output of an earlier case would make the check that a refusal writes nothing fail.
    fs::remove(out);
    {
      // Its own scope ends this capture before the one for the mixed run begins, so each sees only
      // its own run's messages.
      ScopedMessageCapture capture;
      EXPECT_EQ(Master(MasterKind::Dark, frames, out), c.Refused ? RunOutcome::Refused : RunOutcome::Done)
          << c.What;
      if (c.Refused) {
        ASSERT_FALSE(capture.Messages().empty()) << c.What;
        EXPECT_NE(capture.Messages()[0].find(frames[2]), std::string::npos) << capture.Messages()[0];
        EXPECT_NE(capture.Messages()[0].find(c.Named), std::string::npos) << capture.Messages()[0];
        EXPECT_FALSE(fs::exists(out)) << c.What;
      }
    }
    if (c.Refused) {
      // Mixed turns the refusal into a message: the run completes, yet still has to say something.
      MasterRunOptions mixed;
      mixed.Mixed = true;
      ScopedMessageCapture capture;
      EXPECT_EQ(Master(MasterKind::Dark, frames, out, mixed), RunOutcome::Done) << c.What;
      EXPECT_FALSE(capture.Messages().empty()) << c.What;  // the note
    }
  }
}

RunOutcome Calibrate(const std::vector<std::string>& lights, CalibrateRunOptions options) {
  RunObserver observer;
  return CalibrateRun(lights, options, observer);
}

// The bits of mask choose the masters: 1 bias, 2 dark, 4 flat. It starts at 1 because a run
// without any master is refused, as the refusal test below checks.
TEST(CalibrateRun, CalibratedLightsEqualTheFloat64ReferenceForEveryCombinationOfMasters) {
  NightFiles n;
  const std::string mb = n.dir.File("mb.fits"), md = n.dir.File("md.fits"), mf = n.dir.File("mf.fits");
  ASSERT_EQ(Master(MasterKind::Bias, n.bias, mb), RunOutcome::Done);
  ASSERT_EQ(Master(MasterKind::Dark, n.dark, md), RunOutcome::Done);
  MasterRunOptions flatOptions;
  flatOptions.Bias = mb;
  ASSERT_EQ(Master(MasterKind::Flat, n.flat, mf, flatOptions), RunOutcome::Done);
  // The reference uses the masters as read back from disk, so only the arithmetic of the
  // calibration is compared and the masters' own noise drops out.
  const std::vector<float> B = ReadFits(mb), D = ReadFits(md), F = ReadFits(mf);
  std::vector<std::vector<float>> lightSamples;
  const std::vector<std::string> lights =
      WriteSeries(n.dir, "light", 3, n.night.Light(60, 500), 3.0, n.night, FrameCards("Light Frame", 60), lightSamples);
  for (int mask = 1; mask < 8; ++mask) {
    CalibrateRunOptions options;
    // A folder for each combination keeps one run's output from being taken for another's.
    options.Folder = n.dir.Path() / ("out" + std::to_string(mask));
    if (mask & 1) options.Bias = mb;
    if (mask & 2) options.Dark = md;
    if (mask & 4) options.Flat = mf;
    options.Threads = 2;
    ASSERT_EQ(Calibrate(lights, options), RunOutcome::Done) << mask;
    for (std::size_t k = 0; k < lights.size(); ++k) {
      std::vector<double> want(lightSamples[k].size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        double v = lightSamples[k][i];
        if (mask & 1) v -= B[i];
        // This master dark still holds its bias. When a bias is given as well, it has to come out
        // of the dark or it would be subtracted twice. For a light of 1600, bias 1000 and dark
        // 1060, the result is 1600 - 1000 - 60 = 540, the same as 1600 - 1060 with the dark alone.
        if (mask & 2) v -= (mask & 1) ? double(D[i]) - B[i] : D[i];
        if (mask & 4) v /= F[i];
        want[i] = v;
      }
      std::map<std::string, std::string> keys;
      // Calibrated frames keep the file name of their light, in the output folder.
      const std::string out = (options.Folder / ("light" + std::to_string(k) + ".fits")).string();
      ExpectNear(ReadFits(out, &keys), want, 2e-5, "masters " + std::to_string(mask));
      EXPECT_EQ(keys["IMAGETYP"], "Light Frame");
      EXPECT_EQ(std::stod(keys["EXPTIME"]), 60.0);
      EXPECT_NE(keys["HISTORY"].find("Calibrated"), std::string::npos);
      TImgRec described;
      ASSERT_TRUE(DescribeImage(out, described, false));
      EXPECT_EQ(described.BayerPattern, "RGGB");
    }
  }
}

TEST(CalibrateRun, DarkScalingAndCosmeticCorrectionOnTheNight) {
  NightFiles n;
  const std::string mb = n.dir.File("mb.fits"), md = n.dir.File("md.fits");
  ASSERT_EQ(Master(MasterKind::Bias, n.bias, mb), RunOutcome::Done);
  MasterRunOptions darkOptions;
  // Scaling needs a dark without bias: the current doubles from 60 s to 120 s, but the bias does
  // not grow with exposure.
  darkOptions.Bias = mb;
  ASSERT_EQ(Master(MasterKind::Dark, n.dark, md, darkOptions), RunOutcome::Done);
  std::vector<std::vector<float>> lightSamples;
  // Lights of 120 s against darks of 60 s: the dark current taken twice.
  const std::vector<std::string> lights = WriteSeries(n.dir, "light", 2, n.night.Light(120, 300), 0.5, n.night,
                                                      FrameCards("Light Frame", 120), lightSamples);
  for (DarkScaling scaling : {DarkScaling::Exposure, DarkScaling::Auto}) {
    CalibrateRunOptions options;
    // Both scalings use one folder, so the second pass finds the first one's files already there
    // and has to replace them.
    options.Folder = n.dir.Path() / "out";
    options.Bias = mb;
    options.Dark = md;
    options.Scaling = scaling;
    options.Cosmetic = true;
    options.BadPixelMap = n.dir.File("bad.fits");
    // Declared inside the loop, so each pass starts its count at zero.
    std::uint64_t bad = 0;
    options.BadPixels = &bad;
    ASSERT_EQ(Calibrate(lights, options), RunOutcome::Done);
    EXPECT_EQ(bad, n.night.hot.size());
    const std::vector<float> map = ReadFits(options.BadPixelMap.string());
    for (std::size_t p : n.night.hot) EXPECT_EQ(map[p], 1.0f);
    // What is left is the sky through the flat, the glow gone.
    const std::vector<float> out = ReadFits((options.Folder / "light0.fits").string());
    // No flat was given, so the vignetting and the colour gains must remain, 300 * 0.54 = 162 at
    // the corner. The hot pixels are in this loop too: their 200 * 120 = 24000 counts must be gone
    // to within 12.
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_NEAR(out[i], 300 * n.night.flat[i], 12.0) << i << " scaling " << int(scaling);
  }
}

TEST(CalibrateRun, AFlatWithAZeroPixelGivesAMissingSampleNotInfinity) {
  TempDir dir;
  Night night;
  std::vector<float> flat(std::size_t(W) * H, 1.0f);
  // The pixel at x = 5, y = 4 is the only one that cannot be divided.
  flat[std::size_t(4 * W + 5)] = 0.0f;
  const std::string mf = dir.File("mf.fits"), light = dir.File("light.fits");
  WriteFits(mf, flat, FrameCards("MASTERFLAT", 0));
  WriteFits(light, night.Noisy(night.Light(10, 100), 1.0), FrameCards("Light Frame", 10));
  CalibrateRunOptions options;
  options.Folder = dir.Path() / "out";
  options.Flat = mf;
  ScopedMessageCapture capture;
  ASSERT_EQ(Calibrate({light}, options), RunOutcome::Done);
  const std::vector<float> out = ReadFits((options.Folder / "light.fits").string());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_FALSE(std::isinf(out[i])) << i;
    // Checks both directions: the pixel under the zero is missing, and no other pixel is.
    EXPECT_EQ(std::isnan(out[i]), i == std::size_t(4 * W + 5)) << i;
  }
}

// Every case must be refused with a message, leave the older l0.fits as it was and add nothing to
// the output folder.
TEST(CalibrateRun, RefusalsKeepTheOlderFilesAndLeaveNothing) {
  TempDir dir;
  Night night;
  const std::string light0 = dir.File("l0.fits"), light1 = dir.File("l1.fits");
  WriteFits(light0, night.Noisy(night.Light(10, 100), 1.0), FrameCards("Light Frame", 10));
  // Its card says 20 s against the dark's 10 s, so scaling by exposure would need a factor of 2.
  WriteFits(light1, night.Noisy(night.Light(10, 100), 1.0), FrameCards("Light Frame", 20));
  const fs::path folder = dir.Path() / "out";
  fs::create_directories(folder);
  test::WriteText((folder / "l0.fits").string(), "older");
  // A master of another size.
  const std::string small = dir.File("small.fits");
  {
    // Written by hand because WriteFits always makes frames of W x H.
    fitsfile* f = nullptr;
    int status = 0;
    fits_create_file(&f, small.c_str(), &status);
    long axes[2] = {8, 8};
    fits_create_img(f, FLOAT_IMG, 2, axes, &status);
    std::vector<float> zeros(64, 0.0f);
    fits_write_img(f, TFLOAT, 1, 64, zeros.data(), &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
  }
  const std::string md = dir.File("md.fits");
  WriteFits(md, std::vector<float>(std::size_t(W) * H, 50.0f), FrameCards("MASTERDARK", 10));
  struct Case {
    const char* What;
    CalibrateRunOptions Options;
    std::vector<std::string> Lights;
    RunOutcome Outcome;
  };
  CalibrateRunOptions wrongSize, overInput, missingLight, unscalable, nothing;
  wrongSize.Bias = small;
  overInput.Dark = md;
  overInput.Folder = dir.Path();  // l0.fits would replace the light itself
  missingLight.Dark = md;
  unscalable.Dark = md;  // holds its bias, and no bias given
  unscalable.Scaling = DarkScaling::Exposure;
  const Case cases[] = {
      {"a master of another size", wrongSize, {light0, light1}, RunOutcome::Refused},
      {"over its own input", overInput, {light0, light1}, RunOutcome::Refused},
      {"a light missing", missingLight, {light0, dir.File("gone.fits")}, RunOutcome::Refused},
      {"a dark scaled with its bias", unscalable, {light0, light1}, RunOutcome::Refused},
      {"no master", nothing, {light0, light1}, RunOutcome::Refused},
  };
  // Copied by value because the cases are const and the folder may be changed next.
  for (Case c : cases) {
    // Only cases whose folder still reads "calibrated" are sent to the prepared one; the case that
    // writes over its own input keeps its folder.
    if (c.Options.Folder == "calibrated") c.Options.Folder = folder;
    ScopedMessageCapture capture;
    EXPECT_EQ(Calibrate(c.Lights, c.Options), c.Outcome) << c.What;
    EXPECT_FALSE(capture.Messages().empty()) << c.What;
    // Five bytes is the length of the word "older", so a replaced or truncated file would show.
    EXPECT_EQ(test::ReadBytes((folder / "l0.fits").string()).size(), 5u) << c.What;
    EXPECT_FALSE(fs::exists(folder / "l1.fits")) << c.What;
    // Also catches temporary files left behind by a run that stopped halfway.
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename(), "l0.fits") << c.What;
  }
}

TEST(FrameTypes, ACombineGivenAMasterOrADarkAsALightSaysSo) {
  TempDir dir;
  const std::vector<float> zeros(std::size_t(W) * H, 0.0f);
  const std::string light = dir.File("light.fits"), dark = dir.File("dark.fits"),
                    master = dir.File("master.fits"), plain = dir.File("plain.fits");
  WriteFits(light, zeros, FrameCards("Light Frame", 1));
  WriteFits(dark, zeros, FrameCards("Dark Frame", 1));
  WriteFits(master, zeros, FrameCards("MASTERFLAT", 1));
  // A frame that says nothing about its type gets no notice, just like a declared light.
  WriteFits(plain, zeros, Cards{});
  const std::vector<std::string> notices = FrameTypeNotices({light, dark, master, plain});
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[0].find(dark), std::string::npos);
  EXPECT_NE(notices[0].find("dark frame"), std::string::npos);
  EXPECT_NE(notices[1].find(master), std::string::npos);
  EXPECT_NE(notices[1].find("master"), std::string::npos);
  // A whole series of darks: three named, the rest counted.
  const std::vector<std::string> many = FrameTypeNotices({dark, dark, dark, dark, master, light});
  ASSERT_EQ(many.size(), 4u);
  EXPECT_EQ(many[3], "2 more frames say they are no light frames.");
}

// The whole night from the command line, every master built from its frames on the way (given
// as folders and lists): the stack of the calibrated lights keeps no trace of the bias
// pattern, the glow, the hot pixels, the vignetting or the dust ring. Against the noise each
// pixel of the stack should have (the lights' through the flat, the masters' own), the
// stack's deviations from its mean are noise; the uncalibrated stack's are not.
TEST(CalibratedNight, TheStackOfCalibratedLightsIsFlatWithinItsNoise) {
  TempDir dir;
  Night night;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // A ring of pixels around (15, 9) loses 15 % of its light. It must be in the flat before any
      // series is written, so that flats and lights both carry it.
      const double d = std::hypot(x - 15.0, y - 9.0);
      if (d > 3.5 && d < 5.5) night.flat[std::size_t(y) * W + x] *= 0.85;  // a dust ring
    }
  // Unlike FrameCards it sets no BAYERPAT, so the reference below can normalise the flat by one
  // mean for the whole frame.
  const auto cards = [](const std::string& type, double exposure) {
    Cards c;
    c.Texts["IMAGETYP"] = type;
    c.Numbers["EXPTIME"] = exposure;
    c.Numbers["CCD-TEMP"] = -10;
    return c;
  };
  constexpr int kBias = 12, kDark = 12, kFlat = 12, kLights = 16;
  constexpr double kReadNoise = 2, kFlatLevel = 20000, kFlatNoise = 20, kSky = 3000, kLightNoise = 10;
  // The folders must exist first, because the series' stems contain them and cfitsio does not
  // create directories.
  for (const char* folder : {"bias", "dark", "flat", "darkflat", "lights"}) fs::create_directory(dir.Path() / folder);
  std::vector<std::vector<float>> unused;
  const auto series = [&](const std::string& stem, int count, const std::vector<double>& truth, double sigma,
                          const Cards& c) {
    return WriteSeries(dir, stem, count, truth, sigma, night, c, unused);
  };
  const std::vector<std::string> bias = series("bias/b", kBias, night.bias, kReadNoise, cards("Bias Frame", 0));
  series("dark/d", kDark, night.Dark(60), kReadNoise, cards("Dark Frame", 60));
  // Flats of 2 s hold that much dark current, which their dark flats take away.
  std::vector<double> flatTruth = night.FlatFrame(kFlatLevel);
  // At a hot pixel this adds 400 counts, which would spoil the flat there if the dark flats did
  // not take them away.
  for (std::size_t i = 0; i < flatTruth.size(); ++i) flatTruth[i] += 2 * night.current[i];
  series("flat/f", kFlat, flatTruth, kFlatNoise, cards("Flat Field", 2));
  const std::vector<std::string> darkFlats =
      series("darkflat/df", 8, night.Dark(2), kReadNoise, cards("Dark Flat", 2));
  std::vector<std::string> lights = series("lights/l", kLights, night.Light(60, kSky), kLightNoise,
                                           cards("Light Frame", 60));
  // The lists name their frames relative to the list's folder, with a comment and a blank line.
  {
    // The enclosing block closes both lists, which flushes them to disk before the command line
    // run reads them.
    std::ofstream list(dir.File("bias.txt"));
    list << "# bias frames\n\n";
    for (const std::string& b : bias) list << fs::path(b).lexically_relative(dir.Path()).string() << "\n";
    std::ofstream darkFlatList(dir.File("darkflat.txt"));
    for (const std::string& d : darkFlats) darkFlatList << d << "\n";
  }
  // Runs the command line with the fixed options first, then the given ones, then the lights. Each
  // call writes the same stack.fits, so anything to be checked in that file has to be read before
  // the next call.
  const auto stack = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"sigma-clipping", "--quiet", "--kappa", "3", "--values", "physical",
                               "-o", dir.File("res"), "--linear",
                               dir.File("stack.fits")});
    args.insert(args.end(), lights.begin(), lights.end());
    std::string output;
    EXPECT_EQ(test::RunCli(args, &output), 0) << output;
    return ReadFits(dir.File("stack.fits"));
  };
  // The truth through the normalised flat is one level; each pixel's noise is the lights'
  // through its flat and the masters' (the dark's, less its bias; the flat's relative one).
  double flatMean = 0;
  for (double f : night.flat) flatMean += f;
  flatMean /= double(night.flat.size());
  std::vector<double> expected(night.flat.size());
  // The lights give 10 / sqrt(16) = 2.5 and the dark 2 / sqrt(12) = 0.58, together 2.57 / g. The
  // flat adds 3000 * 0.001 / sqrt(12) = 0.87 / g. In all that is about 2.7 / g, so darker pixels
  // are allowed more noise. The bias has no term because it cancels between the light and the
  // dark.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double g = night.flat[i] / flatMean;
    const double lightPart = std::sqrt(kLightNoise * kLightNoise / kLights + kReadNoise * kReadNoise / kDark) / g;
    const double flatPart = kSky * flatMean * kFlatNoise / (kFlatLevel * night.flat[i]) / std::sqrt(double(kFlat));
    expected[i] = std::hypot(lightPart, flatPart);
  }
  // Measures each pixel's distance from the stack's mean in units of that pixel's expected noise.
  // Pure noise gives an rms near 1. Both results are reset inside, so the same variables can serve
  // again.
  const auto deviations = [&](const std::vector<float>& v, double& rms, double& worst) {
    double mean = 0;
    for (float x : v) mean += x;
    mean /= double(v.size());
    rms = worst = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double z = (v[i] - mean) / expected[i];
      rms += z * z;
      worst = std::max(worst, std::fabs(z));
    }
    rms = std::sqrt(rms / double(v.size()));
  };
  const std::vector<float> calibrated =
      stack({"--bias", "@" + dir.File("bias.txt"), "--darks", dir.File("dark"), "--flats",
             dir.File("flat"), "--dark-flats", "@" + dir.File("darkflat.txt")});
  ASSERT_EQ(calibrated.size(), expected.size());
  // Its header names the lights, not the calibrated copies in the run's private folder.
  {
    // Reads at most the first eight FITS blocks of 2880 bytes, or the whole file if it is shorter.
    // This has to happen before the uncalibrated stack overwrites the file.
    const std::vector<std::uint8_t> bytes = test::ReadBytes(dir.File("stack.fits"));
    const std::string header(bytes.begin(),
                             bytes.begin() + std::ptrdiff_t(std::min<std::size_t>(bytes.size(), 2880 * 8)));
    EXPECT_EQ(header.find("framestack-run"), std::string::npos);
    EXPECT_NE(header.find(fs::path(lights.front()).filename().string()), std::string::npos);
  }
  double rms = 0, worst = 0;
  deviations(calibrated, rms, worst);
  EXPECT_LT(rms, 1.2) << "deviations in units of the stack's noise";
  // Among 432 pixels of pure noise the largest deviation is usually a little above 3, so 4.5
  // leaves room for chance but not for a leftover pattern.
  EXPECT_LT(worst, 4.5);
  // The same stack uncalibrated carries every pattern, far above its noise.
  deviations(stack({}), rms, worst);
  // A hot pixel adds 200 * 60 = 12000 counts to every light, so clipping across the frames cannot
  // reject it, and it alone lies thousands of noise units off the mean.
  EXPECT_GT(worst, 100.0);
  // The masters stayed in the run's cache: nothing new beside the frames.
  for (const auto& entry : fs::recursive_directory_iterator(dir.Path()))
    EXPECT_EQ(entry.path().filename().string().find("master"), std::string::npos) << entry.path();
}

// Masters named as folders or lists: what cannot be read or names nothing is refused before
// any light is touched; a dark flat without flat frames is a usage error.
TEST(CalibratedNight, FoldersAndListsThatGiveNoFramesAreRefused) {
  TempDir dir;
  Night night;
  std::vector<std::vector<float>> unused;
  fs::create_directory(dir.Path() / "empty");
  // Created beforehand because fs::is_empty throws when the folder does not exist.
  fs::create_directory(dir.Path() / "calibrated");
  const std::vector<std::string> lights =
      WriteSeries(dir, "l", 2, night.Light(60, 300), 1.0, night, Cards{}, unused);
  const std::vector<std::string> darks =
      WriteSeries(dir, "d", 3, night.Dark(60), 1.0, night, Cards{}, unused);
  { std::ofstream(dir.File("blank.txt")) << "# nothing\n\n"; }
  { std::ofstream(dir.File("missing.txt")) << "no-such-frame.fits\nd0.fits\n"; }
  { std::ofstream(dir.File("one.txt")) << "d0.fits\n"; }
  // The exit status is 1 for input that is refused and 2 for a wrong combination of options.
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Says;
  };
  const std::string out = dir.File("calibrated");
  const std::vector<Case> cases = {
      {{"--darks", dir.File("empty")}, 1, "holds no frame"},
      {{"--darks", "@" + dir.File("blank.txt")}, 1, "names no frame"},
      {{"--darks", "@" + dir.File("nothing.txt")}, 1, "cannot be read"},
      {{"--darks", "@" + dir.File("missing.txt")}, 1, "no-such-frame.fits"},
      {{"--darks", "@" + dir.File("one.txt")}, 1, Text(Msg::RunTooFewTwo)},
      {{"--dark", darks[0], "--dark-flats", dir.File("empty")}, 2, "--dark-flat"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"calibrate", "--quiet", "-o", out};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    args.insert(args.end(), lights.begin(), lights.end());
    std::string output;
    EXPECT_EQ(test::RunCli(args, &output), c.Status) << c.Args[1] << ": " << output;
    EXPECT_NE(output.find(c.Says), std::string::npos) << c.Args[1] << ": " << output;
    // As every refused run leaves the folder empty, the next case and the successful run below
    // both start clean.
    EXPECT_TRUE(fs::is_empty(out)) << c.Args[1];
  }
  // Given as a list that works, the master is built and only the calibrated frames appear.
  { std::ofstream(dir.File("darks.txt")) << "d0.fits\nd1.fits\nd2.fits\n"; }
  std::vector<std::string> args = {"calibrate", "--quiet", "-o", out, "--darks", "@" + dir.File("darks.txt")};
  args.insert(args.end(), lights.begin(), lights.end());
  std::string output;
  ASSERT_EQ(test::RunCli(args, &output), 0) << output;
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(out)) written.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(written.begin(), written.end());
  // The exact list also proves that neither the built master nor a temporary file was left in the
  // folder.
  EXPECT_EQ(written, (std::vector<std::string>{"l0.fits", "l1.fits"}));
}

}  // namespace
}  // namespace framestack
