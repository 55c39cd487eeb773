// The settings-row controls of a combine's tone step and linear result: "Brightness" (the
// documented band, from the image, or custom Low, High and gamma) and "Linear FITS", kept in
// the settings file like the folders.
#pragma once

#include <QObject>
#include <filesystem>

#include "core/run/StackingRun.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QSpinBox;
class QWidget;

namespace framestack::gui {

// Two rows of controls for the window to place: the brightness choice beside the results
// folder, and the band's values (shown when they apply) with the checkbox beside the
// normalised folder, so the window keeps its designed size.
class TResultOptions : public QObject {
  Q_OBJECT

 public:
  explicit TResultOptions(QWidget* window);

  QWidget* BrightnessRow() const { return brightnessRow_; }
  QWidget* BandRow() const { return bandRow_; }
  QComboBox* BrightnessBox() const { return brightnessBox_; }
  QSpinBox* LowEdit() const { return lowEdit_; }
  QSpinBox* HighEdit() const { return highEdit_; }
  QDoubleSpinBox* GammaEdit() const { return gammaEdit_; }
  QCheckBox* LinearFitsBox() const { return linearFitsBox_; }

  // The choices of the brightness box, in its order.
  enum Brightness { Documented = 0, FromImage = 1, Custom = 2 };

  // Applies the controls to a run of op writing into resultsFolder: the band, and the linear
  // result <Method>Result.fits beside the TIFF when the box is ticked.
  void Apply(const CombineOperation& op, const std::filesystem::path& resultsFolder,
             StackingOptions& options) const;

 private:
  void Save() const;
  void EnableEdits();
  void CheckBand();

  QWidget* brightnessRow_;
  QWidget* bandRow_;
  QComboBox* brightnessBox_;
  QSpinBox* lowEdit_;
  QSpinBox* highEdit_;
  QDoubleSpinBox* gammaEdit_;
  QCheckBox* linearFitsBox_;
};

}  // namespace framestack::gui
