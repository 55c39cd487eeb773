/*
 * Builds the controls for the brightness band and the linear FITS result, keeps them in the
 * settings file and copies them into a run's options. The constructor loads the stored values
 * first and connects the signals last; from then on each change writes all five values through
 * Save. EnableEdits follows the choice and CheckBand the two edges. Apply only reads the controls,
 * so it can be called for one run after another.
 */
#include "gui/options/ResultOptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSettings>
#include <QSpinBox>
#include <initializer_list>
#include <string>

#include "gui/app/ProgramSettings.h"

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

}  // namespace

TResultOptions::TResultOptions(QWidget* window)
    : QObject(window),
      brightnessRow_(new QWidget(window)),
      bandRow_(new QWidget(window)),
      brightnessBox_(new QComboBox(brightnessRow_)),
      lowEdit_(new QSpinBox(bandRow_)),
      highEdit_(new QSpinBox(bandRow_)),
      gammaEdit_(new QDoubleSpinBox(bandRow_)),
      linearFitsBox_(new QCheckBox(tr("Linear FITS"), bandRow_)) {
  setObjectName(QStringLiteral("ResultOptions"));
  brightnessRow_->setObjectName(QStringLiteral("BrightnessRow"));
  bandRow_->setObjectName(QStringLiteral("BandRow"));
  brightnessBox_->setObjectName(QStringLiteral("BrightnessBox"));
  // The order of these items must match both the Brightness enum and kChoiceNames, because the
  // index of the box is used for all three.
  brightnessBox_->addItems({tr("3000 to 9000"), tr("From the image"), tr("Custom")});
  brightnessBox_->setToolTip(
      tr("The band of brightness the picture shows: the documented 3000 to 9000, one taken from "
         "the combined image, or your own Low, High and gamma"));
  brightnessBox_->setFixedHeight(22);
  lowEdit_->setObjectName(QStringLiteral("BrightnessLowEdit"));
  highEdit_->setObjectName(QStringLiteral("BrightnessHighEdit"));
  // The range has to be set before the stored values are loaded: a QSpinBox ends at 99 by default
  // and would cut a stored 9000 down to that. The limits are also those of the std::uint16_t that
  // Apply casts to.
  for (QSpinBox* edit : {lowEdit_, highEdit_}) edit->setRange(0, 65535);
  lowEdit_->setPrefix(tr("Low "));
  highEdit_->setPrefix(tr("High "));
  gammaEdit_->setPrefix(tr("Gamma "));
  lowEdit_->setToolTip(tr("Low edge of the band: darker pixels show black"));
  highEdit_->setToolTip(tr("High edge of the band: brighter pixels show white"));
  gammaEdit_->setObjectName(QStringLiteral("BrightnessGammaEdit"));
  // Zero is out of reach, so the gamma given to a run is at least 0.05.
  gammaEdit_->setRange(0.05, 10.0);
  gammaEdit_->setDecimals(2);
  gammaEdit_->setSingleStep(0.1);
  linearFitsBox_->setObjectName(QStringLiteral("LinearFitsBox"));
  linearFitsBox_->setToolTip(
      tr("Also write the combined image before the tone step as <Method>Result.fits beside the "
         "TIFF"));

  QSettings settings = ProgramSettings();
  const QString choice = settings.value(kBrightnessKey, kChoiceNames[Documented]).toString();
  // A stored word that matches none of the three leaves the documented choice.
  int index = Documented;
  for (int k = 0; k < 3; ++k)
    if (choice == kChoiceNames[k]) index = k;
  brightnessBox_->setCurrentIndex(index);
  lowEdit_->setValue(settings.value(kLowKey, int(BandLow)).toInt());
  highEdit_->setValue(settings.value(kHighKey, int(BandHigh)).toInt());
  gammaEdit_->setValue(settings.value(kGammaKey, StretchGamma).toDouble());
  linearFitsBox_->setChecked(settings.value(kLinearFitsKey, false).toBool());
  // Nothing is connected yet, so the values just loaded have set off neither of these. Without the
  // two calls the row would show the wrong edits and leave a bad stored band unmarked until the
  // first change.
  EnableEdits();
  CheckBand();

  auto* top = new QHBoxLayout(brightnessRow_);
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(4);
  auto* label = new QLabel(tr("Brightness:"), brightnessRow_);
  label->setBuddy(brightnessBox_);
  top->addWidget(label);
  top->addWidget(brightnessBox_);
  top->addStretch(1);
  auto* bottom = new QHBoxLayout(bandRow_);
  bottom->setContentsMargins(0, 0, 0, 0);
  bottom->setSpacing(4);
  for (QWidget* edit : std::initializer_list<QWidget*>{lowEdit_, highEdit_, gammaEdit_}) {
    edit->setFixedHeight(22);
    bottom->addWidget(edit);
  }
  bottom->addStretch(1);
  bottom->addWidget(linearFitsBox_);

  connect(brightnessBox_, &QComboBox::currentIndexChanged, this, [this] {
    EnableEdits();
    Save();
  });
  for (QSpinBox* edit : {lowEdit_, highEdit_}) {
    connect(edit, &QSpinBox::valueChanged, this, [this] {
      CheckBand();
      Save();
    });
  }
  connect(gammaEdit_, &QDoubleSpinBox::valueChanged, this, [this] { Save(); });
  connect(linearFitsBox_, &QCheckBox::toggled, this, [this] { Save(); });
}

// A band the run would refuse is marked as it is typed, not only when a run starts (which
// still refuses it with its message).
void TResultOptions::CheckBand() {
  // Equal edges count as wrong too. The check runs on each value typed: with Low at 3000, typing
  // 9000 into High passes through 9, 90 and 900, and both edits stay red until the last digit.
  const bool wrong = lowEdit_->value() >= highEdit_->value();
  for (QSpinBox* edit : {lowEdit_, highEdit_}) {
    edit->setProperty("invalid", wrong);
    edit->setStyleSheet(wrong ? QStringLiteral("QSpinBox { color: red; }") : QString());
    edit->setToolTip(wrong ? tr("Low must be below High.") : QString());
  }
}

// The values show only where they apply, so the documented choice leaves the row narrow.
void TResultOptions::EnableEdits() {
  // Gamma also applies to a band taken from the image, so it is hidden for the documented choice
  // only.
  const int choice = brightnessBox_->currentIndex();
  lowEdit_->setVisible(choice == Custom);
  highEdit_->setVisible(choice == Custom);
  gammaEdit_->setVisible(choice != Documented);
}

void TResultOptions::Save() const {
  QSettings settings = ProgramSettings();
  // currentIndex is -1 when no item is chosen, which would read before the start of the array; it
  // is stored as documented instead.
  settings.setValue(kBrightnessKey, kChoiceNames[std::max(0, brightnessBox_->currentIndex())]);
  settings.setValue(kLowKey, lowEdit_->value());
  settings.setValue(kHighKey, highEdit_->value());
  settings.setValue(kGammaKey, gammaEdit_->value());
  settings.setValue(kLinearFitsKey, linearFitsBox_->isChecked());
}

// Changes only the fields that the controls decide. From the image sets the gamma and leaves the
// band's edges as they came in options; documented leaves the whole band alone. LinearFile is left
// as it was when the checkbox is off.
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
    default:
      options.Mode = BandMode::Documented;
      break;
  }
  options.FlatHint = "Brightness: From the image";
  if (linearFitsBox_->isChecked()) {
    std::string name = op.ResultFileName;
    const std::size_t dot = name.rfind('.');
    // Only the last extension is replaced: MedianResult.tif becomes MedianResult.fits. Without a
    // dot, rfind gives npos, substr takes the whole name and .fits is added to it.
    options.LinearFile = resultsFolder / (name.substr(0, dot) + ".fits");
  }
}

}  // namespace framestack::gui
