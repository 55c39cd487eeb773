// The cost the strip reader avoids: the combine run as first designed, loading every frame
// whole with LoadAndTransformImage once per 30-row strip. The reduction and tone step are the
// engine's own (parallel, fast statistics), so the difference is the rereading alone.
//
//   reread_baseline METHOD RESULT.tif FRAME...
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/WorkerPool.h"
#include "core/run/StackingRun.h"
#include "core/io/IOGraphics.h"
#include "core/stats/FunUnit.h"
#include "core/write/TIFFWriter.h"

using namespace framestack;

int main(int argc, char** argv) {
  // Four arguments at least are needed: the method, the result and two frames.
  if (argc < 5) {
    std::fprintf(stderr, "usage: reread_baseline METHOD RESULT.tif FRAME FRAME...\n");
    return 2;
  }
  // The method is matched by the exact command name of an operation; op stays null for any other
  // word and the program ends with 2.
  const CombineOperation* op = nullptr;
  for (const CombineOperation* o : {&AverageOperation(), &MedianOperation(),
                                    &SigmaClippingOperation(), &SigmaMedianClippingOperation()})
    if (argv[1] == std::string(o->Command)) op = o;
  if (!op) return 2;
  const std::vector<std::string> frames(argv + 3, argv + argc);
  const int n = int(frames.size());
  try {
    TImgRec image;
    PixelBuffer buffer;
    // This extra load of the first frame fixes the size of the result. Only three channels are
    // accepted, because the buffer is read as Rgb16 below.
    LoadAndTransformImage(frames[0], image, buffer, 16, true, true);
    if (!image.Loaded || image.Channels != 3) return 1;
    const std::int32_t W = image.Width, H = image.Height;
    std::vector<Rgb16> result(std::size_t(W) * H);
    // Holds one strip with the samples of a pixel side by side: frame j of pixel k is at k * n +
    // j, so with 4 frames, frame 1 of pixel 2 is at 9.
    std::vector<Rgb16> stack(std::size_t(W) * 30 * std::size_t(n));
    WorkerPool pool(AvailableProcessors());
    // One scratch per thread, cut into three runs of n words for red, green and blue.
    std::vector<std::vector<std::uint16_t>> scratches(
        std::size_t(pool.Threads()), std::vector<std::uint16_t>(3 * std::size_t(n)));
    // The last strip may be shorter: 100 rows give strips at 0, 30, 60 and 90, the last of 10
    // rows.
    for (std::int32_t first = 0; first < H; first += 30) {
      const std::int32_t rows = std::min(30, H - first);
      const std::size_t pixels = std::size_t(rows) * W;
      for (int j = 0; j < n; ++j) {
        // The whole frame is loaded for 30 of its rows: 4000 rows make 134 strips, so 20 frames
        // cost 2680 loads here.
        LoadAndTransformImage(frames[std::size_t(j)], image, buffer, 16, false, true);
        if (!image.Loaded) return 1;
        const Rgb16* strip =
            reinterpret_cast<const Rgb16*>(buffer.Words()) + std::size_t(first) * W;
        // Copied out before the next load reuses the buffer.
        for (std::size_t k = 0; k < pixels; ++k)
          stack[k * std::size_t(n) + std::size_t(j)] = strip[k];
      }
      // Threads need no lock: they only read stack, and each k writes its own pixel of result.
      pool.ParallelFor(std::int64_t(pixels), 256, pool.Threads(),
                       [&](std::int64_t begin, std::int64_t end, int thread) {
                         std::vector<std::uint16_t>& scratch = scratches[std::size_t(thread)];
                         std::uint16_t* r = scratch.data();
                         std::uint16_t* g = r + n;
                         std::uint16_t* b = g + n;
                         for (std::int64_t k = begin; k < end; ++k) {
                           for (int j = 0; j < n; ++j) {
                             const Rgb16& e =
                                 stack[std::size_t(k) * std::size_t(n) + std::size_t(j)];
                             r[j] = e.R;
                             g[j] = e.G;
                             b[j] = e.B;
                           }
                           // The scratch is refilled for every pixel, so nothing a reduction does
                           // to its samples reaches the next one.
                           TChannelSamples s{r, g, b};
                           Rgb16 p;
                           op->ReducePixel(s, n, p);
                           // Both tone steps change p in place, so their order matters: the
                           // stretch works on the fitted values.
                           FitBrightnessRange(p.R, p.G, p.B, BandLow, BandHigh);
                           GammaStretch(p.R, p.G, p.B, StretchGamma, BandLow, BandHigh);
                           result[std::size_t(first) * W + std::size_t(k)] = p;
                         }
                       });
    }
    SaveImageToTIFF(result.data(), W, H, argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
