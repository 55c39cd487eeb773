// The combine run written out literally, as the reference the fast engine must match bit
// for bit: every frame loaded whole with LoadAndTransformImage for every strip, every pixel
// reduced single-threaded with the statistics of FunUnit exactly as the methods describe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/combine/reduce/SlabKernels.h"
#include "core/run/StackingRun.h"
#include "core/io/frame/MyGlobal.h"

namespace framestack::test {

void LiteralAverage(TChannelSamples& samples, int n, Rgb16& CombinedPixel);
void LiteralMedian(TChannelSamples& samples, int n, Rgb16& CombinedPixel);
void LiteralSigmaClipping(TChannelSamples& samples, int n, Rgb16& CombinedPixel);
void LiteralSigmaMedianClipping(TChannelSamples& samples, int n, Rgb16& CombinedPixel);

// The literal reducer of the operation with op's result name.
ReducePixelFn LiteralReducerFor(const CombineOperation& op);

// The value before rounding and the samples rejected, written out literally: the passes
// of the clipping methods with the statistics of FunUnit, the sums exact in integers.
struct LiteralExtras {
  double Value = 0.0;
  int Rejected = 0;
};

// Of one position's samples by the method (PerPixel: as Average).
LiteralExtras LiteralExtrasOf(ReduceMethod method, std::vector<std::uint16_t> a);

struct LiteralResult {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::vector<Rgb16> Pixels;
};

// Combines frames (all loadable, of one size; grey samples taken as R, G and B), every row
// included; the last strip is shorter when the height is not a multiple of 30.
LiteralResult LiteralCombine(const std::vector<std::string>& frames, const CombineOperation& op);

}  // namespace framestack::test
