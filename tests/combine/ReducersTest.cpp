/*
 * Checks the four combine methods at two levels: the per-pixel step of each operation, and the
 * slab kernels that reduce many positions in one call. Small stacks with answers worked out by
 * hand fix the rounding and the clipping; seeded random stacks are then compared exactly with the
 * literal reference reducers. The slab tests also cover the optional linear values and rejection
 * counts, and guard elements past the output show any write beyond the positions asked for. The
 * last test checks the sorting networks on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "LiteralReference.h"
#include "core/combine/reduce/Reducers.h"
#include "core/combine/reduce/SlabKernels.h"
#include "core/run/StackingRun.h"
#include "core/stats/FunUnit.h"

namespace framestack::test {
namespace {

using Samples = std::vector<std::uint16_t>;

// Reduces the same samples in all three channels through the operation's own step.
std::uint16_t Reduce(const CombineOperation& op, const Samples& samples) {
  // One copy per channel, because the step gets writable pointers and may reorder the samples.
  Samples r = samples, g = samples, b = samples;
  TChannelSamples s{r.data(), g.data(), b.data()};
  // Three different starting values, so a step that leaves the pixel unwritten fails the equality
  // checks below.
  Rgb16 pixel{1, 2, 3};
  op.ReducePixel(s, int(samples.size()), pixel);
  EXPECT_EQ(pixel.R, pixel.G);
  EXPECT_EQ(pixel.R, pixel.B);
  return pixel.R;
}

// Builds a stack from (count, value) runs: {7, 100}, {1, 1000} gives seven samples of 100 and then
// one of 1000.
Samples Repeat(std::initializer_list<std::pair<int, std::uint16_t>> runs) {
  Samples out;
  for (auto [count, value] : runs) out.insert(out.end(), std::size_t(count), value);
  return out;
}

TEST(ReducePixel, KnownAnswersOfTheFourMethods) {
  const CombineOperation& avg = AverageOperation();
  const CombineOperation& med = MedianOperation();
  const CombineOperation& sc = SigmaClippingOperation();
  const CombineOperation& smc = SigmaMedianClippingOperation();
  // Ties go to the even neighbour: rounding half up would turn the average of 2 and 3 into 3, and
  // truncation would turn that of 1 and 2 into 1. The stack from 10 to 1000 gives 20 by one
  // clipping method and 22 by the other, so mixing up the two shows.
  struct Case {
    const CombineOperation* op;
    Samples samples;
    std::uint16_t expected;
  } cases[] = {
      {&avg, {1, 2}, 2},  // 1.5 to the even 2
      {&avg, {2, 3}, 2},  // 2.5 to the even 2
      {&avg, {10, 11, 13}, 11},
      {&med, {10, 50, 20}, 20},
      {&med, {4, 1, 3, 2}, 2},  // 2.5 to the even 2
      {&med, {3, 4}, 4},
      {&med, {7, 9}, 8},  // two frames: the rounded mean, as Average
      {&sc, Repeat({{8, 500}}), 500},
      {&sc, Repeat({{7, 100}, {1, 1000}}), 100},
      {&sc, Repeat({{4, 0}, {4, 2}}), 1},  // bounds inclusive: all survive
      {&sc, Repeat({{4, 2}, {4, 3}}), 2},
      {&sc, Repeat({{4, 3}, {4, 4}}), 4},
      {&sc, {10, 20, 20, 20, 30, 30, 30, 1000}, 20},
      {&sc, {1000, 30, 20, 10, 30, 20, 30, 20}, 20},  // order does not matter
      {&smc, Repeat({{8, 500}}), 500},
      {&smc, Repeat({{7, 100}, {1, 1000}}), 100},
      {&smc, Repeat({{4, 0}, {4, 2}}), 1},
      {&smc, Repeat({{4, 2}, {4, 3}}), 2},
      {&smc, {10, 20, 20, 20, 30, 30, 30, 1000}, 22},
  };
  for (const Case& c : cases) {
    std::string label = std::string(c.op->Name) + " of";
    for (auto v : c.samples) label += " " + std::to_string(v);
    EXPECT_EQ(Reduce(*c.op, c.samples), c.expected) << label;
  }
}

TEST(ReducePixel, ChannelsAreClippedIndependently) {
  // The parentheses matter for green: g(8, 40) is eight samples of 40, while braces would make a
  // stack of the two samples 8 and 40.
  Samples r{10, 20, 20, 20, 30, 30, 30, 1000}, g(8, 40), b{7, 7, 7, 7, 7, 7, 7, 9};
  TChannelSamples s{r.data(), g.data(), b.data()};
  Rgb16 pixel;
  SigmaClippingOperation().ReducePixel(s, 8, pixel);
  EXPECT_EQ(pixel, (Rgb16{20, 40, 7}));
}

// Stacks as a series gives them: a level, a few noise values (many equal samples), rare
// outliers at either end.
Samples RandomStack(std::mt19937& rng, int n) {
  std::uniform_int_distribution<int> level(0, 65535), small(0, 3), percent(0, 99), any(0, 65535);
  int base = level(rng);
  // The product runs from 0 to 9, so the spread is 1 to 46. It is 1 whenever either factor is 0,
  // which gives stacks full of equal samples.
  int spread = 1 + small(rng) * small(rng) * 5;
  std::uniform_int_distribution<int> noise(-spread, spread);
  Samples s(std::size_t(n), 0);
  for (auto& v : s) {
    int p = percent(rng);
    // Of 100 draws, 0 to 7 give any value at all, 8 gives 65535, 9 gives 0, and the other 90 give
    // the level plus noise.
    int x = p < 8 ? any(rng) : p < 10 ? (p % 2 ? 0 : 65535) : base + noise(rng);
    // Clamped before narrowing: a level of 65530 with noise of 40 is 65570, which would wrap to 34
    // in 16 bits.
    v = std::uint16_t(std::clamp(x, 0, 65535));
  }
  return s;
}

TEST(ReducePixel, FastMethodsMatchTheLiteralStatisticsBitForBit) {
  // A fixed seed repeats the same stacks on each run, so a reported trial can be reproduced.
  std::mt19937 rng(20240917);
  const CombineOperation* ops[] = {&AverageOperation(), &MedianOperation(),
                                   &SigmaClippingOperation(), &SigmaMedianClippingOperation()};
  std::vector<int> sizes;
  for (int n = 1; n <= 40; ++n) sizes.push_back(n);
  for (int n : {63, 64, 101, 257, 1000}) sizes.push_back(n);
  for (const CombineOperation* op : ops) {
    const ReducePixelFn literal = LiteralReducerFor(*op);
    for (int n : sizes) {
      const int trials = n <= 40 ? 400 : 40;
      for (int t = 0; t < trials; ++t) {
        Samples r = RandomStack(rng, n), g = RandomStack(rng, n), b = RandomStack(rng, n);
        // Copied before either reducer runs, since the first may leave its samples in another
        // order.
        Samples r2 = r, g2 = g, b2 = b;
        TChannelSamples fast{r.data(), g.data(), b.data()};
        TChannelSamples slow{r2.data(), g2.data(), b2.data()};
        Rgb16 got, want;
        op->ReducePixel(fast, n, got);
        literal(slow, n, want);
        ASSERT_EQ(got, want) << op->Name << " n=" << n << " trial " << t;
      }
    }
  }
}

}  // namespace
}  // namespace framestack::test

namespace framestack::test {
namespace {

// The slab kernels against the literal statistics: random stacks (with clumps, ties and
// outliers) laid out frame-major, position counts that fill whole blocks and leave partial
// ones, and frame counts up to and beyond the sizes a sorting network is usually built for.
TEST(SlabReducer, EveryKernelMatchesTheLiteralStatisticsBitForBit) {
  std::mt19937 rng(77);
  const CombineOperation* ops[] = {&AverageOperation(), &MedianOperation(),
                                   &SigmaClippingOperation(), &SigmaMedianClippingOperation()};
  std::vector<int> sizes;
  for (int n = 1; n <= 40; ++n) sizes.push_back(n);
  for (int n : {63, 64, 65, 101, 257}) sizes.push_back(n);
  for (const CombineOperation* op : ops) {
    const ReduceMethod method = op->Method;
    const ReducePixelFn literal = LiteralReducerFor(*op);
    for (int n : sizes) {
      // One reducer serves every position count below, so anything it keeps between calls must not
      // leak into the next result.
      SlabReducer reducer(method, n);
      for (std::size_t positions : {std::size_t(1), std::size_t(31), std::size_t(32),
                                    std::size_t(33), std::size_t(n <= 40 ? 200 : 70)}) {
        // Extra room past the positions: a kernel must read only the stride it is given.
        const std::size_t stride = positions + 5;
        // The room past the positions holds 0xFFFF, so a kernel that reads it takes in an extreme
        // sample and is likely to miss the reference.
        std::vector<std::uint16_t> slab(stride * std::size_t(n), 0xFFFF);
        for (std::size_t i = 0; i < positions; ++i) {
          Samples stack = RandomStack(rng, n);
          // Frame f at position i lies at f * stride + i: with 31 positions the stride is 36, so
          // frame 2 at position 4 is element 76.
          for (int f = 0; f < n; ++f) slab[std::size_t(f) * stride + i] = stack[std::size_t(f)];
        }
        std::vector<std::uint16_t> out(positions + 1, 0xABCD);
        reducer.Reduce(slab.data(), stride, positions, out.data());
        EXPECT_EQ(out[positions], 0xABCD) << "written past the positions";
        for (std::size_t i = 0; i < positions; ++i) {
          Samples r(static_cast<std::size_t>(n));
          // Gathers one position's stack back across the frames. Reduce takes the slab as const,
          // so these are still the samples it was given.
          for (int f = 0; f < n; ++f) r[std::size_t(f)] = slab[std::size_t(f) * stride + i];
          Samples g = r, b = r;
          TChannelSamples slow{r.data(), g.data(), b.data()};
          Rgb16 want;
          literal(slow, n, want);
          ASSERT_EQ(out[i], want.R)
              << op->Name << " n=" << n << " position " << i << " of " << positions;
        }
      }
    }
  }
}

// The extras of every kernel against the literal passes, and the rounded values unchanged
// by asking for them.
TEST(SlabReducer, LinearValuesAndRejectionsMatchTheLiteralPasses) {
  std::mt19937 rng(4242);
  const ReduceMethod methods[] = {ReduceMethod::Average, ReduceMethod::Median,
                                  ReduceMethod::SigmaClipping, ReduceMethod::SigmaMedianClipping};
  for (ReduceMethod method : methods) {
    for (int n : {1, 2, 3, 7, 8, 9, 16, 25, 40, 101}) {
      SlabReducer reducer(method, n);
      const std::size_t positions = 75;
      const std::size_t stride = positions + 3;
      std::vector<std::uint16_t> slab(stride * std::size_t(n), 0xFFFF);
      for (std::size_t i = 0; i < positions; ++i) {
        Samples stack = RandomStack(rng, n);
        for (int f = 0; f < n; ++f) slab[std::size_t(f) * stride + i] = stack[std::size_t(f)];
      }
      // The extra last elements, 7 here and -1 below, are guards that must survive the call.
      std::vector<std::uint16_t> plain(positions), rounded(positions), rejected(positions + 1, 7);
      std::vector<float> linear(positions + 1, -1.0f);
      reducer.Reduce(slab.data(), stride, positions, plain.data());
      // The same reducer and slab again, now with the extras: asking for them must not change the
      // rounded result.
      reducer.Reduce(slab.data(), stride, positions, rounded.data(),
                     ReduceExtras{linear.data(), rejected.data()});
      EXPECT_EQ(rounded, plain) << int(method) << " n=" << n;
      EXPECT_EQ(linear[positions], -1.0f) << "written past the positions";
      EXPECT_EQ(rejected[positions], 7) << "written past the positions";
      for (std::size_t i = 0; i < positions; ++i) {
        Samples stack(static_cast<std::size_t>(n));
        for (int f = 0; f < n; ++f) stack[std::size_t(f)] = slab[std::size_t(f) * stride + i];
        const LiteralExtras want = LiteralExtrasOf(method, stack);
        // The reference value is brought to float first, then compared exactly.
        ASSERT_EQ(linear[i], float(want.Value)) << int(method) << " n=" << n << " at " << i;
        ASSERT_EQ(rejected[i], want.Rejected) << int(method) << " n=" << n << " at " << i;
      }
    }
  }
}

// Values whose statistic is no integer: the linear value keeps the fraction the rounded
// result loses, and a lone outlier is the one sample rejected.
TEST(SlabReducer, LinearValuesKeepTheFraction) {
  struct Case {
    ReduceMethod Method;
    Samples Stack;
    float Linear;
    std::uint16_t Rejected;
  };
  // For the medians, 3, 4, 10, 100 has the middle pair 4 and 10, hence 7, and 5 in place of 4
  // gives 7.5. In the last case both 0 and 60000 are rejected, so the count is 2 and the value
  // stays 500.
  const Case cases[] = {
      {ReduceMethod::Average, {1, 2}, 1.5f, 0},
      {ReduceMethod::Average, {1, 2, 2}, float(5.0 / 3.0), 0},
      {ReduceMethod::Average, {65535, 65534}, 65534.5f, 0},
      {ReduceMethod::Median, {10, 3, 4, 100}, 7.0f, 0},
      {ReduceMethod::Median, {10, 3, 5, 100}, 7.5f, 0},
      {ReduceMethod::SigmaClipping, {500, 500, 500, 500, 60000, 500, 500, 500}, 500.0f, 1},
      {ReduceMethod::SigmaMedianClipping, {500, 500, 500, 500, 500, 500, 500, 60000}, 500.0f, 1},
      {ReduceMethod::SigmaMedianClipping, {0, 500, 500, 500, 500, 500, 500, 60000}, 500.0f, 2},
  };
  for (const Case& c : cases) {
    const int n = int(c.Stack.size());
    SlabReducer reducer(c.Method, n);
    // Starts at 99 so that Average and Median, which reject nothing, must still write their 0.
    std::uint16_t out = 0, rejected = 99;
    float linear = 0;
    // With a stride of 1 and a single position, the stack itself is the slab.
    reducer.Reduce(c.Stack.data(), 1, 1, &out, ReduceExtras{&linear, &rejected});
    EXPECT_EQ(linear, c.Linear) << int(c.Method) << " " << ::testing::PrintToString(c.Stack);
    EXPECT_EQ(rejected, c.Rejected) << int(c.Method) << " " << ::testing::PrintToString(c.Stack);
  }
}

TEST(SlabReducer, SortingNetworkSortsEveryZeroOnePattern) {
  // A comparator network sorts every input when it sorts every sequence of 0s and 1s.
  for (int n = 1; n <= 18; ++n) {
    const auto network = SortingNetwork(n);
    // Each number below 2^n is one pattern, with bit i as element i: for n = 3, bits 5 is 1, 0, 1.
    // At n = 18 that is 262144 patterns.
    for (std::uint32_t bits = 0; bits < (1u << n); ++bits) {
      std::vector<int> v(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) v[std::size_t(i)] = (bits >> i) & 1;
      for (auto [i, j] : network) {
        // The lower index comes first in each pair, so the exchange below always moves the larger
        // value towards the end.
        ASSERT_LT(i, j);
        if (v[std::size_t(i)] > v[std::size_t(j)]) std::swap(v[std::size_t(i)], v[std::size_t(j)]);
      }
      ASSERT_TRUE(std::is_sorted(v.begin(), v.end())) << "n=" << n << " bits " << bits;
    }
  }
}

}  // namespace
}  // namespace framestack::test
