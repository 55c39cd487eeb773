// The four per-pixel reductions. Each gives exactly the value that the literal statistics
// (ArrayMean, ArrayMedian, DeviationAboutMedian, DeleteSample) give, but sorts a channel's
// samples once: the survivors of a band are then a contiguous range, and sums of squared
// integer distances are exact, so no quickselect is repeated per pass.
#pragma once

#include <cstdint>

#include "core/combine/reduce/CombineOperation.h"

namespace framestack {

constexpr int ClippingPasses = 3;
constexpr double LowerBandFactor = 1.0;
constexpr double UpperBandFactor = 1.0;

// One channel each: n >= 1 samples, which the call may reorder and overwrite.
std::uint16_t AverageOfChannel(std::uint16_t* samples, int n);
std::uint16_t MedianOfChannel(std::uint16_t* samples, int n);
std::uint16_t SigmaClippingOfChannel(std::uint16_t* samples, int n);
std::uint16_t SigmaMedianClippingOfChannel(std::uint16_t* samples, int n);

// The same after the samples are sorted ascending (SigmaMedianClippingOfSorted overwrites).
std::uint16_t MedianOfSorted(const std::uint16_t* sorted, int n);
std::uint16_t SigmaClippingOfSorted(const std::uint16_t* sorted, int n);
std::uint16_t SigmaMedianClippingOfSorted(std::uint16_t* sorted, int n);
// Round(sum / n), halves to even, for the mean of n samples. The same as rounding the double
// quotient: with sum below 2^53 and n below 2^30, a quotient that is not a half lies farther
// from one than the spacing of doubles there, so the double is a tie exactly when
// 2 x remainder = n.
inline std::uint16_t RoundedMeanOf(std::uint64_t sum, int n) {
  const std::uint64_t q = sum / std::uint64_t(n);
  const std::uint64_t twice = 2 * (sum % std::uint64_t(n));
  return static_cast<std::uint16_t>(
      q + ((twice > std::uint64_t(n) || (twice == std::uint64_t(n) && (q & 1))) ? 1 : 0));
}

void AverageReducePixel(TChannelSamples& samples, int n, Rgb16& CombinedPixel);
void MedianReducePixel(TChannelSamples& samples, int n, Rgb16& CombinedPixel);
void SigmaClippingReducePixel(TChannelSamples& samples, int n, Rgb16& CombinedPixel);
void SigmaMedianClippingReducePixel(TChannelSamples& samples, int n, Rgb16& CombinedPixel);

}  // namespace framestack
