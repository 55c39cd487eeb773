/*
 * Models the background of a reference frame and subtracts it from frames. BlockMedians reduces
 * each channel to 10 x 10 medians, BackgroundMaps widens them to one 3600 x 3600 map per channel
 * through the FFT pair, and SubtractBackground looks up a map entry for each output pixel. They
 * run in that order and share nothing but the arrays the caller passes along. Block and row work
 * is spread over the caller's WorkerPool, each task writing only its own part of the result.
 */
#include "core/normalise/Normalise.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/Messages.h"
#include "core/base/Rounding.h"
#include "core/base/WorkerPool.h"
#include "core/fft/FFT.h"
#include "core/io/frame/MyGlobal.h"
#include "core/base/Paths.h"
#include "core/io/Formats.h"

namespace framestack {
namespace {

constexpr std::size_t kMapPoints = std::size_t(kMapSize) * kMapSize;
constexpr int kChannels = 3;
constexpr int kBlocks = kBlockRows * kBlockColumns;

// Where sample (channel, pixel) of a loaded frame lies in its buffer (the loader has
// interleaved any colour planes): grey frames give their one sample for R, G and B.
struct SampleLayout {
  // Both steps count 16-bit samples, not bytes.
  std::size_t pixelStep = 3;
  std::size_t channelStep = 1;
};

SampleLayout LayoutOf(const TImgRec& image) {
  // With four channels the pixel step is 4, so the fourth sample is skipped. Below three channels,
  // channelStep 0 makes R, G and B read the same sample.
  if (image.Channels >= 3) return {std::size_t(image.Channels), 1};
  return {std::size_t(std::max(image.Channels, 1)), 0};
}


}  // namespace

std::size_t SamplesOf(const TImgRec& image) {
  return std::size_t(image.Width) * std::size_t(image.Height) *
         std::size_t(std::max(image.Channels, 1));
}

// BlockMedians[channel][p][q] of the reference frame. The 300 medians are independent, so
// they are taken in parallel, each thread with a sample count table of its own.
std::array<Medians, kChannels> BlockMedians(const TImgRec& image, const PixelBuffer& buffer,
                                            int blockWidth, int blockHeight, WorkerPool& pool) {
  std::array<Medians, kChannels> medians{};
  const SampleLayout layout = LayoutOf(image);
  const std::uint16_t* samples = buffer.Words();
  const std::size_t width = std::size_t(image.Width);
  const std::size_t count = std::size_t(blockWidth) * std::size_t(blockHeight);
  std::vector<std::vector<std::uint32_t>> counts(std::size_t(pool.Threads()));
  pool.ParallelFor(kBlocks * kChannels, 1, pool.Threads(),
                   [&](std::int64_t begin, std::int64_t end, int thread) {
                     auto& table = counts[std::size_t(thread)];
                     table.resize(65536);
                     for (std::int64_t task = begin; task < end; ++task) {
                       // Task 137, for example, is block 45 and channel 2, hence p = 4 and q = 5.
                       const int block = int(task) / kChannels;
                       const int channel = int(task) % kChannels;
                       const int p = block / kBlockColumns;
                       const int q = block % kBlockColumns;
                       // The table still holds the counts of this thread's previous task.
                       std::fill(table.begin(), table.end(), 0u);
                       for (int y = p * blockHeight; y < (p + 1) * blockHeight; ++y) {
                         // Rows advance by the full frame width, so the frame must be at least 10
                         // blocks wide and high; pixels beyond the tenth block are not counted.
                         const std::uint16_t* row =
                             samples +
                             (std::size_t(y) * width + std::size_t(q) * blockWidth) *
                                 layout.pixelStep +
                             channel * layout.channelStep;
                         for (int x = 0; x < blockWidth; ++x)
                           ++table[row[std::size_t(x) * layout.pixelStep]];
                       }
                       medians[channel][block] = CountedMedian(table, count);
                     }
                   });
  return medians;
}

// One BackgroundMap per channel, R, G, B after one another in maps.
void BackgroundMaps(const std::array<Medians, kChannels>& medians,
                    std::vector<std::uint16_t>& maps) {
  // One grid serves all channels: each pass overwrites the same corner, and the inverse transform
  // leaves its input unchanged.
  std::vector<ComplexSingle> SpectrumGrid(kMapPoints);  // zero outside the 10 x 10 corner
  for (int channel = 0; channel < kChannels; ++channel) {
    // maps must already hold three times kMapPoints entries; it is not resized here.
    std::uint16_t* map = maps.data() + channel * kMapPoints;
    // Grey frames give three equal sets of medians; the transform is deterministic, so the
    // earlier channel's map is that channel's map too.
    int same = -1;
    for (int earlier = 0; earlier < channel && same < 0; ++earlier)
      if (medians[earlier] == medians[channel]) same = earlier;
    if (same >= 0) {
      std::copy_n(maps.data() + same * kMapPoints, kMapPoints, map);
      continue;
    }
    std::array<ComplexSingle, kBlocks> BlockSpectrum;
    ForwardFFT10x10(medians[channel].data(), BlockSpectrum.data());
    // The inverse then passes through the medians at every 360th row and column, because 360 /
    // 3600 is the 1 / 10 step of the forward transform. Equal medians of 1000 leave only the
    // [0][0] term, 1000, and so a flat map of 1000.
    for (int k = 0; k < kBlockRows; ++k)
      for (int l = 0; l < kBlockColumns; ++l)
        SpectrumGrid[std::size_t(k) * kMapSize + l] = BlockSpectrum[k * kBlockColumns + l];
    InverseFFT3600x3600(SpectrumGrid.data(), map);
  }
}

void SubtractBackground(const TImgRec& image, const PixelBuffer& buffer,
                        const std::vector<std::uint16_t>& maps, const std::vector<int>& mapColumn,
                        int outWidth, int outHeight, std::vector<Rgb16>& ResultImage,
                        WorkerPool& pool) {
  const SampleLayout layout = LayoutOf(image);
  const std::uint16_t* samples = buffer.Words();
  const std::size_t width = std::size_t(image.Width);
  pool.ParallelFor(outHeight, 16, pool.Threads(), [&](std::int64_t begin, std::int64_t end, int) {
    for (int y = int(begin); y < int(end); ++y) {
      // In an output 2400 rows high, row 1200 reads map row 1800.
      const std::size_t mapRow = std::size_t(MapIndex(y, outHeight)) * kMapSize;
      Rgb16* out = ResultImage.data() + std::size_t(y) * std::size_t(outWidth);
      for (int x = 0; x < outWidth; ++x) {
        // Input rows use the frame's width and output rows outWidth, so a smaller output is the
        // frame's top-left part.
        const std::size_t pixel = (std::size_t(y) * width + std::size_t(x)) * layout.pixelStep;
        const std::size_t entry = mapRow + std::size_t(mapColumn[std::size_t(x)]);
        std::uint16_t value[kChannels];
        for (int channel = 0; channel < kChannels; ++channel) {
          // Signed arithmetic keeps results below zero for the clamp: 1000 - 5000 + 3500 is -500
          // and becomes 0.
          const int v = int(samples[pixel + channel * layout.channelStep]) -
                        int(maps[channel * kMapPoints + entry]) + kBackgroundLevel;
          value[channel] = std::uint16_t(std::clamp(v, 0, 65535));
        }
        out[x] = Rgb16{value[0], value[1], value[2]};
      }
    }
  });
}

std::string NormalisedFileName(const std::string& frame) {
  const std::string name = BareName(frame);
  if (IsTIFFFile(name)) return name;
  return name + ".tif";
}

// The counts must add up to n. For samples 5, 5, 7, 9, h is 2: kth(2) is 7, kth(1) is 5, and the
// median is 6.
std::uint16_t CountedMedian(const std::vector<std::uint32_t>& counts, std::size_t n) {
  // The k-th smallest sample: the first value whose running count passes k.
  auto kth = [&counts](std::size_t k) {
    std::size_t below = 0;
    for (std::size_t value = 0; value < counts.size(); ++value) {
      below += counts[value];
      if (below > k) return std::int32_t(value);
    }
    // Reached only when k is not below the total count.
    return std::int32_t(counts.size() - 1);
  };
  const std::size_t h = n / 2;
  if (n % 2 == 1) return std::uint16_t(kth(h));
  return RoundToSample(double(kth(h) + kth(h - 1)) / 2.0);
}

}  // namespace framestack
