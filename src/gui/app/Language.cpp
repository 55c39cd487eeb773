/*
 * Settles which language the program speaks and, for Czech, serves its texts from a table compiled
 * into the program. ChosenLanguage() reads the stored setting and falls back on the environment;
 * UseLanguage() takes the outcome, passes it to the core's messages and swaps the Qt translator.
 * The translator finds a text by its English wording, so a text reworded in a window has to be
 * reworded in the table too, or it appears in English. One static slot owns the installed
 * translator, and UseLanguage() is the place that changes it.
 */
#include "gui/app/Language.h"

#include <QCoreApplication>
#include <QHash>
#include <QSettings>
#include <QTranslator>
#include <cstdlib>
#include <memory>

#include "core/base/Catalogue.h"
#include "gui/app/ProgramSettings.h"

namespace framestack::gui {

namespace {

// LanguageSetting() and SetLanguageSetting() share this key; a new spelling would orphan the
// choices already stored.
const QString kLanguageKey = QStringLiteral("Language");

// Czech for each English text of the program; a text with a disambiguation (the plural forms)
// is keyed "text|disambiguation".
const struct {
  // Compared whole, with case and blanks: "High " and "high " are two entries with different
  // Czech. A text that varies with a number needs an entry for each form, as "%1 channels|2 to 4"
  // and "%1 channels|5 or more" do. If a key is listed twice, the later entry wins, because the
  // translator inserts them in order and an insert replaces the earlier value.
  const char* english;
  // Has to keep the numbered markers of the English text, since values are put in after the
  // translation. They may change places, because QString::arg() goes by the number and not the
  // position: "%1 of %2 frames used" with 3 and 10 becomes "použito 3 z 10 snímků". An entry with
  // equal sides, such as "FWHM", shows the same text as having no entry.
  const char* czech;
} kCzech[] = {
    {"Average", "Průměr"},
    {"Median", "Medián"},
    {"Sigma Clipping", "Ořez sigma"},
    {"Sigma Median Clipping", "Ořez sigma s mediánem"},
    {"Normalise", "Normalizovat"},
    {"Results folder:", "Složka výsledků:"},
    {"Normalised folder:", "Složka normalizovaných:"},
    {"Supported frames", "Podporované snímky"},
    {"All files", "Všechny soubory"},
    {"%1 files selected|2 to 4", "Vybrány %1 soubory"},
    {"%1 files selected|5 or more", "Vybráno %1 souborů"},
    {"Cancel", "Zrušit"},
    {"Computing", "Výpočet"},
    {"Cancel the running operation?", "Zrušit běžící operaci?"},
    {"%1: %2 frames", "%1: snímků %2"},
    {", aligning: %1 of %2 frames", ", zarovnáno %1 z %2 snímků"},
    {", %1 strips", ", pruhů %1"},
    {" \u2014 elapsed %1", " \u2014 uplynulo %1"},
    {", about %1 left", ", zbývá asi %1"},
    {", cancelling\u2026", ", ruší se\u2026"},
    {"Open folder", "Otevřít složku"},
    {"Save as...", "Uložit jako..."},
    {"Save as", "Uložit jako"},
    {"The result as it is stretched now, as TIFF, FITS or PNG",
     "Výsledek, jak je právě roztažen, jako TIFF, FITS nebo PNG"},
    {"No result is held.", "Žádný výsledek není k dispozici."},
    {"%1 could not be written: %2", "%1 nelze zapsat: %2"},
    {"TIFF, 16 bits (*.tif)", "TIFF, 16 bitů (*.tif)"},
    {"FITS, 16 bits (*.fits)", "FITS, 16 bitů (*.fits)"},
    {"PNG, 16 bits (*.png)", "PNG, 16 bitů (*.png)"},
    {"x %1, y %2: linear %3, toned %4", "x %1, y %2: lineárně %3, po tónování %4"},
    {"Run's band", "Pásmo výpočtu"},
    {"Back to the band the run toned the result with",
     "Zpět k pásmu, kterým výpočet výsledek tónoval"},
    {"midtone %1", "střední tón %1"},
    {"gamma %1", "gama %1"},
    {"Black %1, white %2, %3", "Černá %1, bílá %2, %3"},
    {"(from the image: %1 to %2, %3)", "(z obrázku: %1 až %2, %3)"},
    {"The folder shown: type a path and press Enter, or pick a recent folder",
     "Zobrazená složka: napište cestu a stiskněte Enter, nebo vyberte nedávnou složku"},
    {"There is no folder %1.", "Složka %1 neexistuje."},
    {"Use", "Použít"},
    {"Ref.", "Ref."},
    {"Name", "Název"},
    {"Size", "Velikost"},
    {"Type", "Typ"},
    {"Channels", "Kanály"},
    {"Exposure", "Expozice"},
    {"Date", "Datum"},
    {"Stars", "Hvězdy"},
    {"FWHM", "FWHM"},
    {"Roundness", "Kulatost"},
    {"Background", "Pozadí"},
    {"Noise", "Šum"},
    {"Residual", "Odchylka"},
    {"not readable", "nečitelný"},
    {"Frames", "Snímky"},
    {"Drop", "Vyřadit"},
    {"Measure", "Změřit"},
    {"Use all", "Použít vše"},
    {"Unchecks the worst of the checked frames by the column chosen", "Odškrtne nejhorší ze zaškrtnutých snímků podle vybraného sloupce"},
    {"Stars, FWHM, roundness, background and noise of every frame", "Hvězdy, FWHM, kulatost, pozadí a šum každého snímku"},
    {"Drop the worst", "Vyřadit nejhorších"},
    {"by", "podle"},
    {"%1 of %2 frames used", "použito %1 z %2 snímků"},
    {"Frame table", "Tabulka snímků"},
    {"Result", "Výsledek"},
    {"Cancelled: nothing was saved.", "Zrušeno: nic nebylo uloženo."},
    {"Not saved.", "Neuloženo."},
    {"saved", "uloženo"},
    {"cancelled", "zrušeno"},
    {"failed", "selhalo"},
    {"Saved as %1", "Uloženo jako %1"},
    {"Saved as %1 and %2", "Uloženo jako %1 a %2"},
    {"No file manager could open the folder %1.",
     "Složku %1 se nepodařilo otevřít ve správci souborů."},
    {"Fit", "Celý"},
    {"Fit to window (Ctrl+0)", "Přizpůsobit oknu (Ctrl+0)"},
    {"Actual size (Ctrl+1)", "Skutečná velikost (Ctrl+1)"},
    {"Zoom in", "Přiblížit"},
    {"Zoom in (Ctrl++, Ctrl+wheel)", "Přiblížit (Ctrl++, Ctrl+kolečko)"},
    {"Zoom out", "Oddálit"},
    {"Zoom out (Ctrl+-, Ctrl+wheel)", "Oddálit (Ctrl+-, Ctrl+kolečko)"},
    {"Linear FITS", "Lineární FITS"},
    {"3000 to 9000", "3000 až 9000"},
    {"From the image", "Podle obrázku"},
    {"Custom", "Vlastní"},
    {"Low ", "Dolní "},
    {"High ", "Horní "},
    {"Gamma ", "Gama "},
    {"Low edge of the band: darker pixels show black",
     "Dolní okraj pásma: tmavší pixely jsou černé"},
    {"High edge of the band: brighter pixels show white",
     "Horní okraj pásma: jasnější pixely jsou bílé"},
    {"Brightness:", "Jas:"},
    {"The band of brightness the picture shows: the documented 3000 to 9000, one taken from "
     "the combined image, or your own Low, High and gamma",
     "Pásmo jasu, které obrázek ukazuje: výchozí 3000 až 9000, pásmo podle výsledného "
     "obrázku, nebo vlastní dolní a horní mez a gama"},
    {"Also write the combined image before the tone step as <Method>Result.fits beside the "
     "TIFF",
     "Zapsat také výsledek před úpravou jasu jako <Metoda>Result.fits vedle souboru TIFF"},
    {"Low must be below High.", "Dolní mez musí být menší než horní."},
    {"Align:", "Zarovnat:"},
    {"none", "ne"},
    {"stars", "podle hvězd"},
    {"solar disk", "sluneční disk"},
    {"Log", "Záznam"},
    {"Time", "Čas"},
    {"Severity", "Závažnost"},
    {"Message", "Zpráva"},
    {"Info", "Informace"},
    {"Warning", "Varování"},
    {"Error", "Chyba"},
    {"One more message of this run is in the log.", "Další zpráva tohoto běhu je v záznamu."},
    {"%1 more messages of this run are in the log.|2 to 4",
     "Další %1 zprávy tohoto běhu jsou v záznamu."},
    {"%1 more messages of this run are in the log.|5 or more",
     "Dalších %1 zpráv tohoto běhu je v záznamu."},
    {"%1: finished, saved as %2.", "%1: hotovo, uloženo jako %2."},
    {"%1: finished, %2 frames written into %3.",
     "%1: hotovo, počet zapsaných snímků %2, složka %3."},
    {"%1: cancelled, nothing was saved.", "%1: zrušeno, nic nebylo uloženo."},
    {"%1: cancelled; the frames written so far stay in %2.",
     "%1: zrušeno; dosud zapsané snímky zůstávají ve složce %2."},
    {"%1: not started.", "%1: nespuštěno."},
    {"%1: failed.", "%1: selhalo."},
    {"A run is going on. Cancel it and quit?", "Probíhá výpočet. Zrušit ho a skončit?"},
    {"8-bit", "8bitový"},
    {"16-bit", "16bitový"},
    {"16-bit signed", "16bitový se znaménkem"},
    {"32-bit signed", "32bitový se znaménkem"},
    {"64-bit signed", "64bitový se znaménkem"},
    {"32-bit float", "32bitový s plovoucí čárkou"},
    {"64-bit float", "64bitový s plovoucí čárkou"},
    {"%1-bit", "%1bitový"},
    {"%1 x %2", "%1 × %2"},
    {"1 channel", "1 kanál"},
    {"%1 channels|2 to 4", "%1 kanály"},
    {"%1 channels|5 or more", "%1 kanálů"},
    {": not a supported frame", ": nepodporovaný snímek"},
    {": cannot be read", ": nelze přečíst"},
    {" (too large to preview)", " (příliš velký pro náhled)"},
    {"Language", "Jazyk"},
    {"As the system", "Podle systému"},
    {"The language changes at the next start.", "Jazyk se změní při příštím spuštění."},
    // Values, debayering, rejection and calibration.
    {"Rejection and calibration...", "Odmítání a kalibrace..."},
    {"Rejection and calibration", "Odmítání a kalibrace"},
    {"documented", "dokumentované"},
    {"physical", "fyzikální"},
    {"Documented: the 16-bit samples, as designed; physical: the values the files mean, "
     "combined in 32-bit float",
     "Dokumentované: 16bitové vzorky, jak byl program navržen; fyzikální: hodnoty, které "
     "soubory znamenají, kombinované ve 32bitové plovoucí čárce"},
    {"bilinear", "bilineárně"},
    {"none (grey)", "žádná (šedý snímek)"},
    {"How frames of colour cameras (a Bayer mosaic) become colour",
     "Jak se ze snímků barevných kamer (Bayerova maska) stanou barevné"},
    {"Kappa, passes, frame scaling and weights of the clipping, and calibration frames",
     "Kappa, průchody, škálování snímků a váhy ořezu a kalibrační snímky"},
    {"Values:", "Hodnoty:"},
    {"Debayer:", "Debayerizace:"},
    {"Rejection", "Odmítání"},
    {"sigma clipping", "ořez sigma"},
    {"winsorized sigma clipping", "winsorizovaný ořez sigma"},
    {"linear-fit clipping", "ořez podle proložené přímky"},
    {"What the Sigma Clipping button runs; the winsorized and linear-fit methods work in "
     "physical values",
     "Co spouští tlačítko Ořez sigma; winsorizovaný ořez a ořez podle přímky pracují ve "
     "fyzikálních hodnotách"},
    {"Sigma Clipping runs:", "Ořez sigma spouští:"},
    {"Tune the rejection (physical values)", "Vyladit odmítání (fyzikální hodnoty)"},
    {"low ", "dolní "},
    {"high ", "horní "},
    {"until a pass rejects nothing", "dokud průchod něco odmítne"},
    {"Passes:", "Průchody:"},
    {"additive", "aditivní"},
    {"multiplicative", "multiplikativní"},
    {"additive with scale", "aditivní s měřítkem"},
    {"multiplicative with scale", "multiplikativní s měřítkem"},
    {"Frame scaling:", "Škálování snímků:"},
    {"Scale estimator:", "Odhad měřítka:"},
    {"by noise", "podle šumu"},
    {"by exposure", "podle expozice"},
    {"A weighted mean after the rejection; Median takes no weights",
     "Vážený průměr po odmítnutí; Medián váhy nebere"},
    {"Weights:", "Váhy:"},
    {"Calibration", "Kalibrace"},
    {"Folder...", "Složka..."},
    {"automatic", "automaticky"},
    {"Dark scaling:", "Škálování temného snímku:"},
    {"Replace hot pixels of the dark and cold pixels of the flat",
     "Nahradit horké pixely temného snímku a studené pixely plochého pole"},
    {"Calibrated frames are combined in physical values; the dark flats only go into the flat "
     "master.",
     "Kalibrované snímky se kombinují ve fyzikálních hodnotách; temné snímky k plochému poli "
     "jdou jen do masteru plochého pole."},
    {"Close", "Zavřít"},
    {"Folder of frames", "Složka snímků"},
    {"Bayer %1", "Bayerova maska %1"},
    {"Run options", "Volby výpočtu"},
    {"Bias", "Bias snímky"},
    {"Darks", "Temné snímky"},
    {"Flats", "Snímky plochého pole"},
    {"Dark flats", "Temné k plochému poli"},
    {"Drag frames here from the file list, or use its \"Add to\" menu",
     "Sem přetáhněte snímky ze seznamu souborů, nebo použijte jeho nabídku „Přidat do“"},
    {"Files...", "Soubory..."},
    {"Remove", "Odebrat"},
    {"One file: the master itself.", "Jeden soubor: je sám masterem."},
    {"Frames: made into a master, or the one made earlier from them.",
     "Snímky: vytvoří se z nich master, nebo se použije ten, který z nich vznikl dříve."},
    {"Lights: the frames chosen in the file list.",
     "Světlé snímky: snímky vybrané v seznamu souborů."},
    {"Choose the frames to add to %1 first.",
     "Nejprve vyberte snímky, které se mají přidat do skupiny %1."},
    {"The chosen frames are in %1 already.", "Vybrané snímky už ve skupině %1 jsou."},
    {"Added to %1: %2 files, %3 in all.|a group's files",
     "Přidáno do skupiny %1: souborů %2, celkem %3."},
    {"Add to", "Přidat do"},
    {"Frame groups...", "Skupiny snímků..."},
    {"Not used: there are no flats.", "Nepoužijí se: nejsou zadány snímky plochého pole."},
    {"Not used: the flat is a master file.", "Nepoužijí se: ploché pole je soubor masteru."},
};

// The program's texts in Czech, from the table above (no translation files to ship).
class TCzechTranslator : public QTranslator {
 public:
  TCzechTranslator() {
    for (const auto& entry : kCzech)
      table_.insert(QString::fromUtf8(entry.english), QString::fromUtf8(entry.czech));
  }
  // The base class answers from a loaded translation file, and none is loaded here, so it would
  // report empty. For an empty translator installTranslator() returns false and sends no
  // LanguageChange event.
  bool isEmpty() const override { return false; }
  // Called by Qt for each text passed through tr() or translate(). The context is ignored, so one
  // entry serves every class that uses the same wording. The count is ignored too: the caller
  // picks the plural form and names it in the disambiguation. Source "%1 files selected" with "2
  // to 4" makes the key "%1 files selected|2 to 4" and gives "Vybrány %1 soubory".
  QString translate(const char* /*context*/, const char* source, const char* disambiguation,
                    int /*n*/) const override {
    QString key = QString::fromUtf8(source);
    // Null and empty both mean no disambiguation, and the key is then the bare source. There is no
    // second try without the suffix, so a disambiguation the table lacks is a miss even if the
    // bare text is listed.
    if (disambiguation && *disambiguation)
      key += QLatin1Char('|') + QString::fromUtf8(disambiguation);
    // A miss yields a null string, which tells Qt that this translator has nothing; Qt then tries
    // the other translators and ends with the English source. Returning the key instead would put
    // "|2 to 4" on the screen.
    return table_.value(key);
  }

 private:
  // Filled by the constructor and only read afterwards.
  QHash<QString, QString> table_;
};

// Holds the translator now in use, or null while the texts are shown untranslated. It has to own
// the object, because installTranslator() does not take ownership, and a local in UseLanguage()
// would be destroyed on return.
std::unique_ptr<QTranslator>& Installed() {
  static std::unique_ptr<QTranslator> translator;
  return translator;
}

}  // namespace

// The first variable with a value decides alone, and the later ones are not consulted. With LC_ALL
// empty, LC_MESSAGES=cs_CZ.UTF-8 and LANG=en_US.UTF-8 the answer is Czech; with LC_ALL=C and
// LANG=cs_CZ.UTF-8 it is Designed.
TLanguage LanguageOfEnvironment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, as POSIX has it for locales.
    if (!value || !*value) continue;
    const QString locale = QString::fromLocal8Bit(value);
    // The prefix with the dot catches C with a character set, such as C.UTF-8. The comparison
    // minds case, so cs_CZ is not taken for it.
    if (locale == QStringLiteral("C") || locale.startsWith(QStringLiteral("C.")) ||
        locale == QStringLiteral("POSIX"))
      return TLanguage::Designed;
    // A locale the program has no texts for, such as de_DE.UTF-8, gets English.
    return locale.startsWith(QStringLiteral("cs")) ? TLanguage::Czech : TLanguage::English;
  }
  return TLanguage::Designed;
}

// Returns whatever is stored, unchecked; ChosenLanguage() sorts out unknown values.
QString LanguageSetting() {
  return ProgramSettings().value(kLanguageKey, QStringLiteral("system")).toString();
}

// The temporary QSettings writes its pending change when it is destroyed at the end of the
// statement. Nothing on screen changes, because the running program keeps its language until
// UseLanguage() is called.
void SetLanguageSetting(const QString& value) {
  ProgramSettings().setValue(kLanguageKey, value);
}

TLanguage ChosenLanguage() {
  const QString chosen = LanguageSetting();
  // Exact matches only: "EN" or "cs_CZ" is not recognised here and ends at the environment, as
  // "system" does.
  if (chosen == QStringLiteral("en")) return TLanguage::English;
  if (chosen == QStringLiteral("cs")) return TLanguage::Czech;
  return LanguageOfEnvironment();
}

// Can be called repeatedly: the old translator goes first, then a new one is made if it is needed.
// The QCoreApplication must exist by then, since without it Qt installs nothing. Installing sends
// a LanguageChange event, but a window that does not handle it keeps the texts it was built with.
void UseLanguage(TLanguage language) {
  // The core's messages (refusals, warnings) follow the same choice.
  SetMessageLanguage(language == TLanguage::Czech     ? Language::Czech
                     : language == TLanguage::English ? Language::English
                                                      : Language::C);
  // A reference, so that the assignments below change the static slot itself.
  std::unique_ptr<QTranslator>& installed = Installed();
  if (installed) {
    // The application keeps a plain pointer to the translator, so it is taken out before it is
    // deleted. Without this step a second call for Czech would add another translator, and a
    // change from Czech to English would leave the Czech texts in place.
    QCoreApplication::removeTranslator(installed.get());
    installed.reset();
  }
  // English and Designed need no translator, as the source texts are English already; here the two
  // differ only in what the core was told above.
  if (language != TLanguage::Czech) return;
  installed = std::make_unique<TCzechTranslator>();
  QCoreApplication::installTranslator(installed.get());
}

}  // namespace framestack::gui
