// Missing samples: a pixel that lies outside an aligned frame's footprint has no sample from
// that frame, and the reductions take the samples present. Average and Median reduce the
// present samples; Sigma Clipping and Sigma Median Clipping clip the present samples when
// there are at least 3 of them and take their mean otherwise; a pixel with no sample at all
// is 0, and is counted.
//
// The vector kernels reduce a whole band as if every sample were there; a band where some
// frame misses a pixel then has just those pixels reduced again here, one at a time, so the
// bands without missing samples cost nothing more and give the same bits as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/combine/reduce/SlabKernels.h"
#include "core/combine/read/StripPlan.h"

namespace framestack {

class StripReader;

// The value of one channel over its n present samples (which it may reorder), by the rule
// above; n == 0 gives 0.
std::uint16_t ReducePresentSamples(ReduceMethod method, std::uint16_t* samples, int n);

// Reduces again the pixels of a frame-major slab (frames x pixels x channels) that miss a
// sample: masks (frames x pixels) is 0 where frame f has none. out holds pixels x channels
// values; the extras asked for (pixels x channels, as the kernels fill them) are given over
// the present samples too: the method's linear value and rejections when it clips (at least 3
// present), the mean and no rejection below that, 0 and 0 for no sample. Returns the pixels
// with no sample at all.
std::int64_t ReduceMissingSamples(ReduceMethod method, const std::uint16_t* slab, int frames,
                                  std::size_t pixels, int channels, const std::uint8_t* masks,
                                  std::uint16_t* out, std::vector<std::uint16_t>& scratch,
                                  const ReduceExtras& extras = {});

// What the combine run keeps for missing samples: each thread's footprint buffer and count.
class MissingSamples {
 public:
  MissingSamples(ReduceMethod method, std::size_t frames, int threads);
  ~MissingSamples();

  // After a kernel reduced band of slab into reduced: when some frame read by reader misses
  // a pixel of the band, those pixels are reduced again over the samples present. thread
  // picks the buffers (distinct threads may call at once). The extras the kernel filled for
  // the band are mended at the same pixels.
  void Patch(const StripReader& reader, const PixelBatch& band, const std::uint16_t* slab,
             int channels, std::uint16_t* reduced, int thread, const ReduceExtras& extras = {});

  // Pixels with no sample at all, over every thread (once they are all done).
  std::int64_t EmptyPixels() const;

 private:
  struct PerThread;
  ReduceMethod method_;
  std::size_t frames_;
  std::vector<std::unique_ptr<PerThread>> threads_;
};

}  // namespace framestack
