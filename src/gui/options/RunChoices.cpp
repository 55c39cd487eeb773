/*
 * Holds a run's choices of sample values, debayering, rejection and calibration, partly in a row
 * of the main window and partly in a separate dialog. The widgets are the only store: Save copies
 * them to the settings file after each change, and the other methods read them when a run is
 * prepared. The box items carry fixed words as their data, and the settings, the parsers and the
 * comparisons here all work on those words. OperationFor picks the operation behind the Sigma
 * Clipping button, Apply fills the options to suit an operation, and Calibration gathers the files
 * of the groups.
 */
#include "gui/options/RunChoices.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/combine/engine/TunedRejection.h"
#include "gui/app/ProgramSettings.h"
#include "gui/options/FrameGroups.h"

namespace framestack::gui {

namespace {

const QString kValuesKey = QStringLiteral("Values");
const QString kDebayerKey = QStringLiteral("Debayer");
const QString kMethodKey = QStringLiteral("Rejection/Method");
const QString kTuneKey = QStringLiteral("Rejection/Tuned");
const QString kKappaLowKey = QStringLiteral("Rejection/KappaLow");
const QString kKappaHighKey = QStringLiteral("Rejection/KappaHigh");
const QString kPassesKey = QStringLiteral("Rejection/Passes");
const QString kConvergeKey = QStringLiteral("Rejection/Converge");
const QString kScalingKey = QStringLiteral("Rejection/Scaling");
const QString kEstimatorKey = QStringLiteral("Rejection/Estimator");
const QString kWeightsKey = QStringLiteral("Rejection/Weights");
// Indexed by group number, like kOlderGroupKeys below, so both arrays must keep the order of the
// groups in TFrameGroups.
const QString kGroupKeys[] = {QStringLiteral("Calibration/BiasFrames"),
                              QStringLiteral("Calibration/DarkFrames"),
                              QStringLiteral("Calibration/FlatFrames"),
                              QStringLiteral("Calibration/DarkFlatFrames")};
// Where each group was one master file or one folder of frames.
const QString kOlderGroupKeys[] = {QStringLiteral("Calibration/Bias"), QStringLiteral("Calibration/Dark"),
                                   QStringLiteral("Calibration/Flat"),
                                   QStringLiteral("Calibration/DarkFlat")};
const QString kDarkScaleKey = QStringLiteral("Calibration/DarkScale");
const QString kCosmeticKey = QStringLiteral("Calibration/Cosmetic");

// Items shown in the language of the window, stored as the command line's words.
void AddItems(QComboBox* box, std::initializer_list<std::pair<QString, const char*>> items) {
  // The word becomes the item's data. Changing one also means changing the places that compare
  // with it, and a settings file holding the old word would no longer find its item.
  for (const auto& [text, value] : items) box->addItem(text, QString::fromLatin1(value));
  box->setFixedHeight(22);
}

void Choose(QComboBox* box, const QVariant& stored) {
  // A word the box doesn't know leaves the box as it is. In the constructor that means its first
  // item, which in each of these boxes is the same as the default given there.
  const int at = box->findData(stored.toString());
  if (at >= 0) box->setCurrentIndex(at);
}

std::string Word(const QComboBox* box) { return box->currentData().toString().toStdString(); }

}  // namespace

TRunChoices::TRunChoices(QWidget* window)
    : QObject(window),
      row_(new QWidget(window)),
      valuesBox_(new QComboBox(row_)),
      debayerBox_(new QComboBox(row_)),
      moreButton_(new QPushButton(tr("Rejection and calibration..."), row_)),
      window_(new QDialog(window)) {
  setObjectName(QStringLiteral("RunChoices"));
  row_->setObjectName(QStringLiteral("RunChoicesRow"));
  valuesBox_->setObjectName(QStringLiteral("ValuesBox"));
  AddItems(valuesBox_, {{tr("documented"), "documented"}, {tr("physical"), "physical"}});
  valuesBox_->setToolTip(
      tr("Documented: the 16-bit samples, as designed; physical: the values the files mean, "
         "combined in 32-bit float"));
  debayerBox_->setObjectName(QStringLiteral("DebayerBox"));
  AddItems(debayerBox_, {{tr("RCD"), "rcd"}, {tr("VNG"), "vng"}, {tr("bilinear"), "bilinear"},
                         {tr("none (grey)"), "none"}});
  debayerBox_->setToolTip(tr("How frames of colour cameras (a Bayer mosaic) become colour"));
  moreButton_->setObjectName(QStringLiteral("RejectionAndCalibrationButton"));
  moreButton_->setFixedHeight(22);
  moreButton_->setToolTip(
      tr("Kappa, passes, frame scaling and weights of the clipping, and calibration frames"));

  auto* layout = new QHBoxLayout(row_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  auto* valuesLabel = new QLabel(tr("Values:"), row_);
  valuesLabel->setBuddy(valuesBox_);
  auto* debayerLabel = new QLabel(tr("Debayer:"), row_);
  debayerLabel->setBuddy(debayerBox_);
  layout->addWidget(valuesLabel);
  layout->addWidget(valuesBox_);
  layout->addSpacing(8);
  layout->addWidget(debayerLabel);
  layout->addWidget(debayerBox_);
  layout->addStretch(1);
  layout->addWidget(moreButton_);

  // Has to come before the loading: it creates the method, kappa, scaling and other controls, and
  // the groups, that the stored values go into.
  BuildWindow();

  // Makes Save return at once while the controls are half loaded; otherwise the first value set
  // could write the defaults of the rest over the stored ones. The signals are also connected only
  // after the loading.
  loading_ = true;
  QSettings settings = ProgramSettings();
  Choose(valuesBox_, settings.value(kValuesKey, QStringLiteral("documented")));
  Choose(debayerBox_, settings.value(kDebayerKey, QStringLiteral("rcd")));
  Choose(methodBox_, settings.value(kMethodKey, QStringLiteral("sigma-clipping")));
  tuneBox_->setChecked(settings.value(kTuneKey, false).toBool());
  kappaLowEdit_->setValue(settings.value(kKappaLowKey, 1.0).toDouble());
  kappaHighEdit_->setValue(settings.value(kKappaHighKey, 1.0).toDouble());
  passesEdit_->setValue(settings.value(kPassesKey, 3).toInt());
  convergeBox_->setChecked(settings.value(kConvergeKey, false).toBool());
  Choose(scalingBox_, settings.value(kScalingKey, QStringLiteral("none")));
  Choose(estimatorBox_, settings.value(kEstimatorKey, QStringLiteral("mad")));
  Choose(weightsBox_, settings.value(kWeightsKey, QStringLiteral("none")));
  for (int g = 0; g < GroupCount; ++g) {
    // The newer key wins whenever it is present, even with an empty list, so a group the user has
    // emptied isn't filled again from the older key.
    if (settings.contains(kGroupKeys[g])) {
      groups_->SetFiles(g, settings.value(kGroupKeys[g]).toStringList());
    } else {
      // A folder becomes the frames it holds, a file the group's one master.
      const QString older = settings.value(kOlderGroupKeys[g]).toString().trimmed();
      // Add, called by SetFiles, expands a folder into its frames. The result isn't written back
      // here: the older key stays in the file, and the folder is read again at each start, until
      // the first change calls Save.
      if (!older.isEmpty()) groups_->SetFiles(g, {older});
    }
  }
  Choose(darkScaleBox_, settings.value(kDarkScaleKey, QStringLiteral("none")));
  cosmeticBox_->setChecked(settings.value(kCosmeticKey, false).toBool());
  loading_ = false;
  // The changes made while loading set off no handler, so the enabled state is worked out once
  // here.
  EnableEdits();

  for (QComboBox* box : {valuesBox_, debayerBox_, methodBox_, scalingBox_, estimatorBox_,
                         weightsBox_, darkScaleBox_})
    connect(box, &QComboBox::currentIndexChanged, this, [this] {
      EnableEdits();
      Save();
    });
  for (QCheckBox* box : {tuneBox_, convergeBox_, cosmeticBox_})
    connect(box, &QCheckBox::toggled, this, [this] {
      EnableEdits();
      Save();
    });
  for (QDoubleSpinBox* edit : {kappaLowEdit_, kappaHighEdit_})
    connect(edit, &QDoubleSpinBox::valueChanged, this, [this] { Save(); });
  connect(passesEdit_, &QSpinBox::valueChanged, this, [this] { Save(); });
  // Connected after the groups are filled, because SetFiles emits Changed for each of them.
  connect(groups_, &TFrameGroups::Changed, this, [this] { Save(); });
  connect(moreButton_, &QPushButton::clicked, this, [this] {
    // The dialog isn't modal, so the main window stays usable beside it. If it is already open
    // behind another window, raise and activateWindow bring it to the front.
    window_->show();
    window_->raise();
    window_->activateWindow();
  });
}

// Creates the controls of the dialog and sets their ranges, but neither loads values nor connects
// them to Save; the constructor does both afterwards. The dialog lives as long as the main window,
// since Save and Apply read its controls whether or not it has ever been shown.
void TRunChoices::BuildWindow() {
  window_->setObjectName(QStringLiteral("RejectionAndCalibrationWindow"));
  window_->setWindowTitle(tr("Rejection and calibration"));

  auto* rejection = new QGroupBox(tr("Rejection"), window_);
  auto* form = new QFormLayout(rejection);
  methodBox_ = new QComboBox(rejection);
  methodBox_->setObjectName(QStringLiteral("ClippingMethodBox"));
  AddItems(methodBox_, {{tr("sigma clipping"), "sigma-clipping"},
                        {tr("winsorized sigma clipping"), "winsorized-sigma-clipping"},
                        {tr("linear-fit clipping"), "linear-fit-clipping"}});
  methodBox_->setToolTip(tr("What the Sigma Clipping button runs; the winsorized and linear-fit "
                            "methods work in physical values"));
  form->addRow(tr("Sigma Clipping runs:"), methodBox_);
  tuneBox_ = new QCheckBox(tr("Tune the rejection (physical values)"), rejection);
  tuneBox_->setObjectName(QStringLiteral("TuneRejectionBox"));
  form->addRow(tuneBox_);
  kappaLowEdit_ = new QDoubleSpinBox(rejection);
  kappaHighEdit_ = new QDoubleSpinBox(rejection);
  kappaLowEdit_->setObjectName(QStringLiteral("KappaLowEdit"));
  kappaHighEdit_->setObjectName(QStringLiteral("KappaHighEdit"));
  for (QDoubleSpinBox* edit : {kappaLowEdit_, kappaHighEdit_}) {
    // Set before the stored kappas are loaded, so that a value outside the range is pulled to the
    // nearer limit.
    edit->setRange(0.05, 100.0);
    edit->setDecimals(2);
    edit->setSingleStep(0.1);
  }
  kappaLowEdit_->setPrefix(tr("low "));
  kappaHighEdit_->setPrefix(tr("high "));
  auto* kappa = new QHBoxLayout;
  kappa->addWidget(kappaLowEdit_);
  kappa->addWidget(kappaHighEdit_);
  form->addRow(tr("Kappa:"), kappa);
  passesEdit_ = new QSpinBox(rejection);
  passesEdit_->setObjectName(QStringLiteral("PassesEdit"));
  // At least one pass. A larger stored number is cut to MostConvergingPasses when it is loaded.
  passesEdit_->setRange(1, MostConvergingPasses);
  convergeBox_ = new QCheckBox(tr("until a pass rejects nothing"), rejection);
  convergeBox_->setObjectName(QStringLiteral("ConvergeBox"));
  auto* passes = new QHBoxLayout;
  passes->addWidget(passesEdit_);
  passes->addWidget(convergeBox_);
  form->addRow(tr("Passes:"), passes);
  scalingBox_ = new QComboBox(rejection);
  scalingBox_->setObjectName(QStringLiteral("ScalingBox"));
  AddItems(scalingBox_, {{tr("none"), "none"},
                         {tr("additive"), "additive"},
                         {tr("multiplicative"), "multiplicative"},
                         {tr("additive with scale"), "additive+scale"},
                         {tr("multiplicative with scale"), "multiplicative+scale"}});
  form->addRow(tr("Frame scaling:"), scalingBox_);
  estimatorBox_ = new QComboBox(rejection);
  estimatorBox_->setObjectName(QStringLiteral("EstimatorBox"));
  AddItems(estimatorBox_, {{tr("MAD"), "mad"}, {tr("IKSS"), "ikss"}});
  form->addRow(tr("Scale estimator:"), estimatorBox_);
  weightsBox_ = new QComboBox(rejection);
  weightsBox_->setObjectName(QStringLiteral("WeightsBox"));
  AddItems(weightsBox_,
           {{tr("none"), "none"}, {tr("by noise"), "noise"}, {tr("by exposure"), "exposure"}});
  weightsBox_->setToolTip(tr("A weighted mean after the rejection; Median takes no weights"));
  form->addRow(tr("Weights:"), weightsBox_);

  auto* calibration = new QGroupBox(tr("Calibration"), window_);
  auto* groups = new QFormLayout(calibration);
  groups_ = new TFrameGroups(calibration);
  // TFrameGroups is a QObject and not a widget, so its panel is what goes into the form.
  groups->addRow(groups_->Panel());
  auto* lights = new QLabel(tr("Lights: the frames chosen in the file list."), calibration);
  lights->setWordWrap(true);
  groups->addRow(lights);
  darkScaleBox_ = new QComboBox(calibration);
  darkScaleBox_->setObjectName(QStringLiteral("DarkScaleBox"));
  AddItems(darkScaleBox_,
           {{tr("none"), "none"}, {tr("by exposure"), "exposure"}, {tr("automatic"), "auto"}});
  groups->addRow(tr("Dark scaling:"), darkScaleBox_);
  cosmeticBox_ = new QCheckBox(tr("Replace hot pixels of the dark and cold pixels of the flat"),
                               calibration);
  cosmeticBox_->setObjectName(QStringLiteral("CosmeticBox"));
  groups->addRow(cosmeticBox_);
  auto* note = new QLabel(tr("Calibrated frames are combined in physical values; the dark flats "
                             "only go into the flat master."),
                          calibration);
  note->setWordWrap(true);
  groups->addRow(note);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, window_);
  buttons->button(QDialogButtonBox::Close)->setText(tr("Close"));
  // The Close button has the reject role and so sends rejected. Hiding keeps the dialog and all
  // its values for the next time; there is nothing to confirm or undo, as each change is saved
  // when it is made.
  connect(buttons, &QDialogButtonBox::rejected, window_, &QDialog::hide);
  auto* layout = new QVBoxLayout(window_);
  layout->addWidget(rejection);
  layout->addWidget(calibration);
  layout->addWidget(buttons);
}

// Greys out what the current choices make irrelevant. A disabled control keeps its value and is
// still saved, so ticking the tune box again brings back the earlier numbers.
void TRunChoices::EnableEdits() {
  const bool tuned = tuneBox_->isChecked();
  for (QWidget* edit : std::initializer_list<QWidget*>{kappaLowEdit_, kappaHighEdit_, convergeBox_,
                                                       scalingBox_, weightsBox_})
    edit->setEnabled(tuned);
  // The number of passes means nothing when clipping goes on until a pass rejects nothing.
  passesEdit_->setEnabled(tuned && !convergeBox_->isChecked());
  // The estimator matters only for the two scalings that use a scale: additive+scale enables it,
  // plain additive doesn't.
  estimatorBox_->setEnabled(tuned && scalingBox_->currentData().toString().endsWith(
                                         QStringLiteral("+scale")));
}

void TRunChoices::Save() const {
  if (loading_) return;
  // Writes every value, not just the changed one, so a single change also stores the defaults of
  // the rest.
  QSettings settings = ProgramSettings();
  settings.setValue(kValuesKey, valuesBox_->currentData());
  settings.setValue(kDebayerKey, debayerBox_->currentData());
  settings.setValue(kMethodKey, methodBox_->currentData());
  settings.setValue(kTuneKey, tuneBox_->isChecked());
  settings.setValue(kKappaLowKey, kappaLowEdit_->value());
  settings.setValue(kKappaHighKey, kappaHighEdit_->value());
  settings.setValue(kPassesKey, passesEdit_->value());
  settings.setValue(kConvergeKey, convergeBox_->isChecked());
  settings.setValue(kScalingKey, scalingBox_->currentData());
  settings.setValue(kEstimatorKey, estimatorBox_->currentData());
  settings.setValue(kWeightsKey, weightsBox_->currentData());
  for (int g = 0; g < GroupCount; ++g) {
    settings.setValue(kGroupKeys[g], groups_->Files(g));
    // The list now stands under the newer key, so the older one is dropped and the change of
    // format is complete for this group.
    settings.remove(kOlderGroupKeys[g]);
  }
  settings.setValue(kDarkScaleKey, darkScaleBox_->currentData());
  settings.setValue(kCosmeticKey, cosmeticBox_->isChecked());
}

const CombineOperation& TRunChoices::OperationFor(const CombineOperation& op) const {
  // Compares addresses, not contents: only the very object that SigmaClippingOperation returns is
  // replaced, and a copy of it would pass through unchanged. Any other operation comes back as
  // given.
  if (&op != &SigmaClippingOperation()) return op;
  const QString method = methodBox_->currentData().toString();
  if (method == QStringLiteral("winsorized-sigma-clipping"))
    return WinsorizedSigmaClippingOperation();
  if (method == QStringLiteral("linear-fit-clipping")) return LinearFitClippingOperation();
  return op;
}

// Judges by the operation it is given, so it needs the one returned by OperationFor and not the
// one behind the button. Otherwise a winsorized choice would be treated as plain sigma clipping.
void TRunChoices::Apply(const CombineOperation& op, StackingOptions& options) const {
  // Only a first setting; the last line of this method overrides it when a tuning is used.
  options.Values = valuesBox_->currentData().toString() == QStringLiteral("physical")
                       ? SampleDomain::Physical
                       : SampleDomain::Documented;
  options.Prepare.Debayer = ParseDebayerMethod(Word(debayerBox_));  // "none": no method
  // A method only the physical path has takes its documented rule when nothing is tuned.
  const bool onlyPhysical = RejectionMethodOf(op) && op.ReducePixel == nullptr;
  // With the tune box off, an ordinary operation leaves here with Tuning untouched and the sample
  // values as chosen. An operation with a rejection method but no ReducePixel goes on, with a
  // default TunedRejection.
  if (!tuneBox_->isChecked() && !onlyPhysical) return;
  TunedRejection tuning;
  if (tuneBox_->isChecked()) {
    // Kappa and passes are the clipping's; Average and Median take the scaling and weights.
    if (RejectionMethodOf(op)) {
      // For an operation without a rejection method the rule keeps its defaults, whatever the
      // edits show.
      tuning.Rule.KappaLow = kappaLowEdit_->value();
      tuning.Rule.KappaHigh = kappaHighEdit_->value();
      // With the checkbox ticked the number is ignored: a 3 left in the edit has no effect.
      tuning.Rule.Passes = convergeBox_->isChecked() ? UntilConverged : passesEdit_->value();
    }
    // A word that ParseScaling can't read counts as no scaling; the weights below are treated the
    // same way.
    tuning.Scaling = ParseScaling(Word(scalingBox_)).value_or(FrameScaling::None);
    tuning.Estimator =
        Word(estimatorBox_) == "ikss" ? ScaleEstimator::Ikss : ScaleEstimator::Mad;
    tuning.Weights = ParseWeights(Word(weightsBox_)).value_or(WeightRequest{});
  }
  options.Tuning = tuning;
  // Tuning works on physical values only. With Values on documented and the tune box ticked, the
  // run is therefore physical all the same.
  options.Values = SampleDomain::Physical;
}

// Takes a fresh copy of the lists at each call, so later changes to the groups don't reach a
// choice already handed out. Files marked as gone are included; whoever starts a run has to ask
// the groups about those.
TCalibrationChoice TRunChoices::Calibration() const {
  TCalibrationChoice choice;
  choice.Bias = groups_->Files(Bias);
  choice.Dark = groups_->Files(Dark);
  choice.Flat = groups_->Files(Flat);
  choice.DarkFlat = groups_->Files(DarkFlat);
  choice.DarkScale = darkScaleBox_->currentData().toString();
  choice.Cosmetic = cosmeticBox_->isChecked();
  choice.MasterCache = MasterCacheFolder();
  return choice;
}

}  // namespace framestack::gui

namespace framestack::gui {

// True only when the row, the method, the tune box and the calibration are all at the documented
// choice. Kappa, passes, scaling and weights need no test of their own, since Apply reads them
// only with the tune box ticked: a kappa of 2.5 with the box off still counts as documented.
bool TRunChoices::IsDocumented() const {
  return valuesBox_->currentData().toString() == QStringLiteral("documented") &&
         debayerBox_->currentData().toString() == QStringLiteral("rcd") &&
         methodBox_->currentData().toString() == QStringLiteral("sigma-clipping") &&
         !tuneBox_->isChecked() && !Calibration().Any();
}

}  // namespace framestack::gui
