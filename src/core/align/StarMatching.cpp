// Matching a frame's stars to the reference frame's: triangles of neighbouring stars compared
// by the ratios of their sides (unchanged by shift, rotation, scale and mirror), each match a
// hypothesis scored by the stars it brings together, the best refined by least squares over
// every matched star.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/Catalogue.h"
#include "core/align/Align.h"
#include "core/align/Fit.h"

namespace framestack {
namespace {

constexpr int kTriangleStars = 40;  // the brightest, that both frames most likely share
constexpr int kNeighbours = 6;
constexpr double kInvariantTolerance = 0.006;
constexpr int kScoreStars = 120;
constexpr double kHypothesisRadius = 3.0;  // px
constexpr std::size_t kMaxHypotheses = 40000;
// Centroids of faint stars scatter by a tenth of a pixel; a radius below 1 px would drop them.
constexpr double kFinalRadius = 1.0;

struct Triangle {
  // Side ratios: shortest / longest and middle / longest.
  double r1, r2;
  // Vertices opposite the shortest, middle and longest side.
  std::array<int, 3> v;
  // Sign of the winding of v[0], v[1], v[2]: a mirror flips it.
  int orientation;
};

std::vector<Triangle> Triangles(const std::vector<Star>& stars) {
  const int n = std::min<int>(kTriangleStars, int(stars.size()));
  std::vector<Triangle> out;
  std::vector<std::array<int, 3>> seen;
  std::vector<std::pair<double, int>> near;
  for (int i = 0; i < n; ++i) {
    near.clear();
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      double dx = stars[j].X - stars[i].X, dy = stars[j].Y - stars[i].Y;
      near.push_back({dx * dx + dy * dy, j});
    }
    int k = std::min<int>(kNeighbours, int(near.size()));
    std::partial_sort(near.begin(), near.begin() + k, near.end());
    for (int a = 0; a < k; ++a) {
      for (int b = a + 1; b < k; ++b) {
        std::array<int, 3> ids{i, near[a].second, near[b].second};
        std::sort(ids.begin(), ids.end());
        seen.push_back(ids);
      }
    }
  }
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (const auto& ids : seen) {
    // side[k] is opposite vertex ids[k].
    std::array<double, 3> side;
    for (int k = 0; k < 3; ++k) {
      const Star& p = stars[ids[(k + 1) % 3]];
      const Star& q = stars[ids[(k + 2) % 3]];
      side[k] = std::hypot(p.X - q.X, p.Y - q.Y);
    }
    std::array<int, 3> order{0, 1, 2};
    std::sort(order.begin(), order.end(), [&](int a, int b) { return side[a] < side[b]; });
    double longest = side[order[2]];
    if (longest < 8.0) continue;
    Triangle t;
    t.r1 = side[order[0]] / longest;
    t.r2 = side[order[1]] / longest;
    // Thin triangles and nearly equal sides leave the vertex order to noise.
    if (t.r1 < 0.15 || t.r2 - t.r1 < 0.03 || 1.0 - t.r2 < 0.03) continue;
    for (int k = 0; k < 3; ++k) t.v[k] = ids[order[k]];
    const Star &a = stars[t.v[0]], &b = stars[t.v[1]], &c = stars[t.v[2]];
    double cross = (b.X - a.X) * (c.Y - a.Y) - (b.Y - a.Y) * (c.X - a.X);
    t.orientation = cross > 0 ? 1 : -1;
    out.push_back(t);
  }
  std::sort(out.begin(), out.end(), [](const Triangle& a, const Triangle& b) {
    if (a.r1 != b.r1) return a.r1 < b.r1;
    return a.r2 < b.r2;
  });
  return out;
}

// Frame stars in cells, for the nearest star to a position.
class StarIndex {
 public:
  StarIndex(const std::vector<Star>& stars, double cell) : stars_(stars), cell_(cell) {
    for (int i = 0; i < int(stars.size()); ++i)
      cells_[Key(Cell(stars[i].X), Cell(stars[i].Y))].push_back(i);
  }
  // Index of the nearest star within radius, or -1.
  int Nearest(double x, double y, double radius, double* distance2 = nullptr) const {
    int best = -1;
    double bestD = radius * radius;
    int cx = Cell(x), cy = Cell(y);
    int reach = int(std::ceil(radius / cell_));
    for (int gy = cy - reach; gy <= cy + reach; ++gy) {
      for (int gx = cx - reach; gx <= cx + reach; ++gx) {
        auto it = cells_.find(Key(gx, gy));
        if (it == cells_.end()) continue;
        for (int i : it->second) {
          double dx = stars_[i].X - x, dy = stars_[i].Y - y, d = dx * dx + dy * dy;
          if (d < bestD || (d == bestD && best >= 0 && i < best)) {
            bestD = d;
            best = i;
          }
        }
      }
    }
    if (distance2 && best >= 0) *distance2 = bestD;
    return best;
  }

 private:
  int Cell(double v) const { return int(std::floor(v / cell_)); }
  static std::int64_t Key(int x, int y) {
    return (std::int64_t(x) << 32) ^ std::int64_t(std::uint32_t(y));
  }
  const std::vector<Star>& stars_;
  double cell_;
  std::unordered_map<std::int64_t, std::vector<int>> cells_;
};

// A floor under the stars' position errors in the weights: no star's centre is known to
// better than a fiftieth of a pixel (its profile's asymmetries, the pixels' sampling),
// whatever its signal to noise.
constexpr double kErrorFloor = 0.02;  // px

// Reference stars paired with their nearest frame star under matrix, each frame star used
// once (by the closest reference star). weighted: each pair weighted by the inverse variance
// of its offset, from both stars' errors; otherwise all alike.
std::vector<PointPair> MatchedPairs(const std::vector<Star>& reference, int count,
                                    const std::vector<Star>& frame, const StarIndex& index,
                                    const AffineMatrix& matrix, double radius, bool weighted) {
  std::vector<int> owner(frame.size(), -1);
  std::vector<double> ownerD(frame.size(), 0.0);
  for (int i = 0; i < count; ++i) {
    double d2 = 0;
    double u = matrix.X(reference[i].X, reference[i].Y),
           v = matrix.Y(reference[i].X, reference[i].Y);
    int j = index.Nearest(u, v, radius, &d2);
    if (j < 0) continue;
    if (owner[j] < 0 || d2 < ownerD[j]) {
      owner[j] = i;
      ownerD[j] = d2;
    }
  }
  std::vector<PointPair> pairs;
  for (int j = 0; j < int(frame.size()); ++j) {
    if (owner[j] < 0) continue;
    const Star& r = reference[owner[j]];
    const Star& f = frame[j];
    const double w =
        weighted ? 1.0 / (r.Error * r.Error + f.Error * f.Error + 2 * kErrorFloor * kErrorFloor)
                 : 1.0;
    pairs.push_back({r.X, r.Y, f.X, f.Y, w});
  }
  return pairs;
}

bool Fit(const std::vector<PointPair>& pairs, const AlignOptions& options, bool mirror,
         AffineMatrix& matrix) {
  if (options.Model == TransformModel::Affine && pairs.size() >= 6) return FitAffine(pairs, matrix);
  return FitSimilarity(pairs, mirror, matrix);
}

// Share of the reference frame whose positions fall on the frame, on a coarse grid.
double Overlap(const AffineMatrix& m, int rw, int rh, int fw, int fh) {
  int inside = 0, total = 0;
  for (int gy = 0; gy < 32; ++gy) {
    for (int gx = 0; gx < 32; ++gx) {
      double x = (gx + 0.5) * rw / 32.0 - 0.5, y = (gy + 0.5) * rh / 32.0 - 0.5;
      double u = m.X(x, y), v = m.Y(x, y);
      ++total;
      if (u >= -0.5 && v >= -0.5 && u < fw - 0.5 && v < fh - 0.5) ++inside;
    }
  }
  return double(inside) / total;
}

}  // namespace

FrameAlignment MatchStars(const std::vector<Star>& reference, const std::vector<Star>& frame,
                          int referenceWidth, int referenceHeight, int frameWidth, int frameHeight,
                          const AlignOptions& options) {
  FrameAlignment result;
  result.Stars = int(frame.size());
  const int needed = std::max(3, options.MinMatches);
  if (int(frame.size()) < needed) {
    result.Reason = Text(Msg::AlignReasonFewStars, frame.size());
    return result;
  }
  std::vector<Triangle> refTriangles = Triangles(reference);
  std::vector<Triangle> frameTriangles = Triangles(frame);
  StarIndex index(frame, 16.0);
  const int scoreCount = std::min<int>(kScoreStars, int(reference.size()));

  int bestScore = 0;
  double bestSpread = 0;
  AffineMatrix best;
  bool bestMirror = false;
  std::size_t hypotheses = 0;
  std::vector<PointPair> three(3);
  for (const Triangle& ft : frameTriangles) {
    auto lower =
        std::lower_bound(refTriangles.begin(), refTriangles.end(), ft.r1 - kInvariantTolerance,
                         [](const Triangle& t, double value) { return t.r1 < value; });
    for (auto it = lower; it != refTriangles.end() && it->r1 <= ft.r1 + kInvariantTolerance; ++it) {
      if (std::abs(it->r2 - ft.r2) > kInvariantTolerance) continue;
      if (++hypotheses > kMaxHypotheses) break;
      for (int k = 0; k < 3; ++k) {
        const Star& r = reference[it->v[k]];
        const Star& f = frame[ft.v[k]];
        three[k] = {r.X, r.Y, f.X, f.Y};
      }
      bool mirror = it->orientation != ft.orientation;
      AffineMatrix m;
      if (!FitSimilarity(three, mirror, m)) continue;
      double scale = std::sqrt(std::abs(m.Determinant()));
      if (scale < 0.2 || scale > 5.0) continue;
      int score = 0;
      double spread = 0;
      for (int i = 0; i < scoreCount; ++i) {
        double d2 = 0;
        if (index.Nearest(m.X(reference[i].X, reference[i].Y), m.Y(reference[i].X, reference[i].Y),
                          kHypothesisRadius, &d2) >= 0) {
          ++score;
          spread += d2;
        }
      }
      if (score > bestScore || (score == bestScore && score > 0 && spread < bestSpread)) {
        bestScore = score;
        bestSpread = spread;
        best = m;
        bestMirror = mirror;
      }
    }
    if (hypotheses > kMaxHypotheses) break;
  }
  if (bestScore < 3) {
    result.Reason = Text(Msg::AlignReasonFewMatched, bestScore, needed);
    return result;
  }

  // Least squares over every star the hypothesis brings together, then again with a radius
  // that shrinks with the residual, dropping the stars that stay far off.
  AffineMatrix matrix = best;
  std::vector<PointPair> pairs;
  // Through the filter the stars carry their position errors: a sparse field's few bright
  // stars then set the transform, its faint ones barely move it.
  const bool weighted = options.SmoothSigma > 0;
  double radius = kHypothesisRadius;
  for (int round = 0; round < 6; ++round) {
    pairs = MatchedPairs(reference, int(reference.size()), frame, index, matrix, radius, weighted);
    if (int(pairs.size()) < 3) break;
    AffineMatrix fitted;
    if (!Fit(pairs, options, bestMirror, fitted)) break;
    matrix = fitted;
    double rms = ResidualRms(pairs, matrix);
    double next = std::clamp(3.0 * rms, kFinalRadius, kHypothesisRadius);
    if (round > 0 && next >= radius) break;
    radius = next;
  }
  pairs = MatchedPairs(reference, int(reference.size()), frame, index, matrix, radius, weighted);
  if (int(pairs.size()) >= 3) {
    AffineMatrix fitted;
    if (Fit(pairs, options, bestMirror, fitted)) matrix = fitted;
  }
  result.Matrix = matrix;
  result.Matched = int(pairs.size());
  result.Rms = ResidualRms(pairs, matrix);
  // Stars of two unrelated fields also meet by chance within the radius: as many as the
  // frame's star density predicts over the reference stars that land on it, spread evenly
  // over the radius (RMS 0.7 of it). A match must stand well clear of that.
  int landing = 0;
  for (const Star& r : reference) {
    double u = matrix.X(r.X, r.Y), v = matrix.Y(r.X, r.Y);
    if (u >= 0 && v >= 0 && u < frameWidth && v < frameHeight) ++landing;
  }
  const double chance = landing * double(frame.size()) * 3.14159265358979 * radius * radius /
                        (double(frameWidth) * double(frameHeight));
  bool significant =
      result.Matched > chance + 5.0 * std::sqrt(chance) + 2.0 && result.Rms < 0.5 * radius;
  if (options.SmoothSigma > 0 && significant) {
    // Few stars (the second try): the triangle's three stars match by construction, and the
    // others must be unlikely to meet by chance even after every triangle tried.
    const int extra = result.Matched - 3;
    double term = std::exp(-chance), below = 0;
    for (int k = 0; k < extra; ++k) {
      below += term;
      term *= chance / double(k + 1);
    }
    const double tail = std::max(0.0, 1.0 - below);
    significant = tail * double(std::max<std::size_t>(hypotheses, 1)) < 1e-3;
  }
  if (result.Matched < needed) {
    result.Reason = Text(Msg::AlignReasonFewMatched, result.Matched, needed);
  } else if (!significant) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", chance);
    result.Reason = Text(Msg::AlignReasonChance, result.Matched, text);
  } else if (!(result.Rms <= options.MaxRms)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", result.Rms);
    result.Reason = Text(Msg::AlignReasonResidual, text);
  } else if (Overlap(matrix, referenceWidth, referenceHeight, frameWidth, frameHeight) <= 0.0) {
    result.Reason = Text(Msg::AlignReasonNoOverlap);
  } else {
    result.Aligned = true;
  }
  return result;
}

}  // namespace framestack
