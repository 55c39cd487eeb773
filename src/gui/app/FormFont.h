// The font all three windows share: the desktop's sans serif at 8 points, the size their
// controls were laid out for.
#pragma once

#include <QFont>
#include <QWidget>

namespace framestack::gui {

inline void UseFormFont(QWidget& form) {
  QFont font = form.font();
  font.setPointSize(8);
  form.setFont(font);
}

}  // namespace framestack::gui
