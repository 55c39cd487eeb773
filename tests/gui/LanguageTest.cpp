// The desktop program's own texts follow the locale (or the Language setting): English,
// Czech, or under C and POSIX the designed texts.
#include <QAbstractButton>
#include <QComboBox>
#include <QDockWidget>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include "GuiTestSupport.h"
#include "gui/app/Forms.h"
#include "gui/app/Language.h"
#include "gui/main/MainUnit.h"
#include "gui/progress/ProgressUnit.h"
#include "gui/result/ImageUnit.h"

using namespace framestack::gui;
using namespace framestack::gui::test;

namespace {

// Every text a window shows on its controls, in the order of its children.
QStringList ShownTexts(const QWidget& window) {
  // The title goes first, then the texts of all descendants in findChildren order. Windows built
  // the same way give lists that can be compared index by index, which everyTextIsCzechUnderCzech
  // relies on.
  QStringList texts{window.windowTitle()};
  for (const QObject* child : window.findChildren<QObject*>()) {
    // Each child takes the first branch that fits, and a child of another kind adds nothing. Empty
    // texts and tooltips are added as well, so the length of the list depends on the controls and
    // not on the language.
    if (const auto* button = qobject_cast<const QAbstractButton*>(child)) {
      texts << button->text() << button->toolTip();
    } else if (const auto* label = qobject_cast<const QLabel*>(child)) {
      texts << label->text();
    } else if (const auto* box = qobject_cast<const QComboBox*>(child)) {
      for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
      texts << box->toolTip();
    } else if (const auto* spin = qobject_cast<const QAbstractSpinBox*>(child)) {
      texts << spin->toolTip();
      // Of the spin boxes only the whole-number ones add a prefix; the others give their tooltip
      // alone.
      if (const auto* whole = qobject_cast<const QSpinBox*>(child)) texts << whole->prefix();
    } else if (const auto* dock = qobject_cast<const QDockWidget*>(child)) {
      texts << dock->windowTitle();
    }
  }
  return texts;
}

// Paths (the drive list, the folders) are left out: they are no language's, and the mounts
// can change while the test runs (other tests mount and unmount full disks).
QStringList AllTexts(const TForms& forms) {
  QStringList texts;
  // The filter looks at the first character alone, so a text with a slash further in is kept.
  for (const QString& text : ShownTexts(*forms.MainForm) + ShownTexts(*forms.ProgressForm) +
                                 ShownTexts(*forms.ImageForm))
    if (!text.startsWith(QLatin1Char('/'))) texts << text;
  return texts;
}

// A null value removes the variable, so what the shell had set does not reach the test. The change
// holds for the whole process until the next call, which is why both tests that look at the
// environment set all three variables first.
void SetLocale(const char* all, const char* messages, const char* lang) {
  for (const auto& [name, value] :
       {std::pair{"LC_ALL", all}, std::pair{"LC_MESSAGES", messages}, std::pair{"LANG", lang}}) {
    if (value) {
      qputenv(name, value);
    } else {
      qunsetenv(name);
    }
  }
}

}  // namespace

// The tests work on state shared by the whole process: the environment, the settings file and the
// language in use. init() and cleanup() reset the last two around each test, and SetLocale deals
// with the first.
class LanguageTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir settingsDir_;

 private slots:
  void initTestCase() { IsolateSettings(settingsDir_.path()); }
  // A stored language would win over the environment, so each test has to start without one.
  void init() { QSettings(QStringLiteral("framestack"), QStringLiteral("framestack")).clear(); }
  // A test may end with Czech in use; this keeps that from carrying over into the next one.
  void cleanup() { UseLanguage(TLanguage::Designed); }

  void theLanguageFollowsTheEnvironment_data() {
    QTest::addColumn<QString>("all");
    QTest::addColumn<QString>("messages");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<int>("language");
    // The column holds plain int, so the enum needs no metatype of its own; the test casts its
    // results the same way.
    const int designed = int(TLanguage::Designed), english = int(TLanguage::English),
              czech = int(TLanguage::Czech);
    QTest::newRow("nothing set") << ""
                                 << ""
                                 << "" << designed;
    QTest::newRow("C") << ""
                       << ""
                       << "C" << designed;
    // The encoding after the dot makes no difference: C.UTF-8 counts as C.
    QTest::newRow("C.UTF-8") << ""
                             << ""
                             << "C.UTF-8" << designed;
    QTest::newRow("POSIX") << ""
                           << ""
                           << "POSIX" << designed;
    QTest::newRow("English") << ""
                             << ""
                             << "en_US.UTF-8" << english;
    QTest::newRow("Czech, not installed") << ""
                                          << ""
                                          << "cs_CZ.UTF-8" << czech;
    // LC_MESSAGES is asked before LANG: cs_CZ against en_GB gives Czech.
    QTest::newRow("LC_MESSAGES over LANG") << ""
                                           << "cs_CZ"
                                           << "en_GB" << czech;
    // LC_ALL outranks the other two: its C gives the designed texts although both others say
    // cs_CZ.
    QTest::newRow("LC_ALL over both") << "C"
                                      << "cs_CZ"
                                      << "cs_CZ" << designed;
    // A real locale that is neither Czech nor English falls back to English, not to the designed
    // texts.
    QTest::newRow("German: English") << ""
                                     << ""
                                     << "de_DE.UTF-8" << english;
  }
  void theLanguageFollowsTheEnvironment() {
    QFETCH(QString, all);
    QFETCH(QString, messages);
    QFETCH(QString, lang);
    QFETCH(int, language);
    // These arrays own the bytes that the constData() pointers below refer to, so they must live
    // until SetLocale returns.
    const QByteArray a = all.toUtf8(), m = messages.toUtf8(), l = lang.toUtf8();
    // An empty column is passed as null, so its variable is unset and not merely set to an empty
    // value.
    SetLocale(all.isEmpty() ? nullptr : a.constData(), messages.isEmpty() ? nullptr : m.constData(),
              lang.isEmpty() ? nullptr : l.constData());
    QCOMPARE(int(LanguageOfEnvironment()), language);
    // init() has cleared the settings, so with no choice stored the chosen language must be the
    // environment's.
    QCOMPARE(int(ChosenLanguage()), language);
  }

  void theSettingOverridesTheEnvironment() {
    // The setting is tried against the environment both ways, English over a Czech locale and then
    // Czech over C, so neither result can come from the locale.
    SetLocale(nullptr, nullptr, "cs_CZ.UTF-8");
    SetLanguageSetting(QStringLiteral("en"));
    QCOMPARE(ChosenLanguage(), TLanguage::English);
    SetLocale(nullptr, nullptr, "C");
    SetLanguageSetting(QStringLiteral("cs"));
    QCOMPARE(ChosenLanguage(), TLanguage::Czech);
    // "system" hands the choice back to the environment, which is still at C from the step above,
    // hence the designed texts.
    SetLanguageSetting(QStringLiteral("system"));
    QCOMPARE(ChosenLanguage(), TLanguage::Designed);
  }

  void theDesignedTextsStayUnderC() {
    // The language is set before CreateForms, so the windows are built under it.
    UseLanguage(TLanguage::Designed);
    TForms forms = CreateForms();
    QCOMPARE(forms.MainForm->AverageButton()->text(), QStringLiteral("Average"));
    QCOMPARE(forms.MainForm->SigmaMedianClippingButton()->text(),
             QStringLiteral("Sigma Median Clipping"));
    QCOMPARE(forms.ProgressForm->windowTitle(), QStringLiteral("Computing"));
    QCOMPARE(forms.ProgressForm->CancelButton()->text(), QStringLiteral("Cancel"));
    QCOMPARE(forms.ImageForm->windowTitle(), QStringLiteral("Result"));
    QCOMPARE(forms.MainForm->windowTitle(), QStringLiteral("framestack"));
  }

  // Every text on the three windows is Czech under Czech: none is left as it is in English,
  // but for the names and signs that are the same in both.
  void everyTextIsCzechUnderCzech() {
    UseLanguage(TLanguage::English);
    QStringList english;
    {
      // The inner scope destroys the English windows before the language changes; only their texts
      // are kept for the comparison.
      TForms forms = CreateForms();
      english = AllTexts(forms);
    }
    UseLanguage(TLanguage::Czech);
    TForms forms = CreateForms();
    const QStringList czech = AllTexts(forms);
    // The loop below indexes both lists with the same i. A failed QCOMPARE leaves the function, so
    // unequal lengths cannot lead to a read past the end.
    QCOMPARE(czech.size(), english.size());
    // Entries are matched as whole strings: "Kappa:" excuses that exact label and not a longer
    // text containing it. The empty string covers controls without a text or tooltip.
    const QStringList same = {QString(),
                              QStringLiteral("framestack"),
                              QStringLiteral("FWHM"),
                              QStringLiteral("RCD"),
                              QStringLiteral("VNG"),
                              QStringLiteral("MAD"),
                              QStringLiteral("IKSS"),
                              QStringLiteral("Kappa:"),
                              QStringLiteral("Ref."),
                              QStringLiteral("..."),
                              QStringLiteral("1:1"),
                              QStringLiteral("100 %"),
                              QStringLiteral("Ctrl+1"),
                              QStringLiteral("Ctrl+2"),
                              QStringLiteral("Ctrl+3"),
                              QStringLiteral("Ctrl+4"),
                              QStringLiteral("Ctrl+5")};
    for (qsizetype i = 0; i < english.size(); ++i) {
      if (same.contains(english[i])) continue;
      // On failure the message is the English text that stayed the same, which points to the
      // missing translation.
      QVERIFY2(czech[i] != english[i], qPrintable(english[i]));
    }
    // The loop proves only that the texts differ; this checks one against the actual Czech word.
    QCOMPARE(forms.MainForm->AverageButton()->text(), QStringLiteral("Pr\u016fm\u011br"));
    // The language choice names each language in itself.
    QStringList choices;
    // The actions are read in menu order, so the comparison fixes the order of the choices as well
    // as their names.
    for (const QAction* action : forms.MainForm->LanguageMenu()->actions())
      choices << action->text();
    QCOMPARE(choices, (QStringList{QStringLiteral("Podle syst\u00e9mu"), QStringLiteral("English"),
                                   QStringLiteral("\u010ce\u0161tina")}));
  }
};

QTEST_MAIN(LanguageTest)
#include "LanguageTest.moc"
