/*
 * Fits transforms from reference to frame positions by weighted least squares, and inverts and
 * scores them. Both fits take the weighted centres from CentresOf, solve for the linear part on
 * offsets from them, then choose the shift that maps one centre onto the other. A fit that returns
 * false leaves the caller's matrix untouched.
 */
#include "core/align/Fit.h"

#include <cmath>

namespace framestack {

AffineMatrix AffineMatrix::Inverse() const {
  double det = Determinant();
  // A matrix that cannot be inverted gives a default-constructed one, with no other sign of
  // failure.
  if (det == 0.0 || !std::isfinite(det)) return {};
  AffineMatrix inv;
  inv.A = D / det;
  inv.B = -B / det;
  inv.C = -C / det;
  inv.D = A / det;
  // The shift is undone after the linear part: for u = 2x + 10, inv.A is 0.5 and inv.Tx is -5, so
  // u = 16 gives back x = 3.
  inv.Tx = -(inv.A * Tx + inv.B * Ty);
  inv.Ty = -(inv.C * Tx + inv.D * Ty);
  return inv;
}

namespace {

struct Centres {
  double x = 0, y = 0, u = 0, v = 0;
};

// Working relative to the centres keeps the sums small and the fit well conditioned.
Centres CentresOf(const std::vector<PointPair>& pairs) {
  Centres c;
  double n = 0;
  for (const PointPair& p : pairs) {
    c.x += p.W * p.X;
    c.y += p.W * p.Y;
    c.u += p.W * p.U;
    c.v += p.W * p.V;
    n += p.W;
  }
  c.x /= n;
  c.y /= n;
  c.u /= n;
  c.v /= n;
  return c;
}

}  // namespace

bool FitSimilarity(const std::vector<PointPair>& pairs, bool mirror, AffineMatrix& matrix) {
  if (pairs.size() < 2) return false;
  Centres c = CentresOf(pairs);
  // A mirrored similarity is the plain one applied to (x, -y).
  double sign = mirror ? -1.0 : 1.0;
  double sxx = 0, sa = 0, sb = 0;
  for (const PointPair& p : pairs) {
    double x = p.X - c.x, y = sign * (p.Y - c.y), u = p.U - c.u, v = p.V - c.v;
    sxx += p.W * (x * x + y * y);
    sa += p.W * (x * u + y * v);
    sb += p.W * (x * v - y * u);
  }
  // The sum is zero when the reference positions coincide, which leaves rotation and scale open.
  // Written negated so that NaN is refused too.
  if (!(sxx > 0.0)) return false;
  double a = sa / sxx, b = sb / sxx;
  // u = a x - b y', v = b x + a y', y' = sign y.
  matrix.A = a;
  matrix.B = -b * sign;
  matrix.C = b;
  matrix.D = a * sign;
  matrix.Tx = c.u - (matrix.A * c.x + matrix.B * c.y);
  matrix.Ty = c.v - (matrix.C * c.x + matrix.D * c.y);
  return true;
}

bool FitAffine(const std::vector<PointPair>& pairs, AffineMatrix& matrix) {
  if (pairs.size() < 3) return false;
  Centres c = CentresOf(pairs);
  double sxx = 0, sxy = 0, syy = 0, sxu = 0, syu = 0, sxv = 0, syv = 0;
  for (const PointPair& p : pairs) {
    double x = p.X - c.x, y = p.Y - c.y, u = p.U - c.u, v = p.V - c.v;
    sxx += p.W * (x * x);
    sxy += p.W * (x * y);
    syy += p.W * (y * y);
    sxu += p.W * (x * u);
    syu += p.W * (y * u);
    sxv += p.W * (x * v);
    syv += p.W * (y * v);
  }
  double det = sxx * syy - sxy * sxy;
  // The determinant is judged relative to sxx * syy, so the test does not depend on the scale of
  // the coordinates. With sxx = syy = 100, sxy = 100 means points on a line and gives 0, refused;
  // sxy = 50 gives 7500, accepted.
  if (!(std::abs(det) > 1e-9 * (sxx * syy + 1e-300))) return false;
  matrix.A = (sxu * syy - syu * sxy) / det;
  matrix.B = (syu * sxx - sxu * sxy) / det;
  matrix.C = (sxv * syy - syv * sxy) / det;
  matrix.D = (syv * sxx - sxv * sxy) / det;
  matrix.Tx = c.u - (matrix.A * c.x + matrix.B * c.y);
  matrix.Ty = c.v - (matrix.C * c.x + matrix.D * c.y);
  return true;
}

double ResidualRms(const std::vector<PointPair>& pairs, const AffineMatrix& matrix) {
  // No pairs give 0, the same value as a perfect fit, so a caller must tell the two apart by the
  // count.
  if (pairs.empty()) return 0.0;
  double sum = 0, weight = 0;
  for (const PointPair& p : pairs) {
    double du = matrix.X(p.X, p.Y) - p.U, dv = matrix.Y(p.X, p.Y) - p.V;
    sum += p.W * (du * du + dv * dv);
    weight += p.W;
  }
  return std::sqrt(sum / weight);
}

}  // namespace framestack
