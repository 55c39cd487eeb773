/*
 * Builds the labelled box for the alignment and turns its choice into the options of a run. The
 * stored word behind each item, not its shown text, links the two functions and the settings file:
 * AddAlignChoice writes that word on each change, and ApplyAlignChoice reads it from the box.
 */
#include "gui/options/AlignChoice.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QSettings>

#include "gui/app/ProgramSettings.h"

namespace framestack::gui {
namespace {

const QString kAlignKey = QStringLiteral("Align");

}  // namespace

QComboBox* AddAlignChoice(QWidget* parent, QBoxLayout* row) {
  auto* label =
      new QLabel(QCoreApplication::translate("framestack::gui::TAlignChoice", "Align:"), parent);
  auto* choice = new QComboBox(parent);
  choice->setObjectName(QStringLiteral("AlignBox"));
  // The stored values stay the same whatever the shown texts become.
  choice->addItem(QCoreApplication::translate("framestack::gui::TAlignChoice", "none"),
                  QStringLiteral("none"));
  choice->addItem(QCoreApplication::translate("framestack::gui::TAlignChoice", "stars"),
                  QStringLiteral("stars"));
  choice->addItem(QCoreApplication::translate("framestack::gui::TAlignChoice", "solar disk"),
                  QStringLiteral("phase"));
  choice->setFixedHeight(22);
  label->setBuddy(choice);
  QSettings settings = ProgramSettings();
  // findData gives -1 for a word the box doesn't hold, and the first item, none, is then chosen.
  const int kept = choice->findData(settings.value(kAlignKey, QStringLiteral("none")).toString());
  choice->setCurrentIndex(kept < 0 ? 0 : kept);
  // Connected after the stored choice is set, so that loading it writes nothing back.
  QObject::connect(choice, &QComboBox::currentIndexChanged, choice, [choice] {
    ProgramSettings().setValue(kAlignKey, choice->currentData().toString());
  });
  auto* pair = new QHBoxLayout;
  pair->setSpacing(0);
  pair->addWidget(label);
  pair->addWidget(choice);
  row->addLayout(pair);
  return choice;
}

void ApplyAlignChoice(const QComboBox& choice, StackingOptions::AlignmentOptions& alignment) {
  const QString value = choice.currentData().toString();
  // With none, Enabled is false and Method is still set, to Stars.
  alignment.Enabled = value == QStringLiteral("stars") || value == QStringLiteral("phase");
  alignment.Align.Method =
      value == QStringLiteral("phase") ? AlignMethod::Phase : AlignMethod::Stars;
}

}  // namespace framestack::gui
