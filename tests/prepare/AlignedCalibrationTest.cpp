// Lights calibrated as the alignment loads them, against lights calibrated into files first and
// loaded from there: the 16-bit frames the stars are found in, the values the aligned frames are
// resampled from, and the aligned combine's result.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/align/Align.h"
#include "core/base/RunObserver.h"
#include "core/combine/reduce/CombineOperation.h"
#include "core/io/IOGraphics.h"
#include "core/prepare/Calibration.h"
#include "core/prepare/PhysicalLoad.h"
#include "core/prepare/PreparedFrames.h"
#include "core/run/CalibrateRun.h"
#include "core/run/StackingRun.h"
#include "prepare/WordFits.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;

// Odd sizes: no row or column count is a multiple of the mosaic's cell.
constexpr int kWidth = 131, kHeight = 97;

// Fixes the size, so rows must hold kWidth x kHeight = 12707 samples, row by row.
void WriteWordFits(const std::string& path, const std::vector<std::uint16_t>& rows,
                   const char* pattern, double exposure) {
  test::WriteWordFits(path, kWidth, kHeight, rows, pattern, exposure);
}

// A small night: a bias with a column pattern, a dark of twice the lights' exposure with hot
// photosites, a vignetted flat with dead photosites (NaN once calibrated), and lights of a
// field of stars dithered by fractions of a pixel on a sloping sky with noise.
struct Night {
  test::TempDir dir;
  std::string bias, dark, flat;
  std::vector<std::string> lights;

  // The seed is fixed and the pattern has no part in the drawing of numbers, so a grey and a
  // mosaic Night hold the same samples and differ only in the pattern passed to the writer. More
  // lights only add to the end of the series.
  explicit Night(const char* pattern, int count = 5) {
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 20.0);
    struct Star {
      double x, y, flux;
    };
    std::vector<Star> stars;
    std::uniform_real_distribution<double> across(8.0, kWidth - 8.0), down(8.0, kHeight - 8.0),
        bright(4000.0, 30000.0);
    // The braces evaluate the three draws from left to right, so x, y and flux take their random
    // numbers in a fixed order.
    for (int k = 0; k < 24; ++k) stars.push_back({across(random), down(random), bright(random)});
    // Calls value once a sample, row after row, and rounds and clamps the result to 16 bits. The
    // noise of a light depends on that order, since each of its samples draws the next number.
    const auto frame = [&](auto value) {
      std::vector<std::uint16_t> rows(std::size_t(kWidth) * kHeight);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          rows[std::size_t(y) * kWidth + std::size_t(x)] =
              std::uint16_t(std::clamp(std::lround(value(x, y)), 0l, 65535l));
      return rows;
    };
    const auto biasLevel = [](int x) { return 500.0 + 7 * (x % 5); };
    bias = dir.File("bias.fits");
    WriteWordFits(bias, frame([&](int x, int) { return biasLevel(x); }), pattern, 0);
    dark = dir.File("dark.fits");
    // At half the exposure the slope of 0.5 a row becomes 0.25, the slope the lights carry. The
    // spikes of 3000 sit where 7x + 3y is a multiple of 89, such as (5, 18). The lights have none,
    // so taking the dark off there leads below zero: at (0, 0) about 2580 - 3540 = -960, star
    // light and noise aside.
    WriteWordFits(dark, frame([&](int x, int y) {
                    return biasLevel(x) + 40.0 + 0.5 * y + ((x * 7 + y * 3) % 89 == 0 ? 3000.0 : 0.0);
                  }),
                  pattern, 120.0);
    flat = dir.File("flat.fits");
    WriteWordFits(flat, frame([&](int x, int y) {
                    // Seven photosites read 0: one alone at (30, 20) and a block three wide and
                    // two high, so a hole is tested both isolated and with neighbours that are
                    // holes as well.
                    if ((x == 30 && y == 20) || (x >= 90 && x < 93 && y >= 60 && y < 62)) return 0.0;
                    // The light falls off from the centre of the frame: at (65, 48) the flat is
                    // 20000 above the bias, while at the corner (0, 0) r2 is 6529 / 6000, about
                    // 1.09, which leaves about 13470.
                    const double r2 = (std::pow(x - 65.0, 2) + std::pow(y - 48.0, 2)) / 6000.0;
                    return biasLevel(x) + 20000.0 * (1.0 - 0.3 * r2);
                  }),
                  pattern, 0);
    for (int i = 0; i < count; ++i) {
      // Light 4 has its stars moved by (2.4, -1.4), light 7 by (4.2, -2.45), still inside the
      // margin of 8 pixels. Sky and bias columns stay in place, so the stars alone show the shift.
      const double dx = 0.6 * i, dy = -0.35 * i;
      lights.push_back(dir.File("light" + std::to_string(i) + ".fits"));
      WriteWordFits(lights.back(), frame([&](int x, int y) {
                      double v = biasLevel(x) + 80.0 + 0.25 * y + 2000.0 + 3.0 * x + noise(random);
                      for (const Star& s : stars) {
                        const double ex = x - s.x - dx, ey = y - s.y - dy;
                        v += s.flux * std::exp(-(ex * ex + ey * ey) / 4.0);
                      }
                      return v;
                    }),
                    pattern, 60.0);
    }
  }
};

// The masters given: each alone, each pair, all three, and the dark scaled by exposure.
struct MasterSet {
  const char* name;
  bool bias, dark, flat;
  DarkScaling scaling = DarkScaling::None;
};
// The tests below pick sets by index, 4 to 7, so a new set belongs at the end.
const MasterSet kMasterSets[] = {
    {"bias", true, false, false},
    {"dark", false, true, false},
    {"flat", false, false, true},
    {"bias dark", true, true, false},
    {"bias flat", true, false, true},
    {"dark flat", false, true, true},
    {"bias dark flat", true, true, true},
    {"bias, dark by exposure, flat", true, true, true, DarkScaling::Exposure},
};

// A master outside the set leaves its option at the default. CliMasters says the same choice as
// arguments, so the two must change together.
CalibrateRunOptions OptionsOf(const Night& night, const MasterSet& set) {
  CalibrateRunOptions options;
  if (set.bias) options.Bias = night.bias;
  if (set.dark) options.Dark = night.dark;
  if (set.flat) options.Flat = night.flat;
  options.Scaling = set.scaling;
  options.Threads = 2;
  return options;
}

std::vector<std::string> CliMasters(const Night& night, const MasterSet& set) {
  std::vector<std::string> args;
  if (set.bias) args.insert(args.end(), {"--bias", night.bias});
  if (set.dark) args.insert(args.end(), {"--dark", night.dark});
  if (set.flat) args.insert(args.end(), {"--flat", night.flat});
  if (set.scaling == DarkScaling::Exposure) args.insert(args.end(), {"--dark-scale", "exposure"});
  return args;
}

// NaN never equals itself, so two NaNs are taken as equal first, whatever their payload. Other
// values must agree in each bit, which also tells 0.0 from -0.0.
bool SameBits(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// A default directory_iterator is the end iterator, so an empty folder starts at the end. The
// is_directory test comes first because iterating a missing folder would throw.
bool FolderIsEmpty(const fs::path& folder) {
  return fs::is_directory(folder) && fs::directory_iterator(folder) == fs::directory_iterator();
}

// A light calibrated as it is loaded gives the stars the 16-bit frame that loading its
// calibrated copy gives, and the resampling the values the copy holds (debayered alike for a
// mosaic), for every set of masters; and the masters held so write no light anywhere.
TEST(AlignedCalibration, LoadedLightsEqualTheirCalibratedCopies) {
  // The cast gives both elements the type const char*; with a bare nullptr beside the literal the
  // list's type could not be deduced.
  for (const char* pattern : {static_cast<const char*>(nullptr), "RGGB"})
    for (const MasterSet& set : kMasterSets) {
      SCOPED_TRACE(std::string(pattern ? pattern : "grey") + ", " + set.name);
      Night night(pattern, 2);
      const CalibrateRunOptions options = OptionsOf(night, set);
      RunObserver quiet;
      const fs::path copies = night.dir.Path() / "copies";
      fs::create_directory(copies);
      std::vector<std::string> cached;
      ASSERT_EQ(CalibrateIntoCache(night.lights, options, copies, cached, quiet), RunOutcome::Done);
      ASSERT_EQ(cached.size(), night.lights.size());
      const fs::path cache = night.dir.Path() / "cache";
      fs::create_directory(cache);
      std::vector<std::string> none;
      std::shared_ptr<HeldCalibration> held;
      // The same options, but the masters come back in held and the lights are left alone: no path
      // in none and no file in cache shows that no light was calibrated ahead.
      ASSERT_EQ(CalibrateForCombineRun(night.lights, options, cache, none, held, quiet),
                RunOutcome::Done);
      ASSERT_TRUE(held);
      EXPECT_TRUE(none.empty());
      EXPECT_TRUE(FolderIsEmpty(cache));
      PrepareOptions prepare;  // RCD, the camera's balance: none for FITS frames
      for (std::size_t i = 0; i < night.lights.size(); ++i) {
        TImgRec image;
        PixelBuffer buffer;
        std::vector<float> values;
        int channels = 0;
        LoadCalibratedFrame(night.lights[i], *held, prepare, image, buffer, values, channels);
        ASSERT_TRUE(image.Loaded);
        TImgRec copyImage;
        PixelBuffer copyBuffer;
        LoadPreparedFrame(cached[i], copyImage, copyBuffer, 16, true, false, prepare);
        ASSERT_TRUE(copyImage.Loaded);
        ASSERT_EQ(image.Width, copyImage.Width);
        ASSERT_EQ(image.Height, copyImage.Height);
        ASSERT_EQ(image.Channels, copyImage.Channels);
        ASSERT_EQ(image.Channels, pattern ? 3 : 1);
        // At two bytes a sample this is 131 x 97 x 2 = 25414 bytes for grey and 76242 for a mosaic
        // debayered to three channels. The buffer may be larger, and only this part is compared.
        const std::size_t samples = std::size_t(kWidth) * kHeight * std::size_t(image.Channels);
        ASSERT_GE(buffer.Size(), samples * 2);
        ASSERT_EQ(std::memcmp(buffer.Bytes(), copyBuffer.Bytes(), samples * 2), 0) << "light " << i;
        // The copy is read a second time for its values as floats, since copyBuffer has them only
        // as 16-bit samples, which can hold neither a NaN nor a fraction.
        TImgRec described;
        ASSERT_TRUE(DescribePreparedFrame(cached[i], described, false, prepare));
        std::vector<float> want;
        int wantChannels = 0;
        LoadPhysicalFrame(described, want, wantChannels, nullptr, &prepare);
        ASSERT_EQ(channels, wantChannels);
        ASSERT_EQ(values.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k)
          ASSERT_TRUE(SameBits(values[k], want[k]))
              << "light " << i << " sample " << k << ": " << values[k] << " against " << want[k];
      }
    }
}

using test::LinearValues;

// Six bytes a pixel are three channels of 16 bits. A failed load or a short buffer gives an empty
// vector, so a caller must rule out an empty one before it compares: two failures would otherwise
// look equal.
std::vector<std::uint8_t> ResultPixels(const std::string& path) {
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(path, image, buffer, 16, true, false);
  EXPECT_TRUE(image.Loaded) << path;
  const std::size_t bytes = std::size_t(image.Width) * std::size_t(image.Height) * 6;
  if (!image.Loaded || buffer.Size() < bytes) return {};
  return std::vector<std::uint8_t>(buffer.Bytes(), buffer.Bytes() + bytes);
}

// The aligned calibrated combine gives the result, linear and 16-bit, of the same combine over
// the lights calibrated into files first, grey and mosaic, on one thread and on several.
TEST(AlignedCalibration, AnAlignedCombineEqualsOneOverCalibratedCopies) {
  // Bias and flat, dark and flat, and all three with the dark scaled by exposure. Each set has the
  // flat, so its dead photosites take part in every combine.
  const MasterSet sets[] = {kMasterSets[4], kMasterSets[5], kMasterSets[7]};
  for (const char* pattern : {static_cast<const char*>(nullptr), "GRBG"})
    for (const MasterSet& set : sets) {
      SCOPED_TRACE(std::string(pattern ? pattern : "grey") + ", " + set.name);
      Night night(pattern, 8);
      const std::vector<std::string> masters = CliMasters(night, set);
      std::string output;
      std::vector<std::string> calibrate{"calibrate", "-o", night.dir.File("calibrated")};
      calibrate.insert(calibrate.end(), masters.begin(), masters.end());
      calibrate.insert(calibrate.end(), night.lights.begin(), night.lights.end());
      ASSERT_EQ(test::RunCli(calibrate, &output), 0) << output;
      // The copies are calibrated already, so they are combined without masters and with --values
      // physical. Kappa, passes and alignment have to match the runs further down, or the results
      // differ for another reason.
      std::vector<std::string> copies{"sigma-clipping", "-o", night.dir.File("out-copies"),
                                      "--quiet", "--align", "stars", "--kappa", "3", "--passes",
                                      "3", "--values", "physical", "--linear",
                                      night.dir.File("copies.fits")};
      for (const std::string& light : night.lights)
        copies.push_back(night.dir.File("calibrated/" + fs::path(light).stem().string() + ".fits"));
      ASSERT_EQ(test::RunCli(copies, &output), 0) << output;
      const std::vector<float> want = LinearValues(night.dir.File("copies.fits"));
      ASSERT_EQ(want.size(), std::size_t(kWidth) * kHeight * (pattern ? 3 : 1));
      const std::vector<std::uint8_t> wantPixels =
          ResultPixels(night.dir.File("out-copies/SigmaClippingResult.tif"));
      ASSERT_FALSE(wantPixels.empty());
      // Each job count has a folder and a linear file of its own, so a run cannot pass on what the
      // one before it left.
      for (const char* jobs : {"1", "4"}) {
        const std::string folder = night.dir.File(std::string("out-") + jobs);
        const std::string linear = night.dir.File(std::string("held-") + jobs + ".fits");
        std::vector<std::string> held{"sigma-clipping", "-o", folder, "--quiet", "--jobs", jobs,
                                      "--align", "stars", "--kappa", "3", "--passes", "3",
                                      "--linear", linear};
        held.insert(held.end(), masters.begin(), masters.end());
        held.insert(held.end(), night.lights.begin(), night.lights.end());
        ASSERT_EQ(test::RunCli(held, &output), 0) << output;
        const std::vector<float> got = LinearValues(linear);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < got.size(); ++k)
          ASSERT_TRUE(SameBits(got[k], want[k]))
              << "sample " << k << " with --jobs " << jobs << ": " << got[k] << " against " << want[k];
        EXPECT_EQ(ResultPixels(folder + "/SigmaClippingResult.tif"), wantPixels) << "--jobs " << jobs;
      }
    }
}

// Asks for a cancel once two frames are reported aligned. The count is atomic because, with
// several threads, progress may be reported on one while another asks whether to stop.
class CancellingObserver : public RunObserver {
 public:
  void AlignmentProgress(int done, int) override { aligned = done; }
  bool CancelRequested() override { return aligned >= 2; }
  std::atomic<int> aligned{0};
};

// Cancelled while the lights are calibrated and aligned: the run says so and writes nothing.
TEST(AlignedCalibration, ACancelledAlignedCalibratedRunWritesNothing) {
  Night night("RGGB", 8);
  CalibrateRunOptions calibration = OptionsOf(night, kMasterSets[6]);
  RunObserver quiet;
  const fs::path cache = night.dir.Path() / "cache";
  fs::create_directory(cache);
  std::vector<std::string> none;
  std::shared_ptr<HeldCalibration> held;
  ASSERT_EQ(CalibrateForCombineRun(night.lights, calibration, cache, none, held, quiet),
            RunOutcome::Done);
  ASSERT_TRUE(held);
  for (int threads : {1, 3}) {
    StackingOptions options;
    options.Threads = threads;
    options.Values = SampleDomain::Physical;
    options.Calibration = held;
    options.Alignment.Enabled = true;
    options.LinearFile = night.dir.File("linear.fits");
    // A precondition of the test: if the options did not allow calibration on reading, the run
    // would not take the path that is to be cancelled.
    ASSERT_TRUE(options.MayCalibrateOnRead());
    // Made anew for each run, since aligned stays at 2 or more after a cancel and would stop the
    // next run at once.
    CancellingObserver observer;
    const fs::path out = night.dir.Path() / ("out-" + std::to_string(threads));
    EXPECT_EQ(StackingRun(night.lights, SigmaClippingOperation(), out, observer, options),
              RunOutcome::Cancelled);
    EXPECT_FALSE(fs::exists(out / SigmaClippingOperation().ResultFileName));
    EXPECT_FALSE(fs::exists(options.LinearFile));
  }
  EXPECT_TRUE(FolderIsEmpty(cache));
}

// A field of stars written as FITS of a given BITPIX (one plane, or three), with the cards
// given, stored = (value - zero) / scale.
void WriteFieldFits(const std::string& path, int bitpix, int planes, double zero, double scale,
                    const char* pattern, const long* blank) {
  // The fixed seed makes the two frames of a case identical, noise included, so they align without
  // any shift.
  std::mt19937 random(5);
  std::uniform_real_distribution<double> across(8.0, kWidth - 8.0), down(8.0, kHeight - 8.0),
      bright(4000.0, 30000.0);
  std::normal_distribution<double> noise(0.0, 20.0);
  std::vector<double> sky(std::size_t(kWidth) * kHeight, 0.0);
  for (int k = 0; k < 24; ++k) {
    const double sx = across(random), sy = down(random), flux = bright(random);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        sky[std::size_t(y) * kWidth + std::size_t(x)] +=
            flux * std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / 4.0);
  }
  std::vector<double> data;
  // Planes lie at 2000, 2300 and 2600 under the same stars, so swapped planes would show. Values
  // are whole numbers from 0 to 30000, which fit a signed 16-bit sample with or without the zero
  // of 32768.
  for (int p = 0; p < planes; ++p)
    for (double v : sky)
      data.push_back(std::round(std::clamp(2000.0 + 300.0 * p + v + noise(random), 0.0, 30000.0)));
  fitsfile* f = nullptr;
  int status = 0;
  long axes[3] = {kWidth, kHeight, planes};
  fits_create_diskfile(&f, path.c_str(), &status);
  fits_create_img(f, bitpix, planes == 1 ? 2 : 3, axes, &status);
  // The cards tell a reader the scaling, and fits_set_bscale makes this file's own write follow
  // it: with zero 32768 and scale 1, a value of 2000 is stored as -30768.
  if (bitpix > 0) {
    char bz[] = "BZERO", bs[] = "BSCALE";
    fits_update_key(f, TDOUBLE, bz, &zero, nullptr, &status);
    fits_update_key(f, TDOUBLE, bs, &scale, nullptr, &status);
    fits_set_bscale(f, scale, zero, &status);
  }
  if (blank) {
    char key[] = "BLANK";
    fits_update_key(f, TLONG, key, const_cast<long*>(blank), nullptr, &status);
  }
  if (pattern) {
    char key[] = "BAYERPAT";
    fits_write_key(f, TSTRING, key, const_cast<char*>(pattern), nullptr, &status);
  }
  // Once status is set, later CFITSIO calls skip their work, so the one check at the end covers
  // the whole sequence. That ASSERT leaves only this helper; the test that called it runs on.
  fits_write_img(f, TDOUBLE, 1, long(data.size()), data.data(), &status);
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0) << path;
}

// An alignment whose sink resamples physical values gets them from its own load exactly where
// the 16-bit samples are the values (unsigned 16-bit FITS frames, grey or of three planes), as
// a read of the values would give them; any other frame is left to the sink to read.
TEST(AlignedValues, FramesWhoseSamplesAreTheirValuesGiveThemFromTheSameLoad) {
  const long blank = 0;
  struct Case {
    const char* name;
    int bitpix, planes;
    double zero, scale;
    const char* pattern;
    const long* blank;
    bool given;
  };
  // Only the first two rows are given. Each later one departs from the first by a trait: no zero
  // offset, a scale of 2, a BLANK card, a mosaic pattern, floats. The blank of 0 stands for 32768,
  // above the 30000 the data can reach, so no sample is blank and the card alone decides.
  const Case cases[] = {
      {"unsigned 16-bit", USHORT_IMG, 1, 32768, 1, nullptr, nullptr, true},
      {"unsigned 16-bit, three planes", USHORT_IMG, 3, 32768, 1, nullptr, nullptr, true},
      {"signed 16-bit", SHORT_IMG, 1, 0, 1, nullptr, nullptr, false},
      {"16-bit scaled by 2", SHORT_IMG, 1, 32768, 2, nullptr, nullptr, false},
      {"unsigned 16-bit with BLANK", SHORT_IMG, 1, 32768, 1, nullptr, &blank, false},
      {"unsigned 16-bit mosaic", USHORT_IMG, 1, 32768, 1, "RGGB", nullptr, false},
      {"32-bit floats", FLOAT_IMG, 1, 0, 1, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::vector<std::string> frames{dir.File("a.fits"), dir.File("b.fits")};
    for (const std::string& frame : frames)
      WriteFieldFits(frame, c.bitpix, c.planes, c.zero, c.scale, c.pattern, c.blank);
    for (int threads : {1, 2}) {
      AlignOptions options;
      options.Threads = threads;
      options.Values = true;
      // With two threads the sink may run on either, so one lock guards both the map and the
      // count.
      std::mutex mutex;
      std::map<int, std::vector<float>> given;
      int calls = 0;
      const auto alignments = AlignSeries(
          frames, options, {},
          [&](int i, const FrameAlignment&, const TImgRec&, const PixelBuffer&, AlignedValues* v) {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            // v is null for a frame whose values the alignment does not give. They are copied out,
            // as the comparison runs only after AlignSeries has returned.
            if (v) given[i] = v->Values;
          });
      ASSERT_TRUE(alignments);
      ASSERT_EQ(calls, 2);
      ASSERT_EQ(given.size(), c.given ? 2u : 0u);
      for (const auto& [i, values] : given) {
        TImgRec described;
        ASSERT_TRUE(DescribePreparedFrame(frames[std::size_t(i)], described, false, options.Prepare));
        std::vector<float> want;
        int channels = 0;
        LoadPhysicalFrame(described, want, channels, nullptr, &options.Prepare);
        ASSERT_EQ(channels, c.planes);
        ASSERT_EQ(values.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k)
          ASSERT_TRUE(SameBits(values[k], want[k])) << "frame " << i << " sample " << k;
      }
    }
  }
}

}  // namespace
}  // namespace framestack
