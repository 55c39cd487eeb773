// The "Align" choice of the main window, beside the results folder: none, on the stars, or
// on a solar disk; kept in the settings file.
#pragma once

#include "core/run/StackingRun.h"

class QBoxLayout;
class QComboBox;
class QWidget;

namespace framestack::gui {

// Adds the label and the choice to row, set as the settings file last kept it.
QComboBox* AddAlignChoice(QWidget* parent, QBoxLayout* row);

// The combine's alignment for the choice shown.
void ApplyAlignChoice(const QComboBox& choice, StackingOptions::AlignmentOptions& alignment);

}  // namespace framestack::gui
