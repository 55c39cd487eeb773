// The midtone transfer of the stretch from the image's statistics: a rational curve through
// (0, 0) and (1, 1) that takes the balance m to one half. Unlike a power it lifts the faint
// levels just above the black point steeply and still leaves room for the bright ones.
#pragma once

namespace framestack {

// y = (m - 1) x / ((2m - 1) x - m) for 0 <= x <= 1, 0 < m < 1.
inline double MidtoneTransfer(double x, double m) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return ((m - 1.0) * x) / ((2.0 * m - 1.0) * x - m);
}

// The balance m for which MidtoneTransfer(x, m) = y, for 0 < x < 1 and 0 < y < 1 (out of
// those ranges: 0.5, the straight line).
inline double MidtoneBalance(double x, double y) {
  if (!(x > 0.0 && x < 1.0 && y > 0.0 && y < 1.0)) return 0.5;
  return (x * (y - 1.0)) / (2.0 * x * y - y - x);
}

}  // namespace framestack
