// The run choices the command line has beyond the designed window's: the values a combine
// works in and how colour mosaics are debayered (in the row under the folders), and in a
// window of their own the tunable rejection and the calibration frames. All kept in the
// settings file; each reaches the run through the same options the command line fills.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "core/run/StackingRun.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QDoubleSpinBox;
class QPushButton;
class QSpinBox;
class QWidget;

namespace framestack::gui {

class TFrameGroups;

// The calibration frames of a run: each group's files (full paths), one file being the master
// itself, more files the frames a master is made from; empty: not used. The dark flats only
// go into a flat master made from frames.
struct TCalibrationChoice {
  QStringList Bias, Dark, Flat, DarkFlat;
  QString DarkScale = QStringLiteral("none");  // none | exposure | auto
  bool Cosmetic = false;
  QString MasterCache{};  // where masters made from frames are kept; empty: the run's folder
  bool Any() const { return !Bias.isEmpty() || !Dark.isEmpty() || !Flat.isEmpty(); }
};

class TRunChoices : public QObject {
  Q_OBJECT

 public:
  explicit TRunChoices(QWidget* window);

  // "Values:" and "Debayer:" and the button that shows the rejection and calibration window.
  QWidget* Row() const { return row_; }
  QComboBox* ValuesBox() const { return valuesBox_; }
  QComboBox* DebayerBox() const { return debayerBox_; }
  QPushButton* MoreButton() const { return moreButton_; }
  QDialog* Window() const { return window_; }

  // Rejection.
  QComboBox* ClippingMethodBox() const { return methodBox_; }
  QCheckBox* TuneBox() const { return tuneBox_; }
  QDoubleSpinBox* KappaLowEdit() const { return kappaLowEdit_; }
  QDoubleSpinBox* KappaHighEdit() const { return kappaHighEdit_; }
  QSpinBox* PassesEdit() const { return passesEdit_; }
  QCheckBox* ConvergeBox() const { return convergeBox_; }
  QComboBox* ScalingBox() const { return scalingBox_; }
  QComboBox* EstimatorBox() const { return estimatorBox_; }
  QComboBox* WeightsBox() const { return weightsBox_; }
  // Calibration: the frame groups Bias, Dark, Flat, DarkFlat in that order.
  TFrameGroups* Groups() const { return groups_; }
  QComboBox* DarkScaleBox() const { return darkScaleBox_; }
  QCheckBox* CosmeticBox() const { return cosmeticBox_; }
  enum Group { Bias = 0, Dark = 1, Flat = 2, DarkFlat = 3, GroupCount = 4 };

  // The operation a button runs: Sigma Clipping runs the clipping method chosen.
  const CombineOperation& OperationFor(const CombineOperation& op) const;
  // Applies the choices to a run of op (as OperationFor gave it): the values, the debayering
  // and, for a tuned rejection or a method of the physical path only, the rejection.
  void Apply(const CombineOperation& op, StackingOptions& options) const;
  TCalibrationChoice Calibration() const;
  // Whether every choice gives the documented run (then the row need not be shown).
  bool IsDocumented() const;

 private:
  void BuildWindow();
  void Save() const;
  void EnableEdits();

  QWidget* row_;
  QComboBox* valuesBox_;
  QComboBox* debayerBox_;
  QPushButton* moreButton_;
  QDialog* window_;
  QComboBox* methodBox_ = nullptr;
  QCheckBox* tuneBox_ = nullptr;
  QDoubleSpinBox* kappaLowEdit_ = nullptr;
  QDoubleSpinBox* kappaHighEdit_ = nullptr;
  QSpinBox* passesEdit_ = nullptr;
  QCheckBox* convergeBox_ = nullptr;
  QComboBox* scalingBox_ = nullptr;
  QComboBox* estimatorBox_ = nullptr;
  QComboBox* weightsBox_ = nullptr;
  TFrameGroups* groups_ = nullptr;
  QComboBox* darkScaleBox_ = nullptr;
  QCheckBox* cosmeticBox_ = nullptr;
  bool loading_ = false;
};

}  // namespace framestack::gui
