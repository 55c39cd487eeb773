/*
 * Walks both names with one index each, taking a whole run of digits or a single character per
 * step, and returns at the first difference.
 */
#include "gui/main/NaturalOrder.h"

namespace framestack::gui {

bool NaturalLess(const QString& a, const QString& b) {
  qsizetype i = 0;
  qsizetype j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      // Compares the two numbers by value without converting them: no overflow on long runs.
      qsizetype ie = i;
      while (ie < a.size() && a[ie].isDigit()) ++ie;
      qsizetype je = j;
      while (je < b.size() && b[je].isDigit()) ++je;
      // Leading zeros are skipped but the last digit stays: 007 gives 7, and 000 gives 0.
      qsizetype is = i;
      while (is + 1 < ie && a[is].digitValue() == 0) ++is;
      qsizetype js = j;
      while (js + 1 < je && b[js].digitValue() == 0) ++js;
      // Without leading zeros the longer run is the larger number, as with 10 and 9.
      if (ie - is != je - js) return ie - is < je - js;
      for (qsizetype k = 0; k < ie - is; ++k) {
        const int da = a[is + k].digitValue();
        const int db = b[js + k].digitValue();
        if (da != db) return da < db;
      }
      i = ie;
      j = je;
      continue;
    }
    const QChar ca = a[i].toCaseFolded();
    const QChar cb = b[j].toCaseFolded();
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  // Reached by frame_02 and frame_2, say, or by names differing only in case.
  return a < b;
}

}  // namespace framestack::gui
