/*
 * Recomputes the pixels that some frame misses, after a vector kernel has reduced the whole band
 * as if nothing were missing. MissingSamples::Patch asks the reader whether the band misses
 * anything, fetches the masks into the calling thread's buffers and passes them to ReduceMissing,
 * which overwrites output and extras at those pixels and leaves the rest alone. Patch therefore
 * has to follow the kernel, and EmptyPixels, which adds the threads' counts without a lock, has to
 * follow the last Patch.
 */
#include "core/combine/reduce/MaskedKernels.h"

#include <algorithm>

#include "core/combine/read/StripReader.h"
#include "core/combine/reduce/Reducers.h"

namespace framestack {

std::uint16_t ReducePresentSamples(ReduceMethod method, std::uint16_t* samples, int n) {
  if (n <= 0) return 0;
  switch (method) {
    case ReduceMethod::Median:
      return MedianOfChannel(samples, n);
    case ReduceMethod::SigmaClipping:
      // Two samples are averaged, not clipped: 10 and 13 sum to 23, a tie between 11 and 12, which
      // goes to the even 12.
      return n < 3 ? AverageOfChannel(samples, n) : SigmaClippingOfChannel(samples, n);
    case ReduceMethod::SigmaMedianClipping:
      return n < 3 ? AverageOfChannel(samples, n) : SigmaMedianClippingOfChannel(samples, n);
    case ReduceMethod::Average:
      break;
  }
  return AverageOfChannel(samples, n);
}

namespace {

// The linear value and rejections of n present samples (the kernel over just those, so the
// definitions are the kernels' own); reducers keeps one kernel per count met.
void PresentExtras(ReduceMethod method, const std::uint16_t* samples, int n,
                   std::vector<std::unique_ptr<SlabReducer>>& reducers, float& linear,
                   std::uint16_t& rejected) {
  linear = 0;
  rejected = 0;
  if (n <= 0) return;
  const bool clips =
      method == ReduceMethod::SigmaClipping || method == ReduceMethod::SigmaMedianClipping;
  // The same fallback as in ReducePresentSamples but unrounded: 10 and 13 give 11.5 here where the
  // output gets 12.
  if (clips && n < 3) {
    std::uint64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += samples[i];
    linear = float(double(sum) / double(n));
    return;
  }
  // The present count is itself the index, hence n + 1 entries; a kernel is built when its count
  // first turns up.
  if (reducers.size() <= std::size_t(n)) reducers.resize(std::size_t(n) + 1);
  std::unique_ptr<SlabReducer>& reducer = reducers[std::size_t(n)];
  if (!reducer) reducer = std::make_unique<SlabReducer>(method, n);
  std::uint16_t value = 0;
  // The samples pass as a slab of n frames with one pixel of one channel. value is discarded,
  // since ReduceMissing takes the output from ReducePresentSamples.
  reducer->Reduce(samples, 1, 1, &value, ReduceExtras{&linear, &rejected});
}

std::int64_t ReduceMissing(ReduceMethod method, const std::uint16_t* slab, int frames,
                           std::size_t pixels, int channels, const std::uint8_t* masks,
                           std::uint16_t* out, std::vector<std::uint16_t>& scratch,
                           const ReduceExtras& extras,
                           std::vector<std::unique_ptr<SlabReducer>>& reducers) {
  scratch.resize(std::size_t(frames));
  const bool wantsExtras = extras.Linear || extras.Rejected;
  const std::size_t stride = pixels * std::size_t(channels);
  std::int64_t empty = 0;
  for (std::size_t p = 0; p < pixels; ++p) {
    int present = 0;
    for (int f = 0; f < frames; ++f) present += masks[std::size_t(f) * pixels + p] != 0;
    // A complete pixel keeps what the vector kernel wrote. One with no sample goes on, since its
    // output and extras must still be set to 0.
    if (present == frames) continue;
    if (present == 0) ++empty;
    for (int c = 0; c < channels; ++c) {
      const std::size_t position = p * std::size_t(channels) + std::size_t(c);
      int n = 0;
      for (int f = 0; f < frames; ++f)
        if (masks[std::size_t(f) * pixels + p])
          scratch[std::size_t(n++)] = slab[std::size_t(f) * stride + position];
      if (wantsExtras) {
        float linear = 0;
        std::uint16_t rejected = 0;
        // Has to precede ReducePresentSamples, which works in place and for sigma median clipping
        // overwrites rejected samples with the median, so they could no longer be counted.
        PresentExtras(method, scratch.data(), n, reducers, linear, rejected);
        if (extras.Linear) extras.Linear[position] = linear;
        if (extras.Rejected) extras.Rejected[position] = rejected;
      }
      out[position] = ReducePresentSamples(method, scratch.data(), n);
    }
  }
  return empty;
}

}  // namespace

std::int64_t ReduceMissingSamples(ReduceMethod method, const std::uint16_t* slab, int frames,
                                  std::size_t pixels, int channels, const std::uint8_t* masks,
                                  std::uint16_t* out, std::vector<std::uint16_t>& scratch,
                                  const ReduceExtras& extras) {
  std::vector<std::unique_ptr<SlabReducer>> reducers;
  return ReduceMissing(method, slab, frames, pixels, channels, masks, out, scratch, extras,
                       reducers);
}

struct MissingSamples::PerThread {
  std::vector<std::uint8_t> Masks;
  std::vector<std::uint16_t> Scratch;
  std::vector<std::unique_ptr<SlabReducer>> Reducers;  // by present count, for the extras
  std::int64_t Empty = 0;
};

MissingSamples::MissingSamples(ReduceMethod method, std::size_t frames, int threads)
    : method_(method), frames_(frames), threads_(std::size_t(std::max(threads, 1))) {}

// Defined where PerThread is complete, because unique_ptr needs the full type to delete it.
MissingSamples::~MissingSamples() = default;

void MissingSamples::Patch(const StripReader& reader, const PixelBatch& band,
                           const std::uint16_t* slab, int channels, std::uint16_t* reduced,
                           int thread, const ReduceExtras& extras) {
  if (!reader.MissesSamples(band)) return;
  // at() throws for a thread number beyond the constructor's count. A slot stays null until its
  // thread meets a band with missing samples, and EmptyPixels skips null slots.
  std::unique_ptr<PerThread>& own = threads_.at(std::size_t(thread));
  if (!own) own = std::make_unique<PerThread>();
  const std::size_t pixels = std::size_t(band.Pixels());
  own->Masks.resize(pixels * frames_);
  reader.ReadFootprints(band, own->Masks.data());
  own->Empty += ReduceMissing(method_, slab, int(frames_), pixels, channels, own->Masks.data(),
                              reduced, own->Scratch, extras, own->Reducers);
}

std::int64_t MissingSamples::EmptyPixels() const {
  std::int64_t total = 0;
  for (const auto& t : threads_)
    if (t) total += t->Empty;
  return total;
}

}  // namespace framestack
