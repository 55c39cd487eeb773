// Combine runs in physical values: a series of one frame combines to that frame as astropy
// reads it (no offset, no clamp, missing samples missing) by every method, in the linear
// file and for every kind of FITS frame; the results are the same bits at any thread count;
// 8 and 16-bit raster frames and float TIFF frames give their stored values; a frame whose
// values a float32 rounds is named in a note.
#include <fitsio.h>
#include <tiffio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "combine/CombineFixtures.h"
#include "core/base/Messages.h"
#include "core/run/StackingRun.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

std::string Fixture(const std::string& name) {
  return std::string(FRAMESTACK_TEST_DIR) + "/combine/fixtures/physical/" + name;
}

std::vector<float> ReadF32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// The linear file's values as the loader orders them: rows top first, planes interleaved.
std::vector<float> ReadLinear(const std::string& path, int& channels) {
  fitsfile* file = nullptr;
  int status = 0, naxis = 0;
  long axes[3] = {0, 0, 1};
  fits_open_diskfile(&file, path.c_str(), READONLY, &status);
  fits_get_img_dim(file, &naxis, &status);
  fits_get_img_size(file, 3, axes, &status);
  channels = naxis == 3 ? int(axes[2]) : 1;
  const long W = axes[0], H = axes[1];
  std::vector<float> out(std::size_t(W * H * channels));
  std::vector<float> row(static_cast<std::size_t>(W));
  for (long c = 0; c < channels; ++c)
    for (long r = 1; r <= H; ++r) {
      long first[3] = {1, r, c + 1};
      int anyNull = 0;
      fits_read_pix(file, TFLOAT, first, W, nullptr, row.data(), &anyNull, &status);
      for (long x = 0; x < W; ++x)
        out[std::size_t(((H - r) * W + x) * channels + c)] = row[std::size_t(x)];
    }
  fits_close_file(file, &status);
  EXPECT_EQ(status, 0) << path;
  return out;
}

TEST(PhysicalRun, ASeriesOfOneFrameGivesThatFrameAsAstropyReadsIt) {
  const char* fixtures[] = {
      "bitpix8_scaled.fits",  "bitpix16_sdo.fits", "bitpix16_blank_scaled.fits",
      "bitpix32_scaled.fits", "bitpix64.fits",     "bitpix-32.fits",
      "bitpix-32_unit.fits",  "bitpix-64.fits",    "cube_rgb16.fits",
      // 16-bit samples plus a whole offset (none, or BZERO 32768), converted as vectors
      "bitpix16.fits",        "bitpix16_unsigned.fits"};
  const CombineOperation* ops[] = {&AverageOperation(), &MedianOperation(),
                                   &SigmaClippingOperation(), &SigmaMedianClippingOperation()};
  for (const char* name : fixtures) {
    const std::vector<float> want = ReadF32(Fixture(name) + ".expected.f32");
    for (const CombineOperation* op : ops) {
      SCOPED_TRACE(std::string(name) + ", " + op->Name);
      test::TempDir dir;
      const std::vector<std::string> frames(std::size_t(op->FewestFrames), Fixture(name));
      StackingOptions options;
      options.Values = SampleDomain::Physical;
      options.LinearFile = dir.File("lin.fits");
      test::RecordingObserver observer;
      ASSERT_EQ(StackingRun(frames, *op, dir.Path(), observer, options), RunOutcome::Done);
      int channels = 0;
      const std::vector<float> got = ReadLinear(options.LinearFile.string(), channels);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        if (std::isnan(want[k]))
          EXPECT_TRUE(std::isnan(got[k])) << "sample " << k;
        else
          EXPECT_EQ(got[k], want[k]) << "sample " << k;
      }
      EXPECT_TRUE(std::filesystem::exists(dir.Path() / op->ResultFileName));
    }
  }
}

void WriteFloatFrame(const std::string& path, int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 50.0f);
  std::vector<float> values(std::size_t(width) * std::size_t(height));
  for (std::size_t k = 0; k < values.size(); ++k) {
    values[k] = 1e5f + 3.0f * float(k % 97) + noise(rng);
    if (rng() % 41 == 0) values[k] = std::numeric_limits<float>::quiet_NaN();
    if (rng() % 53 == 0) values[k] = 9e6f;
  }
  fitsfile* file = nullptr;
  int status = 0;
  fits_create_diskfile(&file, path.c_str(), &status);
  long axes[2] = {width, height};
  fits_create_img(file, FLOAT_IMG, 2, axes, &status);
  fits_write_img(file, TFLOAT, 1, LONGLONG(values.size()), values.data(), &status);
  fits_close_file(file, &status);
  ASSERT_EQ(status, 0);
}

// Raster frames of 8 and 16 bits: the values stored (the PIL-read fixtures), not widened.
TEST(PhysicalRun, IntegerRasterFramesGiveTheirStoredValues) {
  for (const char* name : {"png/grey8.png", "png/rgb8.png", "png/grey16.png", "png/rgb16.png"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(FRAMESTACK_TEST_DIR) + "/image/fixtures/" + name;
    std::vector<std::uint8_t> raw =
        test::ReadBytes(path.substr(0, path.size() - 4) + ".expected.raw");
    std::vector<std::uint16_t> want(raw.size() / 2);
    std::memcpy(want.data(), raw.data(), want.size() * 2);
    test::TempDir dir;
    StackingOptions options;
    options.Values = SampleDomain::Physical;
    options.LinearFile = dir.File("lin.fits");
    test::RecordingObserver observer;
    ASSERT_EQ(StackingRun({path, path}, MedianOperation(), dir.Path(), observer, options),
              RunOutcome::Done);
    int channels = 0;
    const std::vector<float> got = ReadLinear(options.LinearFile.string(), channels);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], float(want[k])) << k;
  }
}

TEST(PhysicalRun, TheSameBitsAtAnyThreadCount) {
  test::TempDir dir;
  std::vector<std::string> frames;
  for (int i = 0; i < 9; ++i) {
    frames.push_back(dir.File("f" + std::to_string(i) + ".fits"));
    WriteFloatFrame(frames.back(), 203, 97, 100 + unsigned(i));
  }
  const CombineOperation* ops[] = {&AverageOperation(), &MedianOperation(),
                                   &SigmaClippingOperation(), &SigmaMedianClippingOperation()};
  for (const CombineOperation* op : ops) {
    SCOPED_TRACE(op->Name);
    std::vector<std::uint8_t> firstLinear, firstToned, firstMap;
    for (int threads : {1, 2, 7, 15}) {
      const std::filesystem::path out =
          dir.Path() / (std::string(op->Command) + std::to_string(threads));
      StackingOptions options;
      options.Threads = threads;
      options.Values = SampleDomain::Physical;
      options.LinearFile = out / "lin.fits";
      if (RejectsSamples(*op)) options.RejectionMapFile = out / "rej.fits";
      test::RecordingObserver observer;
      ASSERT_EQ(StackingRun(frames, *op, out, observer, options), RunOutcome::Done);
      // The FITS files carry their date: the data after the header is compared.
      auto data = [](const std::filesystem::path& p) {
        std::vector<std::uint8_t> bytes = test::ReadBytes(p.string());
        return std::vector<std::uint8_t>(bytes.begin() + 2880 * 2, bytes.end());
      };
      const auto linear = data(options.LinearFile);
      const auto toned = test::ReadBytes((out / op->ResultFileName).string());
      const auto map =
          RejectsSamples(*op) ? data(options.RejectionMapFile) : std::vector<std::uint8_t>{};
      if (threads == 1) {
        firstLinear = linear;
        firstToned = toned;
        firstMap = map;
      } else {
        EXPECT_EQ(linear, firstLinear) << threads << " threads";
        EXPECT_EQ(toned, firstToned) << threads << " threads";
        EXPECT_EQ(map, firstMap) << threads << " threads";
      }
    }
  }
}

// A float TIFF of width x height pixels of channels samples, deflated in strips of 3 rows.
void WriteFloatTiff(const std::string& path, int width, int height, int channels,
                    const std::vector<float>& values) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3);
  for (int y = 0; y < height; ++y) {
    std::vector<float> row(values.begin() + std::ptrdiff_t(y) * width * channels,
                           values.begin() + std::ptrdiff_t(y + 1) * width * channels);
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), std::uint32_t(y), 0), 1);
  }
  TIFFClose(tif);
}

// Float TIFF frames, which only the library decodes, give their values as stored: negative,
// beyond 65535, fractional, a NaN missing; not the documented load's [0, 1] scaling.
TEST(PhysicalRun, FloatTiffFramesGiveTheirStoredValues) {
  test::TempDir dir;
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    const int w = 7, h = 5;
    std::vector<float> values(std::size_t(w * h * channels));
    for (std::size_t k = 0; k < values.size(); ++k)
      values[k] = float(k % 3 == 0 ? -12.25 * double(k) : 70000.5 + double(k) / 8.0);
    values[4] = std::numeric_limits<float>::quiet_NaN();
    const std::string frame = dir.File("float" + std::to_string(channels) + ".tif");
    WriteFloatTiff(frame, w, h, channels, values);
    StackingOptions options;
    options.Values = SampleDomain::Physical;
    options.LinearFile = dir.File("lin" + std::to_string(channels) + ".fits");
    test::RecordingObserver observer;
    ASSERT_EQ(StackingRun({frame, frame}, AverageOperation(), dir.Path(), observer, options),
              RunOutcome::Done);
    int got = 0;
    const std::vector<float> linear = ReadLinear(options.LinearFile.string(), got);
    ASSERT_EQ(got, channels);
    ASSERT_EQ(linear.size(), values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (std::isnan(values[k]))
        EXPECT_TRUE(std::isnan(linear[k])) << k;
      else
        EXPECT_EQ(linear[k], values[k]) << k;
    }
  }
}

// A plain or compressed FITS frame of 32 or 64-bit integers (BITPIX 32 and 64) with values a
// float32 holds exactly and one with a value it does not: the second is named in one note, the
// first not at all, whether the frame is read in place or through the FITS library.
TEST(PhysicalRun, AFrameWithValuesAFloatRoundsIsNamedOnce) {
  struct Case {
    int bitpix;
    const char* suffix;
  };
  for (const Case c : {Case{LONG_IMG, ".fits"}, Case{LONGLONG_IMG, ".fits"},
                       Case{LONG_IMG, ".fits.gz"}}) {
    SCOPED_TRACE(std::to_string(c.bitpix) + c.suffix);
    test::TempDir dir;
    auto write = [&](const std::string& name, long long big) {
      const std::string path = dir.File(name + c.suffix);
      fitsfile* file = nullptr;
      int status = 0;
      long axes[2] = {4, 3};
      fits_create_file(&file, ("!" + path).c_str(), &status);
      fits_create_img(file, c.bitpix, 2, axes, &status);
      std::vector<long long> values(12, 1000);
      values[7] = big;
      fits_write_img(file, TLONGLONG, 1, 12, values.data(), &status);
      fits_close_file(file, &status);
      EXPECT_EQ(status, 0);
      return path;
    };
    const std::string exact = write("exact", 16777216);
    const std::string rounded = write("rounded", 16777217);
    StackingOptions options;
    options.Values = SampleDomain::Physical;
    test::RecordingObserver observer;
    std::vector<std::string> shown;
    {
      ScopedMessageCapture capture;
      ASSERT_EQ(StackingRun({exact, rounded, exact}, MedianOperation(), dir.Path(), observer,
                            options),
                RunOutcome::Done);
      shown = capture.Messages();
    }
    int notes = 0;
    for (const std::string& text : shown) {
      if (text.find("2^24") == std::string::npos) continue;
      ++notes;
      EXPECT_NE(text.find(rounded), std::string::npos) << text;
    }
    EXPECT_EQ(notes, 1);
  }
}

// A TIFF of 8 or 16-bit samples of the given sample format (signed, or 16-bit floats), grey or
// RGB, plain (read in place) or deflated (decoded by the library); samples given as stored bits.
void WriteTiff(const std::string& path, int width, int height, int channels, int bits,
               int format, bool deflate, const std::vector<std::uint16_t>& stored) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  const std::size_t row = std::size_t(width) * std::size_t(channels);
  for (int y = 0; y < height; ++y) {
    std::vector<std::uint8_t> bytes(row * std::size_t(bits / 8));
    for (std::size_t k = 0; k < row; ++k) {
      const std::uint16_t v = stored[std::size_t(y) * row + k];
      if (bits == 8)
        bytes[k] = std::uint8_t(v);
      else
        std::memcpy(&bytes[2 * k], &v, 2);
    }
    ASSERT_EQ(TIFFWriteScanline(tif, bytes.data(), std::uint32_t(y), 0), 1);
  }
  TIFFClose(tif);
}

// The TIFF sample format, which the documented load does not look at: signed 16-bit samples
// give their signed values, read in place or decoded; signed bytes and 16-bit floats, which
// would otherwise be taken as unsigned integers, are refused by name.
TEST(PhysicalRun, TiffSampleFormatsAreReadAsStoredOrRefused) {
  test::TempDir dir;
  const int w = 6, h = 4;
  struct Case {
    const char* what;
    int channels, bits, format;
    bool deflate, read;
    RunOutcome refused = RunOutcome::Failed;
    const char* why = " cannot be read in physical values";
  };
  const Case cases[] = {
      {"signed 16-bit", 1, 16, SAMPLEFORMAT_INT, false, true},
      {"signed 16-bit RGB", 3, 16, SAMPLEFORMAT_INT, false, true},
      {"signed 16-bit, deflated", 1, 16, SAMPLEFORMAT_INT, true, true},
      {"unsigned 16-bit, deflated", 3, 16, SAMPLEFORMAT_UINT, true, true},
      {"signed bytes", 1, 8, SAMPLEFORMAT_INT, false, false},
      {"16-bit floats", 1, 16, SAMPLEFORMAT_IEEEFP, false, false},
      // The library's describer refuses these before the run, as in documented units.
      {"16-bit floats, deflated", 1, 16, SAMPLEFORMAT_IEEEFP, true, false, RunOutcome::Refused,
       "  has unsupported data format (16 bit)"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint16_t> stored(std::size_t(w * h * c.channels));
    for (std::size_t k = 0; k < stored.size(); ++k)
      stored[k] = std::uint16_t(std::int16_t(int(k) * 2311 - 30000));
    const std::string frame = dir.File("t" + std::to_string(index++) + ".tif");
    WriteTiff(frame, w, h, c.channels, c.bits, c.format, c.deflate, stored);
    StackingOptions options;
    options.Values = SampleDomain::Physical;
    options.LinearFile = dir.File("lin" + std::to_string(index) + ".fits");
    test::RecordingObserver observer;
    std::vector<std::string> shown;
    RunOutcome outcome;
    {
      ScopedMessageCapture capture;
      outcome = StackingRun({frame, frame}, MedianOperation(), dir.Path(), observer, options);
      shown = capture.Messages();
    }
    if (!c.read) {
      EXPECT_EQ(outcome, c.refused);
      ASSERT_FALSE(shown.empty());
      EXPECT_NE(shown.back().find(frame.substr(frame.rfind('/') + 1) + c.why), std::string::npos)
          << shown.back();
      continue;
    }
    ASSERT_EQ(outcome, RunOutcome::Done);
    int got = 0;
    const std::vector<float> linear = ReadLinear(options.LinearFile.string(), got);
    ASSERT_EQ(got, c.channels);
    ASSERT_EQ(linear.size(), stored.size());
    for (std::size_t k = 0; k < stored.size(); ++k) {
      const float want = c.format == SAMPLEFORMAT_INT ? float(std::int16_t(stored[k]))
                                                      : float(stored[k]);
      EXPECT_EQ(linear[k], want) << k;
    }
  }
}

// 16-bit FITS frames whose values are the stored integer plus a whole offset (signed as
// stored, and unsigned through BZERO 32768) are converted many samples a step: rows of 37
// samples (vector steps and a tail) must give every stored value, extremes included.
TEST(PhysicalRun, SixteenBitFramesWithAWholeOffsetGiveEveryValue) {
  const long W = 37, H = 4;
  std::mt19937 rng(16);
  for (const bool unsignedSamples : {false, true}) {
    SCOPED_TRACE(unsignedSamples ? "BZERO 32768" : "signed");
    test::TempDir dir;
    const std::string path = dir.File("frame.fits");
    std::vector<long> values(std::size_t(W * H));  // rows top first
    for (std::size_t k = 0; k < values.size(); ++k) {
      const long low = unsignedSamples ? 0 : -32768, high = unsignedSamples ? 65535 : 32767;
      values[k] = k == 0   ? low
                  : k == 1 ? high
                           : std::uniform_int_distribution<long>(low, high)(rng);
    }
    fitsfile* file = nullptr;
    int status = 0;
    long axes[2] = {W, H};
    fits_create_diskfile(&file, path.c_str(), &status);
    fits_create_img(file, unsignedSamples ? USHORT_IMG : SHORT_IMG, 2, axes, &status);
    for (long r = 1; r <= H; ++r) {
      long first[2] = {1, r};
      fits_write_pix(file, TLONG, first, W, values.data() + std::size_t((H - r) * W), &status);
    }
    fits_close_file(file, &status);
    ASSERT_EQ(status, 0);
    StackingOptions options;
    options.Values = SampleDomain::Physical;
    options.LinearFile = dir.File("lin.fits");
    test::RecordingObserver observer;
    ASSERT_EQ(StackingRun({path, path}, AverageOperation(), dir.Path(), observer, options),
              RunOutcome::Done);
    int channels = 0;
    const std::vector<float> got = ReadLinear(options.LinearFile.string(), channels);
    ASSERT_EQ(got.size(), values.size());
    for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(got[k], float(values[k])) << k;
  }
}

}  // namespace
}  // namespace framestack
