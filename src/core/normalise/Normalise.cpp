#include "core/normalise/Normalise.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include "core/run/FrameChecks.h"
#include "core/base/Messages.h"
#include "core/run/OutputPaths.h"
#include "core/base/Rounding.h"
#include "core/base/WorkerPool.h"
#include "core/fft/FFT.h"
#include "core/io/Formats.h"
#include "core/io/IOGraphics.h"
#include "core/io/frame/MyGlobal.h"
#include "core/write/TIFFWriter.h"

namespace framestack {
namespace {

constexpr std::size_t kMapPoints = std::size_t(kMapSize) * kMapSize;
constexpr int kChannels = 3;
constexpr int kBlocks = kBlockRows * kBlockColumns;

using Medians = std::array<std::uint16_t, kBlocks>;

// Where sample (channel, pixel) of a loaded frame lies in its buffer (the loader has
// interleaved any colour planes): grey frames give their one sample for R, G and B.
struct SampleLayout {
  std::size_t pixelStep = 3;
  std::size_t channelStep = 1;
};

SampleLayout LayoutOf(const TImgRec& image) {
  if (image.Channels >= 3) return {std::size_t(image.Channels), 1};
  return {std::size_t(std::max(image.Channels, 1)), 0};
}

std::size_t SamplesOf(const TImgRec& image) {
  return std::size_t(image.Width) * std::size_t(image.Height) *
         std::size_t(std::max(image.Channels, 1));
}

// Loads one frame with 16 bits a sample; false when its reader refused it (the reader has
// said why) or it no longer matches the checked series.
bool LoadFrame(const std::string& frame, const TImgRec& expected, TImgRec& image,
               PixelBuffer& buffer, bool allocate) {
  LoadAndTransformImage(frame, image, buffer, 16, allocate, true);
  if (!image.Loaded) {
    if (image.FileName == " -") ShowMessage("Soubor " + frame + " nebyl nalezen.");
    return false;
  }
  if (image.Width != expected.Width || image.Height != expected.Height ||
      buffer.Size() < SamplesOf(image) * 2) {
    ShowMessage("Snimek " + frame + " se od kontroly serie zmenil.");
    return false;
  }
  return true;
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
                       const int block = int(task) / kChannels;
                       const int channel = int(task) % kChannels;
                       const int p = block / kBlockColumns;
                       const int q = block % kBlockColumns;
                       std::fill(table.begin(), table.end(), 0u);
                       for (int y = p * blockHeight; y < (p + 1) * blockHeight; ++y) {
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
  std::vector<ComplexSingle> SpectrumGrid(kMapPoints);  // zero outside the 10 x 10 corner
  for (int channel = 0; channel < kChannels; ++channel) {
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
      const std::size_t mapRow = std::size_t(MapIndex(y, outHeight)) * kMapSize;
      Rgb16* out = ResultImage.data() + std::size_t(y) * std::size_t(outWidth);
      for (int x = 0; x < outWidth; ++x) {
        const std::size_t pixel = (std::size_t(y) * width + std::size_t(x)) * layout.pixelStep;
        const std::size_t entry = mapRow + std::size_t(mapColumn[std::size_t(x)]);
        std::uint16_t value[kChannels];
        for (int channel = 0; channel < kChannels; ++channel) {
          const int v = int(samples[pixel + channel * layout.channelStep]) -
                        int(maps[channel * kMapPoints + entry]) + kBackgroundLevel;
          value[channel] = std::uint16_t(std::clamp(v, 0, 65535));
        }
        out[x] = Rgb16{value[0], value[1], value[2]};
      }
    }
  });
}

// Frames decoded by the checks are kept for the run up to this many bytes of pixels, so that a
// series of small decoded frames (PNG, BMP, JPEG) is decoded once; larger series decode the
// rest again, one frame at a time.
constexpr std::size_t kKeptPixelBytes = std::size_t(128) << 20;

struct DecodedFrame {
  TImgRec Image;
  PixelBuffer Buffer;
};

RunOutcome Run(const std::vector<std::string>& frames,
               const std::filesystem::path& normalisedFolder, RunObserver& observer) {
  observer.Progress(0);
  if (frames.size() < 2) {
    ShowMessage("Oznacte prosim alespon dva soubory.");
    return RunOutcome::Refused;
  }
  const std::size_t reference = frames.size() / 2;
  std::vector<TImgRec> described;
  if (!CheckSeries(frames, reference, described)) return RunOutcome::Refused;
  const auto cancelRequested = [&observer] { return observer.CancelRequested(); };
  if (cancelRequested()) return RunOutcome::Cancelled;
  const int W = described[reference].Width;
  const int H = described[reference].Height;
  if (W < kBlockColumns || H < kBlockRows) {
    ShowMessage("Snimek " + frames[reference] + " je mensi nez 10 x 10 pixelu.");
    return RunOutcome::Refused;
  }
  const int BlockHeight = H / kBlockRows;
  const int BlockWidth = W / kBlockColumns;
  const int OutHeight = kBlockRows * BlockHeight;
  const int OutWidth = kBlockColumns * BlockWidth;
  // The TIFF writer's byte count is 32 bits wide; refused before a frame is loaded.
  if (std::uint64_t(OutWidth) * std::uint64_t(OutHeight) * 6 >= (std::uint64_t(1) << 32)) {
    ShowMessage("Vysledny obrazek " + std::to_string(OutWidth) + " x " + std::to_string(OutHeight) +
                " je prilis velky.");
    return RunOutcome::Refused;
  }
  // Every output is checked and the folder made before any pixel is read; a folder made
  // for a run that writes nothing goes again when the plan ends.
  OutputPlan plan;
  for (const std::string& frame : frames)
    plan.Add((normalisedFolder / NormalisedFileName(frame)).lexically_normal(),
             OutputRole::NormalisedFrame);
  if (const OutputPlan::Verdict verdict = plan.Check(frames, described, cancelRequested);
      verdict != OutputPlan::Verdict::Passed)
    return StoppedRunOutcome(verdict);
  // Pixel data too: no frame may fail once the first output is written.
  std::vector<std::unique_ptr<DecodedFrame>> decoded(frames.size());
  std::size_t keptBytes = 0;
  const auto keep = [&](std::size_t i, const TImgRec& image, PixelBuffer& pixels) {
    if (pixels.Size() > kKeptPixelBytes - keptBytes) return;
    keptBytes += pixels.Size();
    decoded[i] = std::make_unique<DecodedFrame>(DecodedFrame{image, std::move(pixels)});
  };
  switch (CheckPixelData(frames, described, cancelRequested, keep)) {
    case PixelCheck::Passed:
      break;
    case PixelCheck::Cancelled:
      return RunOutcome::Cancelled;
    case PixelCheck::Failed:
      return RunOutcome::Refused;
  }
  const std::vector<PlannedOutput>& outputs = plan.Outputs();
  observer.RunStarted(OutWidth, OutHeight);

  WorkerPool pool(AvailableProcessors());
  TImgRec image;
  PixelBuffer buffer;
  std::vector<std::uint16_t> maps(kChannels * kMapPoints);
  if (const DecodedFrame* kept = decoded[reference].get()) {
    BackgroundMaps(BlockMedians(kept->Image, kept->Buffer, BlockWidth, BlockHeight, pool), maps);
  } else {
    if (!LoadFrame(frames[reference], described[reference], image, buffer, true))
      return RunOutcome::Failed;
    BackgroundMaps(BlockMedians(image, buffer, BlockWidth, BlockHeight, pool), maps);
  }
  // The maps take a while; a cancel asked for meanwhile need not wait for a frame.
  if (observer.CancelRequested()) return RunOutcome::Cancelled;

  std::vector<int> mapColumn(static_cast<std::size_t>(OutWidth));
  for (int x = 0; x < OutWidth; ++x) mapColumn[std::size_t(x)] = MapIndex(x, OutWidth);
  std::vector<Rgb16> ResultImage(std::size_t(OutWidth) * std::size_t(OutHeight));

  const std::size_t c = frames.size();
  for (std::size_t i = 0; i < c; ++i) {
    if (const std::unique_ptr<DecodedFrame> kept = std::move(decoded[i])) {
      SubtractBackground(kept->Image, kept->Buffer, maps, mapColumn, OutWidth, OutHeight,
                         ResultImage, pool);
    } else {
      // The buffer fits the largest frame loaded so far; a frame with more channels needs a
      // new one.
      const bool allocate = buffer.Size() < SamplesOf(described[i]) * 2;
      if (!LoadFrame(frames[i], described[i], image, buffer, allocate)) return RunOutcome::Failed;
      SubtractBackground(image, buffer, maps, mapColumn, OutWidth, OutHeight, ResultImage, pool);
    }
    SaveImageToTIFF(ResultImage.data(), OutWidth, OutHeight, outputs[i].Path.string());
    const std::size_t done = i + 1;
    observer.Progress(int(RoundHalfEven(double(done) / double(c) * 100.0)));
    if (done < c && observer.CancelRequested()) return RunOutcome::Cancelled;
  }
  return RunOutcome::Done;
}

}  // namespace

std::string NormalisedFileName(const std::string& frame) {
  const std::string name = BareName(frame);
  if (IsTIFFFile(name)) return name;
  return name + ".tif";
}

std::uint16_t CountedMedian(const std::vector<std::uint32_t>& counts, std::size_t n) {
  // The k-th smallest sample: the first value whose running count passes k.
  auto kth = [&counts](std::size_t k) {
    std::size_t below = 0;
    for (std::size_t value = 0; value < counts.size(); ++value) {
      below += counts[value];
      if (below > k) return std::int32_t(value);
    }
    return std::int32_t(counts.size() - 1);
  };
  const std::size_t h = n / 2;
  if (n % 2 == 1) return std::uint16_t(kth(h));
  return RoundToSample(double(kth(h) + kth(h - 1)) / 2.0);
}

RunOutcome NormaliseRun(const std::vector<std::string>& frames,
                        const std::filesystem::path& normalisedFolder, RunObserver& observer) {
  try {
    return Run(frames, normalisedFolder, observer);
  } catch (const std::bad_alloc&) {
    ShowMessage("Nedostatek pameti pro normalizaci.");
  } catch (const std::exception& e) {
    ShowMessage(e.what());
  }
  return RunOutcome::Failed;
}

}  // namespace framestack
