/*
 * Shows a row of controls for the brightness band and the linear FITS file, keeps their state in
 * the settings file and hands it to a run. The constructor loads the stored values before it
 * connects any signal, so loading writes nothing back; from then on each change goes through
 * Save(). Apply() reads the controls themselves, not the file, and fills in the options for one
 * operation.
 */
#include "gui/ResultOptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSettings>
#include <QSpinBox>
#include <string>

namespace framestack::gui {

namespace {

const QString kBrightnessKey = QStringLiteral("Brightness/Choice");
const QString kLowKey = QStringLiteral("Brightness/Low");
const QString kHighKey = QStringLiteral("Brightness/High");
const QString kGammaKey = QStringLiteral("Brightness/Gamma");
const QString kLinearFitsKey = QStringLiteral("LinearFits");
// As the settings file stores the choice, so a reordered box still reads old files.
const QString kChoiceNames[] = {QStringLiteral("documented"), QStringLiteral("image"),
                                QStringLiteral("custom")};

// QSettings can be neither copied nor moved; returning the temporary directly works because the
// caller's object is built in place.
QSettings Settings() {
  return QSettings(QStringLiteral("framestack"), QStringLiteral("framestack"));
}

}  // namespace

TResultOptions::TResultOptions(QWidget* parent)
    : QWidget(parent),
      brightnessBox_(new QComboBox(this)),
      lowEdit_(new QSpinBox(this)),
      highEdit_(new QSpinBox(this)),
      gammaEdit_(new QDoubleSpinBox(this)),
      linearFitsBox_(new QCheckBox(QStringLiteral("Linear FITS"), this)) {
  setObjectName(QStringLiteral("ResultOptions"));
  brightnessBox_->setObjectName(QStringLiteral("BrightnessBox"));
  // The item order must match kChoiceNames and the choice constants, because an item's index is
  // used as both.
  brightnessBox_->addItems(
      {QStringLiteral("3000 to 9000"), QStringLiteral("From the image"), QStringLiteral("Custom")});
  brightnessBox_->setToolTip(QStringLiteral(
      "The band of brightness the picture shows: the documented 3000 to 9000, one taken from "
      "the combined image, or your own Low, High and gamma"));
  lowEdit_->setObjectName(QStringLiteral("BrightnessLowEdit"));
  highEdit_->setObjectName(QStringLiteral("BrightnessHighEdit"));
  // These limits are what lets Apply() cast both values to 16 bits without loss.
  for (QSpinBox* edit : {lowEdit_, highEdit_}) edit->setRange(0, 65535);
  gammaEdit_->setObjectName(QStringLiteral("BrightnessGammaEdit"));
  gammaEdit_->setRange(0.05, 10.0);
  gammaEdit_->setDecimals(2);
  gammaEdit_->setSingleStep(0.1);
  linearFitsBox_->setObjectName(QStringLiteral("LinearFitsBox"));
  linearFitsBox_->setToolTip(QStringLiteral(
      "Also write the combined image before the tone step as <Method>Result.fits beside the "
      "TIFF"));

  QSettings settings = Settings();
  const QString choice = settings.value(kBrightnessKey, kChoiceNames[Documented]).toString();
  // A stored name that matches none of the three leaves Documented selected.
  int index = Documented;
  for (int k = 0; k < 3; ++k)
    if (choice == kChoiceNames[k]) index = k;
  brightnessBox_->setCurrentIndex(index);
  lowEdit_->setValue(settings.value(kLowKey, int(BandLow)).toInt());
  highEdit_->setValue(settings.value(kHighKey, int(BandHigh)).toInt());
  gammaEdit_->setValue(settings.value(kGammaKey, StretchGamma).toDouble());
  linearFitsBox_->setChecked(settings.value(kLinearFitsKey, false).toBool());
  // Needed here because the signal that would call it is not connected yet.
  EnableEdits();

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  auto* label = new QLabel(QStringLiteral("Brightness:"), this);
  label->setBuddy(brightnessBox_);
  row->addWidget(label);
  row->addWidget(brightnessBox_);
  for (auto [text, edit] : {std::pair<const char*, QWidget*>{"Low", lowEdit_},
                            {"High", highEdit_},
                            {"Gamma", gammaEdit_}}) {
    auto* editLabel = new QLabel(QString::fromLatin1(text), this);
    editLabel->setBuddy(edit);
    row->addWidget(editLabel);
    row->addWidget(edit);
  }
  row->addSpacing(8);
  row->addWidget(linearFitsBox_);

  connect(brightnessBox_, &QComboBox::currentIndexChanged, this, [this] {
    EnableEdits();
    Save();
  });
  // Fires while a number is being typed: 9000 entered into an empty field stores 9, 90, 900 and
  // 9000 in turn.
  for (QSpinBox* edit : {lowEdit_, highEdit_})
    connect(edit, &QSpinBox::valueChanged, this, [this] { Save(); });
  connect(gammaEdit_, &QDoubleSpinBox::valueChanged, this, [this] { Save(); });
  connect(linearFitsBox_, &QCheckBox::toggled, this, [this] { Save(); });
}

void TResultOptions::EnableEdits() {
  const int choice = brightnessBox_->currentIndex();
  lowEdit_->setEnabled(choice == Custom);
  highEdit_->setEnabled(choice == Custom);
  // Gamma stays open for the band taken from the image, since Apply() passes it on there too.
  gammaEdit_->setEnabled(choice != Documented);
}

void TResultOptions::Save() const {
  QSettings settings = Settings();
  // currentIndex() is -1 when nothing is selected; max() keeps that from indexing before the
  // array.
  settings.setValue(kBrightnessKey, kChoiceNames[std::max(0, brightnessBox_->currentIndex())]);
  // The disabled edits are stored as well, so custom numbers survive a switch to another choice.
  settings.setValue(kLowKey, lowEdit_->value());
  settings.setValue(kHighKey, highEdit_->value());
  settings.setValue(kGammaKey, gammaEdit_->value());
  settings.setValue(kLinearFitsKey, linearFitsBox_->isChecked());
}

void TResultOptions::Apply(const CombineOperation& op, const std::filesystem::path& resultsFolder,
                           StackingOptions& options) const {
  switch (brightnessBox_->currentIndex()) {
    case FromImage:
      options.Mode = BandMode::FromImage;
      options.Band.Gamma = gammaEdit_->value();
      break;
    case Custom:
      options.Mode = BandMode::Custom;
      // Out-of-order values reach the run, which refuses them with its message.
      options.Band = {std::uint16_t(lowEdit_->value()), std::uint16_t(highEdit_->value()),
                      gammaEdit_->value()};
      break;
    // Band keeps what the caller put in it.
    default:
      options.Mode = BandMode::Documented;
      break;
  }
  options.FlatHint = "Brightness: From the image";
  if (linearFitsBox_->isChecked()) {
    std::string name = op.ResultFileName;
    // Swaps the last extension: AverageResult.tif gives AverageResult.fits. Without a dot, rfind()
    // returns npos and substr() keeps the whole name before .fits is added.
    const std::size_t dot = name.rfind('.');
    options.LinearFile = resultsFolder / (name.substr(0, dot) + ".fits");
  }
}

}  // namespace framestack::gui
