#include "core/combine/reduce/Reducers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace framestack {
namespace {

// Stacks are mostly a few dozen frames. Small sorts of random samples are slow for their
// mispredicted branches; ranking every sample by counting (no branches, vectorised) wins
// up to a few dozen.
void SortSamples(std::uint16_t* a, int n) {
  if (n <= 24) {
    std::uint16_t v[24];
    std::memcpy(v, a, std::size_t(n) * sizeof(std::uint16_t));
    for (int i = 0; i < n; ++i) {
      const std::uint16_t x = v[i];
      int rank = 0;
      // Equal samples rank by position, so that every rank is taken once.
      for (int j = 0; j < i; ++j) rank += v[j] <= x;
      for (int j = i + 1; j < n; ++j) rank += v[j] < x;
      a[rank] = x;
    }
    return;
  }
  std::sort(a, a + n);
}

std::uint64_t SumOf(const std::uint16_t* a, int n) {
  std::uint64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += a[i];
  return sum;
}

// Median of sorted samples: the middle one, or the rounded mean of the two middle ones.
std::uint16_t SortedMedian(const std::uint16_t* a, int n) {
  int h = n / 2;
  if (n % 2 == 1) return a[h];
  return RoundedMeanOf(std::uint64_t(a[h]) + a[h - 1], 2);
}

// Root mean square distance from m. Every squared distance is an integer below 2^32, so
// their sum is exact in 64 bits, and exact in a double too: the same value whatever order
// the literal algorithm adds them in.
double Deviation(const std::uint16_t* a, int n, std::uint16_t m) {
  std::int64_t squares = 0;
  for (int i = 0; i < n; ++i) {
    std::int64_t d = std::int64_t(a[i]) - m;
    squares += d * d;
  }
  return std::sqrt(double(squares) / double(n));
}

}  // namespace

std::uint16_t AverageOfChannel(std::uint16_t* samples, int n) {
  return RoundedMeanOf(SumOf(samples, n), n);
}

std::uint16_t MedianOfChannel(std::uint16_t* samples, int n) {
  SortSamples(samples, n);
  return SortedMedian(samples, n);
}

std::uint16_t MedianOfSorted(const std::uint16_t* samples, int n) {
  return SortedMedian(samples, n);
}

std::uint16_t SigmaClippingOfChannel(std::uint16_t* samples, int n) {
  SortSamples(samples, n);
  return SigmaClippingOfSorted(samples, n);
}

std::uint16_t SigmaClippingOfSorted(const std::uint16_t* samples, int n) {
  int lo = 0;
  int hi = n;
  for (int pass = 0; pass < ClippingPasses; ++pass) {
    const std::uint16_t* a = samples + lo;
    int count = hi - lo;
    std::uint16_t m = SortedMedian(a, count);
    double dev = Deviation(a, count, m);
    double upper = m + UpperBandFactor * dev;
    double lower = m - LowerBandFactor * dev;
    int newLo = lo;
    int newHi = hi;
    while (newLo < newHi && double(samples[newLo]) < lower) ++newLo;
    while (newHi > newLo && double(samples[newHi - 1]) > upper) --newHi;
    // A pass that removes nothing leaves the next passes the same samples.
    if (newLo == lo && newHi == hi) break;
    lo = newLo;
    hi = newHi;
  }
  return RoundedMeanOf(SumOf(samples + lo, hi - lo), hi - lo);
}

std::uint16_t SigmaMedianClippingOfChannel(std::uint16_t* samples, int n) {
  SortSamples(samples, n);
  return SigmaMedianClippingOfSorted(samples, n);
}

std::uint16_t SigmaMedianClippingOfSorted(std::uint16_t* samples, int n) {
  for (int pass = 0; pass < ClippingPasses; ++pass) {
    std::uint16_t m = SortedMedian(samples, n);
    double dev = Deviation(samples, n, m);
    double upper = m + UpperBandFactor * dev;
    double lower = m - LowerBandFactor * dev;
    int below = 0;
    while (below < n && double(samples[below]) < lower) ++below;
    int end = n;
    while (end > below && double(samples[end - 1]) > upper) --end;
    if (below == 0 && end == n) break;
    // The samples outside the band become m, which lies inside it: keep the array sorted
    // by moving the kept samples below m to the front, those above m to the back, and
    // filling the middle with m.
    const std::uint16_t* keptBegin = samples + below;
    const std::uint16_t* keptEnd = samples + end;
    const std::uint16_t* firstNotBelow = std::lower_bound(keptBegin, keptEnd, m);
    const std::uint16_t* firstAbove = std::upper_bound(firstNotBelow, keptEnd, m);
    int left = int(firstNotBelow - keptBegin);
    int right = int(keptEnd - firstAbove);
    int rightSource = int(firstAbove - samples);
    std::memmove(samples, keptBegin, std::size_t(left) * sizeof(std::uint16_t));
    std::memmove(samples + n - right, samples + rightSource,
                 std::size_t(right) * sizeof(std::uint16_t));
    std::fill(samples + left, samples + n - right, m);
  }
  return RoundedMeanOf(SumOf(samples, n), n);
}

namespace {
template <std::uint16_t (*OfChannel)(std::uint16_t*, int)>
void EachChannel(TChannelSamples& s, int n, Rgb16& CombinedPixel) {
  CombinedPixel.R = OfChannel(s.R, n);
  CombinedPixel.G = OfChannel(s.G, n);
  CombinedPixel.B = OfChannel(s.B, n);
}
}  // namespace

void AverageReducePixel(TChannelSamples& s, int n, Rgb16& CombinedPixel) {
  EachChannel<AverageOfChannel>(s, n, CombinedPixel);
}
void MedianReducePixel(TChannelSamples& s, int n, Rgb16& CombinedPixel) {
  EachChannel<MedianOfChannel>(s, n, CombinedPixel);
}
void SigmaClippingReducePixel(TChannelSamples& s, int n, Rgb16& CombinedPixel) {
  EachChannel<SigmaClippingOfChannel>(s, n, CombinedPixel);
}
void SigmaMedianClippingReducePixel(TChannelSamples& s, int n, Rgb16& CombinedPixel) {
  EachChannel<SigmaMedianClippingOfChannel>(s, n, CombinedPixel);
}

}  // namespace framestack
