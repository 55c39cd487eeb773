// The tunable rejection (RejectionKernels.h) a block of FloatLanes positions at a time: the
// pieces beside FloatLanes.h that weights, the line fit and missing samples need. As there,
// the lanes share every operation, each in its own vector element, and each lane's result is
// the one its position alone gives, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/combine/reduce/FloatLanes.h"

namespace framestack {

// Copies FloatLanes positions of n rows (row f's first at at + f * stride) into a block,
// every NaN made the positive quiet one (sorted last) and -0 made +0 (so that a tie of zeros
// is one in every sort); present[l]: the samples of lane l that are not NaN. Returns whether
// any sample is missing. Neither change alters a result: a sum that starts at +0 is never
// -0, so no rule tells the two zeros apart.
bool LoadLanes(const float* at, std::size_t stride, int n, float* block, std::int32_t* present);

// SortFloatLanes with each sample's row carried along: frames[f * FloatLanes + l] is the row
// (frame) the f-th sample of lane l came from, ties in the order of the rows, as the sort of
// one position with its frames gives. keys: n x FloatLanes of scratch.
void SortLanesCarrying(float* block, std::int32_t* frames, int n,
                       const std::pair<int, int>* network, std::size_t steps,
                       std::int64_t* keys);

// The same by the network on 64-bit keys of value and frame, on any processor and for any
// number of rows (SortLanesCarrying takes it where it has no faster way).
void SortLanesCarryingKeys(float* block, std::int32_t* frames, int n,
                           const std::pair<int, int>* network, std::size_t steps,
                           std::int64_t* keys);

// Linear fit clipping of a sorted block (n rows, the first present[l] of lane l present) as
// RejectionKernels.h says: kept[f * FloatLanes + l] is -1 for a kept sample and 0 otherwise;
// low and high count the samples rejected below and above the line. Lanes with fewer than
// 15 present are left to the caller (kept as present, counts 0). scratch: n x FloatLanes.
void LinearFitLanes(const float* block, int n, const std::int32_t* present, double kappaLow,
                    double kappaHigh, int passes, bool converge, double* scratch,
                    std::int64_t* kept, std::int32_t* low, std::int32_t* high);

// Sigma median clipping of a sorted block (n rows, the first present[l] of lane l present;
// lanes with fewer than 3 left alone) as RejectionKernels.h says: up to passes passes, each
// about the median m of the present samples with deviation sqrt(sum (v - m)^2 / present),
// replacing those below m - kappaLow dev (counted in low) or above m + kappaHigh dev (in high)
// by float(m) and sorting the block again (with frames, when not null, carried as
// SortLanesCarrying does; keys its scratch), until a pass replaces none.
void SigmaMedianLanes(float* block, std::int32_t* frames, int n, const std::int32_t* present,
                      const std::pair<int, int>* network, std::size_t steps, std::int64_t* keys,
                      double kappaLow, double kappaHigh, int passes, std::int32_t* low,
                      std::int32_t* high);

// The mean of each lane's kept rows of values (doubles, n x FloatLanes), summed in double in
// row order. A lane with none kept gives NaN of no fixed sign.
void MeanOfKeptLanes(const double* values, const std::int64_t* kept, int n, float* mean);

// The weighted mean of each lane's kept samples, sum w v / sum w in row order, w the weight
// of the sample's frame (rows, as SortLanesCarrying gives them) in the lane's channel:
// weightOf[l][frame * step]. The kept samples are the rows [lo[l], hi[l]), or with kept
// those it marks (lo and hi then unused). A lane with none kept gives NaN of no fixed sign.
void WeightedMeanLanes(const double* values, const std::int32_t* rows,
                       const double* const* weightOf, const std::int32_t* lo,
                       const std::int32_t* hi, const std::int64_t* kept, int n, float* mean);

}  // namespace framestack
