// The language of the desktop program's own texts: English, Czech, or (under the C and POSIX
// locales, and with nothing set) the texts as they were designed, which are English.
#pragma once

#include <QString>

namespace framestack::gui {

enum class TLanguage { Designed, English, Czech };

// The language the environment asks for: LC_ALL, else LC_MESSAGES, else LANG (whether or not
// that locale is installed); "C", "POSIX" or nothing set give the designed texts.
TLanguage LanguageOfEnvironment();

// The settings file's "Language": "system" (the default: the environment's), "en" or "cs".
QString LanguageSetting();
void SetLanguageSetting(const QString& value);

// The language the program shows: the setting, else the environment's.
TLanguage ChosenLanguage();

// Installs (or removes) the translation of the program's texts for language; windows made
// after the call show it.
void UseLanguage(TLanguage language);

}  // namespace framestack::gui
