// The four combine operations: their names, how many frames they need, their per-pixel
// reduction and their result file; and the working constants of the strip run.
#pragma once

#include <cstdint>

#include "core/base/Catalogue.h"
#include "core/base/Rgb16.h"

namespace framestack {

constexpr int StripHeight = 30;
constexpr std::uint16_t BandLow = 3000;
constexpr std::uint16_t BandHigh = 9000;
constexpr double StretchGamma = 2.2;

// One pixel's samples across the frames, one array per channel (entries 0 .. n - 1).
struct TChannelSamples {
  std::uint16_t* R = nullptr;
  std::uint16_t* G = nullptr;
  std::uint16_t* B = nullptr;
};

// Reduces n samples per channel to CombinedPixel; may reorder and overwrite the samples.
using ReducePixelFn = void (*)(TChannelSamples& samples, int n, Rgb16& CombinedPixel);

// Which statistic an operation takes of each position's samples.
enum class ReduceMethod { Average, Median, SigmaClipping, SigmaMedianClipping };

struct CombineOperation {
  ReduceMethod Method;
  const char* Name;     // "Average", ...
  const char* Command;  // command-line name: "average", ...
  int FewestFrames;
  Msg TooFewMessage;
  ReducePixelFn ReducePixel;   // the same statistic one pixel at a time
  const char* ResultFileName;  // "AverageResult.tif", ...
};

const CombineOperation& AverageOperation();
const CombineOperation& MedianOperation();
const CombineOperation& SigmaClippingOperation();
const CombineOperation& SigmaMedianClippingOperation();

// Whether op's method rejects samples (Sigma Clipping, Sigma Median Clipping).
bool RejectsSamples(const CombineOperation& op);

}  // namespace framestack
