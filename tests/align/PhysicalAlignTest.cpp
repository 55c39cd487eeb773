// Aligned runs in physical values, on a dithered star field stored as 32-bit float FITS with
// values no 16-bit sample holds (negative, fractional, beyond 65535) and missing samples:
// a combine's linear result is the combine of the frames' values resampled literally in
// float64 with the transforms the run found (a missing sample left out where it lies, NaN
// where no frame gives a sample), on the reference frame's grid and header, the same bits at
// any thread count; align writes each frame so as 32-bit float FITS with the reference
// frame's WCS.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "LiteralResample.h"
#include "StarField.h"
#include "core/base/Messages.h"
#include "core/run/StackingRun.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;

constexpr int kW = 200, kH = 150;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Frame {
  std::string Path;
  std::vector<float> Values;  // rows top first, as the loader orders them
  double CrPix1 = 0, CrPix2 = 0;
  std::string Date;
  bool Beyond = false;  // stored as integers, with 2^24 + 1 at (5, 140)
};

// A grey FITS frame of kW x kH: BITPIX -32 (NaN kept) or 64 (values rounded), a TAN WCS
// with the given CRPIX, its own DATE-OBS.
void WriteFits(const Frame& f, int bitpix) {
  fitsfile* file = nullptr;
  int status = 0;
  long axes[2] = {kW, kH};
  fits_create_file(&file, ("!" + f.Path).c_str(), &status);
  fits_create_img(file, bitpix, 2, axes, &status);
  auto text = [&](const char* key, const std::string& value) {
    fits_update_key_str(file, key, value.c_str(), nullptr, &status);
  };
  auto number = [&](const char* key, double value) {
    fits_update_key_dbl(file, key, value, 12, nullptr, &status);
  };
  text("CTYPE1", "RA---TAN");
  text("CTYPE2", "DEC--TAN");
  text("CUNIT1", "deg");
  text("CUNIT2", "deg");
  number("CRVAL1", 150.25);
  number("CRVAL2", 2.5);
  number("CDELT1", -3e-4);
  number("CDELT2", 3e-4);
  number("CRPIX1", f.CrPix1);
  number("CRPIX2", f.CrPix2);
  text("DATE-OBS", f.Date);
  text("BUNIT", "adu");
  for (int r = 1; r <= kH; ++r) {
    // FITS rows go bottom up.
    const float* row = f.Values.data() + std::size_t(kH - r) * kW;
    long first[2] = {1, r};
    if (bitpix == FLOAT_IMG) {
      std::vector<float> copy(row, row + kW);
      fits_write_pix(file, TFLOAT, first, kW, copy.data(), &status);
    } else {
      std::vector<long long> copy(row, row + kW);
      if (f.Beyond && kH - r == 140) copy[5] = (1LL << 24) + 1;
      fits_write_pix(file, TLONGLONG, first, kW, copy.data(), &status);
    }
  }
  fits_close_file(file, &status);
  ASSERT_EQ(status, 0) << f.Path;
}

// Frames of one sky: frame 1 shifted (the reference of the runs), frame 2 rotated and far
// off, so that a corner of frame 1 is on no other frame. Values 1.5 x the rendered counts
// - 1480.5, plus tenths: the sky near 20 with noise below 0, stars up to ~97000. Missing
// samples: a block at that corner of frame 1, a pixel of frame 0, a block inside frame 2.
std::vector<Frame> WriteSeries(const test::TempDir& dir, const std::string& suffix,
                               int thirdBitpix = FLOAT_IMG) {
  const auto sky = test::RandomSky(220, -80, -80, kW + 80, kH + 80, 5);
  const AffineMatrix truth[3] = {AffineMatrix{},
                                 test::Similarity(kW, kH, 0.0, 1.0, -6.0, -8.0, false),
                                 test::Similarity(kW, kH, 3.0, 1.0, 40.0, 30.0, false)};
  std::vector<Frame> frames(3);
  for (int i = 0; i < 3; ++i) {
    Frame& f = frames[std::size_t(i)];
    f.Path = dir.File("f" + std::to_string(i) + suffix);
    const std::vector<float> counts = test::RenderSky(sky, truth[i], kW, kH, 25.0, 40u + unsigned(i));
    f.Values.resize(counts.size());
    for (std::size_t k = 0; k < counts.size(); ++k)
      f.Values[k] = float(1.5 * counts[k] - 1480.5 + 0.1 * double(k % 7));
    // CRPIX (1-based, y up) of the sky's reference point, at (60, 40) of the reference grid.
    f.CrPix1 = truth[i].X(60, 40) + 1;
    f.CrPix2 = kH - truth[i].Y(60, 40);
    f.Date = "2026-03-0" + std::to_string(i + 1) + "T21:00:00";
  }
  for (int y = kH - 5; y < kH; ++y)
    for (int x = kW - 5; x < kW; ++x) frames[1].Values[std::size_t(y) * kW + x] = kNaN;
  frames[0].Values[std::size_t(70) * kW + 33] = kNaN;
  for (int y = 60; y < 63; ++y)
    for (int x = 90; x < 93; ++x) frames[2].Values[std::size_t(y) * kW + x] = kNaN;
  if (thirdBitpix != FLOAT_IMG) {
    // Integers: rounded, no missing samples, and one value a float32 holds rounded.
    for (float& v : frames[2].Values) v = std::isnan(v) ? 0.0f : std::round(v);
    frames[2].Beyond = true;
  }
  for (int i = 0; i < 3; ++i) WriteFits(frames[std::size_t(i)], i == 2 ? thirdBitpix : FLOAT_IMG);
  return frames;
}

AffineMatrix MatrixOf(const nlohmann::json& entry) {
  AffineMatrix m;
  m.A = entry["matrix"][0][0];
  m.B = entry["matrix"][0][1];
  m.Tx = entry["matrix"][0][2];
  m.C = entry["matrix"][1][0];
  m.D = entry["matrix"][1][1];
  m.Ty = entry["matrix"][1][2];
  return m;
}

std::vector<AffineMatrix> ReadTransforms(const std::string& path, std::size_t frames) {
  const nlohmann::json list = nlohmann::json::parse(std::ifstream(path));
  EXPECT_EQ(list.size(), frames);
  std::vector<AffineMatrix> out;
  for (const nlohmann::json& entry : list) {
    EXPECT_TRUE(entry["aligned"].get<bool>()) << entry.dump();
    out.push_back(MatrixOf(entry));
  }
  return out;
}

// Frame f's value resampled with Lanczos-3 at reference pixel (x, y), literally: NaN off the
// frame, and where a missing sample lies among the taps, the nearest pixel's value.
float Literal(const Frame& f, const AffineMatrix& m, int x, int y) {
  const double u = m.X(x, y), v = m.Y(x, y);
  if (!(u >= -0.5 && v >= -0.5 && u < kW - 0.5 && v < kH - 0.5)) return kNaN;
  const double s = test::LiteralSample(f.Values, kW, kH, 1, 0, u, v, Interpolation::Lanczos3);
  if (std::isfinite(s)) return float(s);
  return f.Values[std::size_t(std::floor(v + 0.5)) * kW + std::size_t(std::floor(u + 0.5))];
}

struct Image {
  std::vector<float> Values;  // rows top first
  long Width = 0, Height = 0;
  int Bitpix = 0;
};

Image ReadImage(const std::string& path) {
  Image image;
  fitsfile* file = nullptr;
  int status = 0, naxis = 0;
  long axes[2] = {0, 0};
  fits_open_diskfile(&file, path.c_str(), READONLY, &status);
  fits_get_img_type(file, &image.Bitpix, &status);
  fits_get_img_dim(file, &naxis, &status);
  fits_get_img_size(file, 2, axes, &status);
  EXPECT_EQ(naxis, 2) << path;
  image.Width = axes[0];
  image.Height = axes[1];
  image.Values.resize(std::size_t(axes[0] * axes[1]));
  for (long r = 1; r <= axes[1] && status == 0; ++r) {
    long first[2] = {1, r};
    int anyNull = 0;
    fits_read_pix(file, TFLOAT, first, axes[0], nullptr,
                  image.Values.data() + std::size_t(axes[1] - r) * std::size_t(axes[0]), &anyNull,
                  &status);
  }
  fits_close_file(file, &status);
  EXPECT_EQ(status, 0) << path;
  return image;
}

double Card(const std::string& path, const char* key) {
  fitsfile* file = nullptr;
  int status = 0;
  double value = 0;
  fits_open_diskfile(&file, path.c_str(), READONLY, &status);
  fits_read_key_dbl(file, key, &value, nullptr, &status);
  fits_close_file(file, &status);
  EXPECT_EQ(status, 0) << path << " " << key;
  return value;
}

std::string TextCard(const std::string& path, const char* key) {
  fitsfile* file = nullptr;
  int status = 0;
  char value[FLEN_VALUE] = "";
  fits_open_diskfile(&file, path.c_str(), READONLY, &status);
  fits_read_key_str(file, key, value, nullptr, &status);
  fits_close_file(file, &status);
  EXPECT_EQ(status, 0) << path << " " << key;
  return value;
}

// Float sums of 36 products of values up to ~1e5 against float64: well below the differences
// of neighbouring pixels on a star, or of the samples of two frames.
void ExpectClose(float got, double want, const std::string& where) {
  ASSERT_NEAR(got, want, 0.2 + 2e-6 * std::abs(want)) << where;
}

TEST(PhysicalAlignedCombine, TheLinearResultCombinesTheLiterallyResampledValues) {
  struct Case {
    const CombineOperation* op;
    bool median;
  };
  for (const Case c : {Case{&AverageOperation(), false}, Case{&MedianOperation(), true}}) {
    SCOPED_TRACE(c.op->Name);
    test::TempDir dir;
    const std::vector<Frame> frames = WriteSeries(dir, ".fits");
    std::vector<std::string> paths;
    for (const Frame& f : frames) paths.push_back(f.Path);
    StackingOptions options;
    options.Values = SampleDomain::Physical;
    options.Alignment.Enabled = true;
    options.Alignment.Align.Method = AlignMethod::Stars;
    options.Alignment.Align.Reference = 1;
    options.Alignment.TransformsFile = dir.File("t.json");
    options.LinearFile = dir.File("lin.fits");
    RunObserver observer;
    ASSERT_EQ(StackingRun(paths, *c.op, dir.Path(), observer, options), RunOutcome::Done);
    const std::vector<AffineMatrix> m = ReadTransforms(dir.File("t.json"), frames.size());
    ASSERT_EQ(m[1], AffineMatrix{});

    const Image linear = ReadImage(options.LinearFile.string());
    ASSERT_EQ(linear.Bitpix, FLOAT_IMG);
    ASSERT_EQ(linear.Width, kW);
    ASSERT_EQ(linear.Height, kH);
    int none = 0, leftOut = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        std::vector<double> samples;
        for (std::size_t i = 0; i < frames.size(); ++i) {
          const float s = Literal(frames[i], m[i], x, y);
          if (!std::isnan(s)) samples.push_back(s);
          const double u = m[i].X(x, y), v = m[i].Y(x, y);
          if (std::isnan(s) && u >= -0.5 && v >= -0.5 && u < kW - 0.5 && v < kH - 0.5) ++leftOut;
        }
        const float got = linear.Values[std::size_t(y) * kW + x];
        const std::string where = std::to_string(x) + "," + std::to_string(y);
        if (samples.empty()) {
          ++none;
          ASSERT_TRUE(std::isnan(got)) << where;
          continue;
        }
        double want = 0;
        if (c.median) {
          std::sort(samples.begin(), samples.end());
          const std::size_t n = samples.size();
          want = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
        } else {
          for (double s : samples) want += s;
          want /= double(samples.size());
        }
        ExpectClose(got, want, where);
      }
    // The series does what it is for: the corner block is on no frame but the reference, where
    // it is missing; the other missing samples leave pixels with fewer samples than frames.
    EXPECT_EQ(none, 25);
    EXPECT_GE(leftOut - none, 2);

    // The grid and header are the reference frame's: its CRPIX and DATE-OBS, not frame 0's.
    const std::string lin = options.LinearFile.string();
    EXPECT_DOUBLE_EQ(Card(lin, "CRPIX1"), frames[1].CrPix1);
    EXPECT_DOUBLE_EQ(Card(lin, "CRPIX2"), frames[1].CrPix2);
    EXPECT_EQ(TextCard(lin, "DATE-OBS"), frames[1].Date);
    EXPECT_EQ(Card(lin, "NCOMBINE"), 3.0);
  }
}

TEST(PhysicalAlignedCombine, TheSameBitsAtAnyThreadCount) {
  test::TempDir dir;
  const std::vector<Frame> frames = WriteSeries(dir, ".fits");
  std::vector<std::string> paths;
  for (const Frame& f : frames) paths.push_back(f.Path);
  std::vector<std::vector<std::uint8_t>> results;
  // The last: the fewest workers, each resampling on its share of the 8 threads.
  const struct {
    int threads;
    std::uint64_t budget;
  } runs[] = {{1, 0}, {3, 0}, {8, 0}, {8, 1}};
  for (const auto& run : runs) {
    const int threads = run.threads;
    const std::string name = std::to_string(threads) + "-" + std::to_string(run.budget);
    StackingOptions options;
    options.Threads = threads;
    options.Values = SampleDomain::Physical;
    options.Mode = BandMode::FromImage;
    options.Alignment.Enabled = true;
    options.Alignment.Align.MemoryBudget = run.budget;
    options.LinearFile = dir.File("lin" + name + ".fits");
    const fs::path folder = dir.Path() / ("t" + name);
    RunObserver observer;
    ASSERT_EQ(StackingRun(paths, MedianOperation(), folder, observer, options), RunOutcome::Done);
    // The linear values and the toned TIFF; the file's DATE card is the time it was written.
    const Image linear = ReadImage(options.LinearFile.string());
    std::vector<std::uint8_t> bytes(linear.Values.size() * sizeof(float));
    std::memcpy(bytes.data(), linear.Values.data(), bytes.size());
    const std::vector<std::uint8_t> toned = test::ReadBytes((folder / "MedianResult.tif").string());
    bytes.insert(bytes.end(), toned.begin(), toned.end());
    results.push_back(std::move(bytes));
  }
  for (std::size_t k = 1; k < results.size(); ++k) EXPECT_TRUE(results[0] == results[k]) << k;
}

// Workers hold a whole frame each: as many as the threads, the frames and the memory allow.
TEST(AlignWorkers, AsManyAsTheThreadsTheFramesAndTheMemoryAllow) {
  const std::uint64_t frame = AlignFrameBytes(6000, 4000, 3, true);
  EXPECT_GT(frame, AlignFrameBytes(6000, 4000, 3, false));
  EXPECT_GT(AlignFrameBytes(6000, 4000, 3, false), AlignFrameBytes(6000, 4000, 1, false));
  const std::uint64_t plenty = 1000 * frame;
  const struct {
    int threads, count;
    std::uint64_t frameBytes, budget, room;
    AlignMethod method;
    int workers;
  } cases[] = {
      {8, 50, 0, 0, 0, AlignMethod::Stars, 8},               // no size known: no limit
      {8, 3, frame, plenty, plenty, AlignMethod::Stars, 3},  // fewer frames than threads
      {16, 50, frame, 6 * frame + 1, plenty, AlignMethod::Stars, 6},
      {16, 50, frame, frame / 2, plenty, AlignMethod::Stars, FewestAlignWorkers},
      {16, 50, frame, 0, plenty, AlignMethod::Stars,
       int(std::max<std::uint64_t>(FewestAlignWorkers, AlignFramesBudget / frame))},
      {2, 50, frame, frame / 2, plenty, AlignMethod::Stars, 2},
      {16, 50, frame, plenty, 2 * frame, AlignMethod::Stars, 2},  // the machine's room first
      {16, 50, frame, plenty, frame / 2, AlignMethod::Stars, 1},  // not even one: still one
      {16, 50, frame, plenty, plenty, AlignMethod::Phase, 4},
      // A combine resampling as it reads: six workers for a calibrated 3000 x 2000 frame of
      // values, as many as the threads for a small one.
      {16, 50, AlignFrameBytes(3000, 2000, 1, true), ReadAsResampledAlignBudget, plenty,
       AlignMethod::Stars, 6},
      {16, 50, AlignFrameBytes(1000, 1000, 1, true), ReadAsResampledAlignBudget, plenty,
       AlignMethod::Stars, 16},
  };
  for (const auto& c : cases) {
    AlignOptions options;
    options.Threads = c.threads;
    options.FrameBytes = c.frameBytes;
    options.MemoryBudget = c.budget;
    options.Method = c.method;
    EXPECT_EQ(AlignWorkers(options, c.count, c.room), c.workers)
        << c.threads << " threads, " << c.count << " frames, budget " << c.budget << ", room "
        << c.room;
  }
}

TEST(PhysicalAlign, WritesEachFrameResampledAsFloatFitsOnTheReferenceGrid) {
  test::TempDir dir;
  const std::vector<Frame> frames = WriteSeries(dir, ".fits");
  std::string output;
  ASSERT_EQ(test::RunCli({"align", "--quiet", "--values", "physical", "--reference", "2", "-o",
                          dir.File("out"), "--transforms", dir.File("t.json"), frames[0].Path,
                          frames[1].Path, frames[2].Path},
                         &output),
            0)
      << output;
  const std::vector<AffineMatrix> m = ReadTransforms(dir.File("t.json"), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = dir.File("out/f" + std::to_string(i) + ".fits");
    const Image image = ReadImage(path);
    ASSERT_EQ(image.Bitpix, FLOAT_IMG);
    ASSERT_EQ(image.Width, kW);
    ASSERT_EQ(image.Height, kH);
    int off = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        // The reference frame lies on its own grid: its values exactly.
        const float want = i == 1 ? frames[i].Values[std::size_t(y) * kW + x]
                                  : Literal(frames[i], m[i], x, y);
        const float got = image.Values[std::size_t(y) * kW + x];
        const std::string where = std::to_string(x) + "," + std::to_string(y);
        if (std::isnan(want)) {
          ++off;
          ASSERT_TRUE(std::isnan(got)) << where;
        } else if (i == 1) {
          ASSERT_EQ(got, want) << where;
        } else {
          ExpectClose(got, want, where);
        }
      }
    EXPECT_EQ(off > 1000, i != 1) << off;
    // The reference frame's grid (its CRPIX, the shift of this frame's own moved away), this
    // frame's own observation.
    EXPECT_DOUBLE_EQ(Card(path, "CRPIX1"), frames[1].CrPix1);
    EXPECT_DOUBLE_EQ(Card(path, "CRPIX2"), frames[1].CrPix2);
    EXPECT_EQ(TextCard(path, "CTYPE1"), "RA---TAN");
    EXPECT_EQ(TextCard(path, "CUNIT1"), "deg");
    EXPECT_EQ(TextCard(path, "DATE-OBS"), frames[i].Date);
    EXPECT_EQ(TextCard(path, "BUNIT"), "adu");
  }
}

TEST(PhysicalAlign, TheAlignedFramesAreFitsOnly) {
  test::TempDir dir;
  std::string output;
  EXPECT_EQ(test::RunCli({"align", "--values", "physical", "--format", "tiff", "-o",
                          dir.File("out"), dir.File("a.fits"), dir.File("b.fits")},
                         &output),
            2)
      << output;
  EXPECT_NE(output.find("32-bit float FITS"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(dir.File("out")));
}

// A frame of 64-bit integers with a value a float32 rounds is named once in an aligned run,
// combine or align, the frames with values it holds exactly not at all.
TEST(PhysicalAlign, AFrameWithValuesAFloatRoundsIsNamedOnce) {
  test::TempDir dir;
  const std::vector<Frame> frames = WriteSeries(dir, ".fits", LONGLONG_IMG);
  const std::vector<std::string> paths = {frames[0].Path, frames[1].Path, frames[2].Path};
  auto notes = [&](const std::vector<std::string>& shown) {
    int count = 0;
    for (const std::string& text : shown) {
      if (text.find("2^24") == std::string::npos) continue;
      ++count;
      EXPECT_NE(text.find(frames[2].Path), std::string::npos) << text;
    }
    return count;
  };
  {
    StackingOptions options;
    options.Values = SampleDomain::Physical;
    options.Alignment.Enabled = true;
    RunObserver observer;
    ScopedMessageCapture capture;
    ASSERT_EQ(StackingRun(paths, AverageOperation(), dir.Path(), observer, options),
              RunOutcome::Done);
    EXPECT_EQ(notes(capture.Messages()), 1);
  }
  std::string output;
  ASSERT_EQ(test::RunCli({"align", "--quiet", "--values", "physical", "-o", dir.File("out"),
                          paths[0], paths[1], paths[2]},
                         &output),
            0)
      << output;
  std::size_t count = 0;
  for (std::size_t at = output.find("2^24"); at != std::string::npos;
       at = output.find("2^24", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << output;
  EXPECT_NE(output.find("f2.fits holds values beyond 2^24"), std::string::npos) << output;
}

}  // namespace
}  // namespace framestack
