// The order the lists show names in.
#pragma once

#include <QString>

namespace framestack::gui {

// Natural order of names: runs of digits compare by their value (frame_2 before frame_10),
// the rest without regard to case; names equal that way fall back to a plain comparison so
// the order is total.
bool NaturalLess(const QString& a, const QString& b);

}  // namespace framestack::gui
