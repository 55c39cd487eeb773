/*
 * Recomputes the pixels of a reduced band that some frames do not cover, using only the samples
 * that are present. Patch asks the reader whether the band has gaps, fetches one mask byte per
 * frame and pixel, and has ReduceMissingSamples overwrite the affected results. Buffers and counts
 * are kept per thread, and EmptyPixels adds the counts up.
 */
#include "core/combine/MaskedKernels.h"

#include <algorithm>

#include "core/combine/Reducers.h"
#include "core/combine/StripReader.h"

namespace framestack {

std::uint16_t ReducePresentSamples(ReduceMethod method, std::uint16_t* samples, int n) {
  if (n <= 0) return 0;
  switch (method) {
    case ReduceMethod::Median:
      return MedianOfChannel(samples, n);
    case ReduceMethod::SigmaClipping:
      // Fewer than three samples are averaged instead of clipped.
      return n < 3 ? AverageOfChannel(samples, n) : SigmaClippingOfChannel(samples, n);
    case ReduceMethod::SigmaMedianClipping:
      return n < 3 ? AverageOfChannel(samples, n) : SigmaMedianClippingOfChannel(samples, n);
    case ReduceMethod::Average:
    case ReduceMethod::PerPixel:
      break;
  }
  return AverageOfChannel(samples, n);
}

std::int64_t ReduceMissingSamples(ReduceMethod method, const std::uint16_t* slab, int frames,
                                  std::size_t pixels, int channels, const std::uint8_t* masks,
                                  std::uint16_t* out, std::vector<std::uint16_t>& scratch) {
  scratch.resize(std::size_t(frames));
  const std::size_t stride = pixels * std::size_t(channels);
  std::int64_t empty = 0;
  for (std::size_t p = 0; p < pixels; ++p) {
    int present = 0;
    // Masks run frame by frame with one byte a pixel, the slab frame by frame with interleaved
    // channels. With 4 pixels and 3 channels, frame 2, pixel 1, channel 2 is mask 9 and sample 2 *
    // 12 + 5 = 29.
    for (int f = 0; f < frames; ++f) present += masks[std::size_t(f) * pixels + p] != 0;
    // A pixel that all frames cover keeps the value already in out.
    if (present == frames) continue;
    // Counted once a pixel, not once a channel; its channels become 0 below.
    if (present == 0) ++empty;
    for (int c = 0; c < channels; ++c) {
      const std::size_t position = p * std::size_t(channels) + std::size_t(c);
      int n = 0;
      for (int f = 0; f < frames; ++f)
        if (masks[std::size_t(f) * pixels + p])
          scratch[std::size_t(n++)] = slab[std::size_t(f) * stride + position];
      out[position] = ReducePresentSamples(method, scratch.data(), n);
    }
  }
  return empty;
}

struct MissingSamples::PerThread {
  std::vector<std::uint8_t> Masks;
  std::vector<std::uint16_t> Scratch;
  std::int64_t Empty = 0;
};

MissingSamples::MissingSamples(ReduceMethod method, std::size_t frames, int threads)
    : method_(method), frames_(frames), threads_(std::size_t(std::max(threads, 1))) {}

// Defined here because PerThread must be a complete type when its pointers are destroyed.
MissingSamples::~MissingSamples() = default;

void MissingSamples::Patch(const StripReader& reader, const PixelBatch& band,
                           const std::uint16_t* slab, int channels, std::uint16_t* reduced,
                           int thread) {
  if (!reader.MissesSamples(band)) return;
  // Each thread index has its own slot, so no lock is needed as long as concurrent calls use
  // different indices; at() throws for an index outside the constructor's thread count.
  std::unique_ptr<PerThread>& own = threads_.at(std::size_t(thread));
  if (!own) own = std::make_unique<PerThread>();
  const std::size_t pixels = std::size_t(band.Pixels());
  own->Masks.resize(pixels * frames_);
  reader.ReadFootprints(band, own->Masks.data());
  own->Empty += ReduceMissingSamples(method_, slab, int(frames_), pixels, channels,
                                     own->Masks.data(), reduced, own->Scratch);
}

// Reads the counts without a lock, so call it once no Patch is running.
std::int64_t MissingSamples::EmptyPixels() const {
  std::int64_t total = 0;
  for (const auto& t : threads_)
    if (t) total += t->Empty;
  return total;
}

}  // namespace framestack
