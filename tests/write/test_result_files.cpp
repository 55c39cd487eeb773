// The FITS files of a combine run: the linear result holds each method's statistic before
// rounding, the rejection map counts what the clipping took out, and both are files other
// FITS software reads without complaint.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/base/RunObserver.h"
#include "core/run/StackingRun.h"
#include "lib/FrameWriters.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct Stored {
  int Bitpix = 0;
  std::vector<long> Axes;
  std::vector<double> Data;  // stored order: FITS row 1 (the bottom row) first, plane by plane
};

Stored ReadStored(const fs::path& path) {
  Stored out;
  fitsfile* file = nullptr;
  int status = 0;
  if (fits_open_diskfile(&file, path.c_str(), READONLY, &status) != 0) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  int naxis = 0;
  fits_get_img_type(file, &out.Bitpix, &status);
  fits_get_img_dim(file, &naxis, &status);
  out.Axes.assign(std::size_t(naxis), 0);
  fits_get_img_size(file, naxis, out.Axes.data(), &status);
  long count = 1;
  for (long a : out.Axes) count *= a;
  out.Data.assign(std::size_t(count), 0.0);
  long first[3] = {1, 1, 1};
  int anyNull = 0;
  fits_read_pix(file, TDOUBLE, first, count, nullptr, out.Data.data(), &anyNull, &status);
  fits_close_file(file, &status);
  EXPECT_EQ(status, 0) << path;
  return out;
}

// Picture pixel (x, y), y counted from the top, channel c, of a stored W x H image.
double At(const Stored& s, int W, int H, int x, int y, int c) {
  return s.Data[(std::size_t(c) * std::size_t(H) + std::size_t(H - 1 - y)) * std::size_t(W) +
                std::size_t(x)];
}

// Frames of W x H x channels whose sample at (x, y, c) is value(frame, x, y, c).
std::vector<std::string> WriteFrames(const TempDir& dir, int count, int W, int H, int channels,
                                     const std::function<int(int, int, int, int)>& value,
                                     const std::string& telescope = "") {
  std::vector<std::string> frames;
  for (int f = 0; f < count; ++f) {
    std::vector<std::uint16_t> samples;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < channels; ++c) samples.push_back(std::uint16_t(value(f, x, y, c)));
    frames.push_back(dir.File("frame" + std::to_string(f) + ".fits"));
    tools::WriteFITS16(frames.back(), W, H, channels, samples.data(), telescope);
  }
  return frames;
}

int Base(int x, int y, int c) {
  return 1000 + 37 * x + 211 * y + 5000 * c;
}

// Frames with known values, so the statistic before rounding is known exactly: the file
// must hold it, not the rounded sample, in FITS's row order, whatever the threads.
TEST(LinearResult, HoldsEachMethodsStatisticBeforeRounding) {
  struct Case {
    std::string label;
    const CombineOperation* op;
    int frames;
    int channels;
    std::function<int(int, int, int, int)> offset;  // frame, x, y, c
    std::function<double(int, int, int)> expected;  // x, y, c: the exact statistic
  } cases[] = {
      // Offsets 0, 1, 1: the mean is Base + 2/3.
      {"Average of three, colour", &AverageOperation(), 3, 3,
       [](int f, int, int, int) { return f == 0 ? 0 : 1; },
       [](int x, int y, int c) { return Base(x, y, c) + 2.0 / 3.0; }},
      {"Average of two, grey", &AverageOperation(), 2, 1, [](int f, int, int, int) { return f; },
       [](int x, int y, int c) { return Base(x, y, c) + 0.5; }},
      // Four frames: the median is the mean of the two middle ones, Base + 1.5.
      {"Median of four", &MedianOperation(), 4, 3,
       [](int f, int x, int, int) { return (f * 7 + x) % 4; },
       [](int x, int y, int c) { return Base(x, y, c) + 1.5; }},
      {"Median of five", &MedianOperation(), 5, 1, [](int f, int, int, int) { return 3 * f; },
       [](int x, int y, int c) { return Base(x, y, c) + 6.0; }},
      // Eight equal samples and one far above: the outlier goes, the mean is Base.
      {"Sigma Clipping", &SigmaClippingOperation(), 9, 3,
       [](int f, int, int, int) { return f == 4 ? 30000 : 0; },
       [](int x, int y, int c) { return double(Base(x, y, c)); }},
      {"Sigma Median Clipping", &SigmaMedianClippingOperation(), 9, 1,
       [](int f, int, int, int) { return f == 2 ? 30000 : 0; },
       [](int x, int y, int c) { return double(Base(x, y, c)); }},
  };
  const int W = 13, H = 70;  // three strips, the last short
  for (const Case& c : cases) {
    TempDir dir;
    const auto frames = WriteFrames(
        dir, c.frames, W, H, c.channels,
        [&](int f, int x, int y, int ch) { return Base(x, y, ch) + c.offset(f, x, y, ch); });
    std::vector<std::uint8_t> plainResult;
    for (int threads : {1, 5}) {
      const fs::path out = dir.Path() / ("out" + std::to_string(threads));
      StackingOptions options;
      options.Threads = threads;
      options.LinearFile = out / "linear.fits";
      RunObserver observer;
      ASSERT_EQ(StackingRun(frames, *c.op, out, observer, options), RunOutcome::Done) << c.label;
      const Stored s = ReadStored(options.LinearFile);
      EXPECT_EQ(s.Bitpix, FLOAT_IMG) << c.label;
      ASSERT_EQ(s.Axes.size(), c.channels == 3 ? 3u : 2u) << c.label;
      EXPECT_EQ(s.Axes[0], W);
      EXPECT_EQ(s.Axes[1], H);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          for (int ch = 0; ch < c.channels; ++ch)
            ASSERT_EQ(At(s, W, H, x, y, ch), double(float(c.expected(x, y, ch))))
                << c.label << " at " << x << "," << y << " channel " << ch << ", " << threads
                << " threads";
      // Asking for the linear file changes nothing in the result.
      StackingOptions plain;
      RunObserver quiet;
      ASSERT_EQ(StackingRun(frames, *c.op, out / "plain", quiet, plain), RunOutcome::Done);
      EXPECT_EQ(test::ReadBytes((out / c.op->ResultFileName).string()),
                test::ReadBytes((out / "plain" / c.op->ResultFileName).string()))
          << c.label;
    }
  }
}

// The linear result kept in memory for the desktop's result window: the values the file
// holds, top row first, with or without the file; without it no file is written, and the
// toned result is the plain run's.
TEST(LinearResult, HeldInMemoryIsTheFilesValues) {
  struct Case {
    std::string label;
    const CombineOperation* op;
    int frames;
    int channels;
    BandMode mode;
    SampleDomain values;
  } cases[] = {
      {"Average, colour", &AverageOperation(), 3, 3, BandMode::Documented, SampleDomain::Documented},
      {"Median, grey", &MedianOperation(), 4, 1, BandMode::Documented, SampleDomain::Documented},
      {"Sigma Clipping, band from the image", &SigmaClippingOperation(), 9, 3, BandMode::FromImage,
       SampleDomain::Documented},
      {"Average, physical values", &AverageOperation(), 3, 3, BandMode::Documented,
       SampleDomain::Physical},
      {"Sigma Median Clipping, physical, grey", &SigmaMedianClippingOperation(), 9, 1,
       BandMode::Documented, SampleDomain::Physical},
  };
  const int W = 13, H = 70;  // three strips, the last short
  for (const Case& c : cases) {
    TempDir dir;
    const auto frames = WriteFrames(dir, c.frames, W, H, c.channels, [](int f, int x, int y, int ch) {
      return Base(x, y, ch) + (f * 7 + x + 3 * y) % 5 + (f == 1 && x == 4 ? 20000 : 0);
    });
    const auto run = [&](const fs::path& out, bool file, bool hold, StackingSummary& summary) {
      StackingOptions options;
      options.Threads = 3;
      options.Mode = c.mode;
      options.Values = c.values;
      if (file) options.LinearFile = out / "linear.fits";
      options.HoldLinear = hold;
      RunObserver observer;
      return StackingRun(frames, *c.op, out, observer, options, summary);
    };
    StackingSummary both, held, plain;
    ASSERT_EQ(run(dir.Path() / "both", true, true, both), RunOutcome::Done) << c.label;
    ASSERT_EQ(run(dir.Path() / "held", false, true, held), RunOutcome::Done) << c.label;
    ASSERT_EQ(run(dir.Path() / "plain", false, false, plain), RunOutcome::Done) << c.label;

    const Stored s = ReadStored(dir.Path() / "both" / "linear.fits");
    ASSERT_EQ(both.Linear.Width, W) << c.label;
    ASSERT_EQ(both.Linear.Height, H) << c.label;
    ASSERT_EQ(both.Linear.Channels, c.channels) << c.label;
    ASSERT_EQ(both.Linear.Values.size(), std::size_t(W) * H * c.channels) << c.label;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int ch = 0; ch < c.channels; ++ch)
          ASSERT_EQ(double(both.Linear.Values[(std::size_t(y) * W + x) * c.channels + ch]),
                    At(s, W, H, x, y, ch))
              << c.label << " at " << x << "," << y << " channel " << ch;
    EXPECT_EQ(held.Linear.Values, both.Linear.Values) << c.label;
    EXPECT_TRUE(plain.Linear.Values.empty()) << c.label;

    // Only the toned result in the folder of the run without the file, and its bytes are the
    // plain run's.
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(dir.Path() / "held"))
      written.push_back(entry.path().filename().string());
    EXPECT_EQ(written, std::vector<std::string>{c.op->ResultFileName}) << c.label;
    EXPECT_EQ(test::ReadBytes((dir.Path() / "held" / c.op->ResultFileName).string()),
              test::ReadBytes((dir.Path() / "plain" / c.op->ResultFileName).string()))
        << c.label;
    EXPECT_EQ(test::ReadBytes((dir.Path() / "both" / c.op->ResultFileName).string()),
              test::ReadBytes((dir.Path() / "plain" / c.op->ResultFileName).string()))
        << c.label;
  }
}

// One frame of nine is hot at a few pixels and channels: the map counts one there and
// nothing anywhere else, and the share rejected is those samples.
TEST(RejectionMap, CountsTheHotFrameWhereItIsHot) {
  const int W = 11, H = 33, hotFrame = 6;
  auto hot = [](int x, int y, int c) {
    return (x == 3 && y == 4) || (x == 10 && y == 32 && c == 1) || (y == 17 && c != 2);
  };
  std::size_t hotSamples = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c) hotSamples += hot(x, y, c) ? 1 : 0;
  TempDir dir;
  const auto frames = WriteFrames(dir, 9, W, H, 3, [&](int f, int x, int y, int c) {
    return f == hotFrame && hot(x, y, c) ? 65000 : Base(x, y, c);
  });
  for (const CombineOperation* op : {&SigmaClippingOperation(), &SigmaMedianClippingOperation()}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(op->Name) + ", " + std::to_string(threads) + " threads");
      const fs::path out = dir.Path() / ("out" + std::to_string(threads));
      StackingOptions options;
      options.Threads = threads;
      options.RejectionMapFile = out / "map.fits";
      options.LinearFile = out / "linear.fits";
      RunObserver observer;
      StackingSummary summary;
      ASSERT_EQ(StackingRun(frames, *op, out, observer, options, summary), RunOutcome::Done);
      const Stored map = ReadStored(options.RejectionMapFile);
      const Stored linear = ReadStored(options.LinearFile);
      EXPECT_EQ(map.Bitpix, SHORT_IMG);
      ASSERT_EQ(map.Axes.size(), 3u);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(At(map, W, H, x, y, c), hot(x, y, c) ? 1.0 : 0.0)
                << x << "," << y << " channel " << c;
            ASSERT_EQ(At(linear, W, H, x, y, c), double(Base(x, y, c)));
          }
      EXPECT_EQ(summary.RejectedSamples, hotSamples);
      EXPECT_EQ(summary.Samples, std::uint64_t(W) * H * 3 * 9);
    }
    // The command line writes the same map and tells the share.
    std::vector<std::string> args{op->Command,     "--quiet",         "-o",
                                  dir.File("cli"), "--rejection-map", dir.File("cli/map.fits")};
    args.insert(args.end(), frames.begin(), frames.end());
    std::string said;
    ASSERT_EQ(test::RunCli(args, &said), 0) << said;
    EXPECT_EQ(said, "Odmitnuto 0.27 % vzorku (26 z 9801).\n");
    EXPECT_EQ(test::ReadBytes(dir.File("cli/map.fits")).size(),
              test::ReadBytes(dir.File("out1/map.fits")).size());
    EXPECT_EQ(ReadStored(dir.File("cli/map.fits")).Data,
              ReadStored(dir.File("out1/map.fits")).Data);
  }
}

// Outputs are checked with the result before the run: none may replace an input or another
// output.
TEST(ResultFiles, MayNotReplaceAnInputOrEachOther) {
  TempDir dir;
  const auto frames =
      WriteFrames(dir, 8, 4, 30, 1, [](int f, int x, int y, int) { return 100 + f + x + y; });
  struct Case {
    std::string label;
    fs::path linear, map;
  } cases[] = {
      {"linear over a frame", frames[2], {}},
      {"map over a frame", {}, frames[0]},
      {"map over the linear result", dir.Path() / "same.fits", dir.Path() / "same.fits"},
  };
  for (const Case& c : cases) {
    StackingOptions options;
    options.LinearFile = c.linear;
    options.RejectionMapFile = c.map;
    RunObserver observer;
    ScopedMessageCapture capture;
    EXPECT_EQ(StackingRun(frames, SigmaClippingOperation(), dir.Path() / "out", observer, options),
              RunOutcome::Refused)
        << c.label;
    EXPECT_EQ(capture.Messages().size(), 1u) << c.label;
    EXPECT_FALSE(fs::exists(dir.Path() / "out" / "SigmaClippingResult.tif")) << c.label;
  }
  for (const auto& frame : frames) EXPECT_GT(fs::file_size(frame), 0u);
}

bool Works(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The files from the command line, as astropy and fitsverify see them: the header's cards
// (method, frames, clipping, the first frame's observation cards) and no warning.
TEST(ResultFiles, OpenInAstropyAndPassFitsverify) {
  const bool astropy = Works("/usr/bin/python3 -c 'import astropy.io.fits'");
  const bool fitsverify = Works("command -v fitsverify");
  if (!astropy && !fitsverify) GTEST_SKIP() << "neither astropy nor fitsverify is installed";
  TempDir dir;
  const auto frames = WriteFrames(
      dir, 8, 9, 31, 3,
      [](int f, int x, int y, int c) {
        return 500 + 3 * x + y + 100 * c + (f == 3 && x == 2 ? 9000 : 0);
      },
      "SOHO");
  std::vector<std::string> args{"sigma-median-clipping",
                                "--quiet",
                                "-o",
                                dir.File("out"),
                                "--linear",
                                dir.File("out/linear.fits"),
                                "--rejection-map",
                                dir.File("out/map.fits")};
  args.insert(args.end(), frames.begin(), frames.end());
  std::string output;
  ASSERT_EQ(test::RunCli(args, &output), 0) << output;
  if (fitsverify) {
    for (const char* name : {"linear.fits", "map.fits"}) {
      const std::string command = "fitsverify -q '" + dir.File(std::string("out/") + name) + "'";
      EXPECT_TRUE(Works(command)) << command;
    }
  }
  if (astropy) {
    const std::string script = dir.File("check.py");
    test::WriteText(script,
                    "import sys, warnings\n"
                    "warnings.simplefilter('error')\n"
                    "from astropy.io import fits\n"
                    "with fits.open(sys.argv[1]) as f:\n"
                    "    h = f[0].header; d = f[0].data\n"
                    "    assert d.shape == (3, 31, 9), d.shape\n"
                    "    assert h['COMBMETH'] == 'Sigma Median Clipping', h['COMBMETH']\n"
                    "    assert h['NCOMBINE'] == 8\n"
                    "    assert h['CLIPPASS'] == 3 and h['CLIPREPL'] is True\n"
                    "    assert h['TELESCOP'] == 'SOHO', h.get('TELESCOP')\n"
                    "    hist = [str(c) for c in h['HISTORY']]\n"
                    "    assert any(t.endswith('frame0.fits') for t in hist), hist\n"
                    "    assert any(t.endswith('frame7.fits') for t in hist), hist\n"
                    "    if sys.argv[2] == 'map':\n"
                    "        assert d.dtype.kind == 'u' and int(d[0, 31 - 1 - 5, 2]) == 1\n"
                    "    else:\n"
                    "        assert d.dtype.kind == 'f'\n");
    for (const char* kind : {"linear", "map"}) {
      const std::string command = "/usr/bin/python3 '" + script + "' '" +
                                  dir.File(std::string("out/") + kind + ".fits") + "' " + kind;
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
  }
}

}  // namespace
}  // namespace framestack
