// The combine run shared by Average, Median, Sigma Clipping and Sigma Median Clipping.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/OutputPaths.h"
#include "core/RunObserver.h"
#include "core/image/MyGlobal.h"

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

struct CombineOperation {
  const char* Name;     // "Average", ...
  const char* Command;  // command-line name: "average", ...
  int FewestFrames;
  const char* TooFewMessage;
  ReducePixelFn ReducePixel;
  const char* ResultFileName;  // "AverageResult.tif", ...
};

const CombineOperation& AverageOperation();
const CombineOperation& MedianOperation();
const CombineOperation& SigmaClippingOperation();
const CombineOperation& SigmaMedianClippingOperation();

struct StackingOptions {
  int Threads = 0;  // 0: all processors
  // Files the caller writes after the run (e.g. a preview), checked with the result.
  std::vector<PlannedOutput> ExtraOutputs;
};

// Combines frames (in list order; the first gives the size) into
// resultsFolder / op.ResultFileName. Messages go through ShowMessage.
RunOutcome StackingRun(const std::vector<std::string>& frames, const CombineOperation& op,
                       const std::filesystem::path& resultsFolder, RunObserver& observer,
                       const StackingOptions& options = {});

}  // namespace framestack
