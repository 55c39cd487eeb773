// Least-squares fits of a transform to matched positions.
#pragma once

#include <vector>

#include "core/align/Align.h"

namespace framestack {

struct PointPair {
  double X = 0.0, Y = 0.0;  // reference
  double U = 0.0, V = 0.0;  // frame
  double W = 1.0;           // weight in the fit: the inverse variance of the pair's offset
};

// (x, y) -> (u, v) in the least-squares sense, each pair weighted by W. Similarity: rotation,
// uniform scale and shift, mirrored when mirror is true. Affine: all six entries (needs three
// pairs not on one line). Returns false when the pairs do not determine the transform.
bool FitSimilarity(const std::vector<PointPair>& pairs, bool mirror, AffineMatrix& matrix);
bool FitAffine(const std::vector<PointPair>& pairs, AffineMatrix& matrix);

// Root mean square of the distances between matrix(x, y) and (u, v), weighted by W.
double ResidualRms(const std::vector<PointPair>& pairs, const AffineMatrix& matrix);

}  // namespace framestack
