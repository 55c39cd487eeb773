// The result writer puts each strip's rows straight into the file, from several threads at
// once: the file must be, byte for byte, the one the FITS library makes when it is given the
// same header and the rows one by one.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/base/Messages.h"
#include "core/write/FITSWriter.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using test::TempDir;
using Content = FitsResultWriter::Content;

bool FloatKind(Content content) {
  return content == Content::Linear || content == Content::AlignedValues;
}

// Interleaved samples, top row first. Floats take in NaN, infinities, signed zeros, tiny
// and huge values; counts the whole 16-bit range, both sides of BZERO.
std::vector<float> FloatSamples(std::size_t count, std::mt19937& random) {
  const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           -0.0f,
                           0.0f,
                           std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::max(),
                           -65535.5f,
                           1e-30f};
  std::uniform_real_distribution<float> value(-70000.0f, 70000.0f);
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = i % 7 == 3 ? special[(i / 7) % std::size(special)] : value(random);
  return out;
}

std::vector<std::uint16_t> CountSamples(std::size_t count, std::mt19937& random) {
  const std::uint16_t special[] = {0, 1, 32767, 32768, 32769, 65534, 65535};
  std::uniform_int_distribution<int> value(0, 65535);
  std::vector<std::uint16_t> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = i % 5 == 2 ? special[(i / 5) % std::size(special)] : std::uint16_t(value(random));
  return out;
}

// A header of several blocks: clipping cards, frame names and history lines.
ResultFitsHeader LongHeader() {
  ResultFitsHeader header;
  header.Method = "Sigma Clipping";
  header.Clipping = ClipParameters{};
  for (int i = 0; i < 30; ++i) header.FrameNames.push_back("frame_" + std::to_string(i) + ".fits");
  header.LeftOut = {"late.fits"};
  header.History = {"tuned: " + std::string(150, 'x')};
  return header;
}

// Strips of random heights (1..7 rows) written in random order by `threads` threads at once.
template <typename Sample>
void WriteInStrips(const std::string& path, int width, int height, int channels, Content content,
                   const std::vector<Sample>& samples, int threads, std::mt19937& random) {
  std::vector<std::pair<int, int>> strips;  // first row, rows
  for (int y = 0; y < height;) {
    const int rows = std::min(height - y, 1 + int(random() % 7));
    strips.emplace_back(y, rows);
    y += rows;
  }
  std::shuffle(strips.begin(), strips.end(), random);
  FitsResultWriter writer(path, width, height, channels, content, LongHeader());
  const std::size_t rowSamples = std::size_t(width) * std::size_t(channels);
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  auto work = [&] {
    for (std::size_t s = next++; s < strips.size(); s = next++) {
      try {
        writer.WriteRows(strips[s].first, strips[s].second,
                         samples.data() + std::size_t(strips[s].first) * rowSamples);
      } catch (...) {
        ++failures;
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  ASSERT_EQ(failures.load(), 0);
  writer.Commit();
}

// The same header (copied by the library from the written file, DATE included) and the same
// samples given to the library a row at a time, in the FITS row order, plane after plane.
template <typename Sample>
void WriteReference(const std::string& from, const std::string& path, int width, int height,
                    int channels, const std::vector<Sample>& samples) {
  fitsfile* in = nullptr;
  fitsfile* out = nullptr;
  int status = 0;
  fits_open_diskfile(&in, from.c_str(), READONLY, &status);
  fits_create_diskfile(&out, path.c_str(), &status);
  fits_copy_header(in, out, &status);
  fits_close_file(in, &status);
  ASSERT_EQ(status, 0);
  const int type = std::is_same_v<Sample, float> ? TFLOAT : TUSHORT;
  std::vector<Sample> row(static_cast<std::size_t>(width));
  for (int c = 0; c < channels; ++c) {
    for (int fitsRow = 1; fitsRow <= height; ++fitsRow) {
      const int y = height - fitsRow;  // top row first in samples
      for (int x = 0; x < width; ++x)
        row[std::size_t(x)] =
            samples[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * std::size_t(channels) +
                    std::size_t(c)];
      long first[3] = {1, long(fitsRow), long(c + 1)};
      fits_write_pix(out, type, first, long(width), row.data(), &status);
    }
  }
  fits_close_file(out, &status);
  ASSERT_EQ(status, 0);
}

struct StripCase {
  Content Kind;
  int Width, Height, Channels;
};

std::string KindName(Content content) {
  switch (content) {
    case Content::Linear: return "Linear";
    case Content::RejectionCounts: return "RejectionCounts";
    case Content::AlignedFrame: return "AlignedFrame";
    case Content::AlignedValues: return "AlignedValues";
  }
  return "?";
}

TEST(FitsStripBytes, StripsInRandomOrderFromManyThreadsGiveTheLibrarysFile) {
  // Odd sizes; 24 x 30 floats and 48 x 30 counts fill their last block exactly (no padding).
  const StripCase cases[] = {
      {Content::Linear, 37, 23, 1},          {Content::Linear, 101, 19, 3},
      {Content::Linear, 24, 30, 1},          {Content::Linear, 1, 1, 3},
      {Content::RejectionCounts, 37, 23, 3}, {Content::RejectionCounts, 48, 30, 1},
      {Content::RejectionCounts, 1, 41, 1},  {Content::AlignedFrame, 53, 29, 3},
      {Content::AlignedFrame, 7, 3, 1},      {Content::AlignedValues, 61, 17, 3},
      {Content::AlignedValues, 29, 31, 1},
  };
  const bool verify = std::system("command -v fitsverify >/dev/null 2>&1") == 0;
  TempDir dir;
  std::mt19937 random(20261221);
  for (const StripCase& c : cases) {
    const std::size_t count = std::size_t(c.Width) * std::size_t(c.Height) * std::size_t(c.Channels);
    const std::vector<float> values = FloatSamples(count, random);
    const std::vector<std::uint16_t> counts = CountSamples(count, random);
    for (int threads : {1, 8}) {
      SCOPED_TRACE(KindName(c.Kind) + " " + std::to_string(c.Width) + "x" +
                   std::to_string(c.Height) + "x" + std::to_string(c.Channels) + ", " +
                   std::to_string(threads) + " threads");
      const std::string written = dir.File("strips.fits");
      const std::string reference = dir.File("reference.fits");
      if (FloatKind(c.Kind)) {
        WriteInStrips(written, c.Width, c.Height, c.Channels, c.Kind, values, threads, random);
        WriteReference(written, reference, c.Width, c.Height, c.Channels, values);
      } else {
        WriteInStrips(written, c.Width, c.Height, c.Channels, c.Kind, counts, threads, random);
        WriteReference(written, reference, c.Width, c.Height, c.Channels, counts);
      }
      const std::vector<std::uint8_t> bytes = test::ReadBytes(written);
      EXPECT_EQ(bytes.size() % 2880, 0u);
      EXPECT_GT(bytes.size(), 2u * 2880u) << "the header should span several blocks";
      EXPECT_TRUE(bytes == test::ReadBytes(reference));
      if (verify) {
        int status = 0;
        const std::string out = test::OutputOf("fitsverify '" + written + "' 2>&1", status);
        EXPECT_NE(out.find("Verification found 0 warning(s) and 0 error(s)."), std::string::npos)
            << out;
      }
      std::filesystem::remove(written);
      std::filesystem::remove(reference);
    }
  }
}

// A run takes its float result back from the file before it commits it: any rows, in any
// order, come back with the bits they were written with (NaN, infinities, signed zeros).
TEST(FitsStripBytes, RowsReadBackAreTheBitsWritten) {
  TempDir dir;
  std::mt19937 random(7);
  for (const std::int32_t channels : {1, 3}) {
    const std::int32_t width = 37, height = 23;
    const std::size_t row = std::size_t(width) * std::size_t(channels);
    const std::vector<float> values = FloatSamples(row * std::size_t(height), random);
    ResultFitsHeader header;
    FitsResultWriter writer(dir.File("back.fits"), width, height, channels, Content::Linear,
                            header);
    for (std::int32_t y = 0; y < height; y += 5)
      writer.WriteRows(y, std::min(5, height - y), values.data() + std::size_t(y) * row);
    for (const auto& [first, rows] : {std::pair{0, 23}, std::pair{22, 1}, std::pair{3, 7}}) {
      std::vector<float> back(std::size_t(rows) * row, 1.0f);
      writer.ReadRows(first, rows, back.data());
      EXPECT_EQ(std::memcmp(back.data(), values.data() + std::size_t(first) * row,
                            back.size() * sizeof(float)),
                0)
          << channels << " channels, rows " << first << " + " << rows;
    }
    EXPECT_THROW(writer.ReadRows(20, 4, nullptr), IoError);
    writer.Commit();
  }
}

}  // namespace
}  // namespace framestack
