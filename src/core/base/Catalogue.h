// The message catalogue: every text a person reads, by id, as a whole sentence in each
// language. Arguments fill the places {0}, {1}, ... of the sentence; a sentence that depends
// on a count has one form per plural category of its language.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace framestack {

// C: the texts as the program has always shown them (under the C or POSIX locale, or when
// nothing is set). They mix the operations' Czech without diacritics and the loaders' English,
// and stay byte for byte as they are: scripts read them.
enum class Language { C, English, Czech };

enum class Msg : std::uint16_t {
#define FS_MSG(id, c, en, cs) id,
#define FS_PLURAL(id, c, enOne, enOther, csOne, csFew, csMany) id,
#include "core/base/CatalogueTexts.inc"
#undef FS_MSG
#undef FS_PLURAL
};

struct CatalogueEntry {
  Msg Id;
  const char* Name;
  bool Plural;
  const char* C;
  const char* English[2];  // one, other
  const char* Czech[3];    // one, few (2-4), many
};

// Every entry, in the order of Msg.
std::span<const CatalogueEntry> Catalogue();
const CatalogueEntry& CatalogueEntryOf(Msg id);

// The language of LC_ALL, LC_MESSAGES and LANG (the first that is set and not empty): C for
// "C", "POSIX" (and their variants such as C.UTF-8) or nothing; Czech for "cs..."; English
// for every other. The locale need not be installed.
Language LanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang);
// The language messages are shown in: the override when one is set, else the environment's
// as it was at the first message.
Language MessageLanguage();
// For the desktop program's setting; std::nullopt follows the environment again.
void SetMessageLanguage(std::optional<Language> language);

// The sentence of id in language with its places filled; count picks the plural form.
std::string RenderMessage(Language language, Msg id, std::int64_t count,
                          const std::vector<std::string>& args);

// A file-system error's reason, in the message language (the C library's text under C).
std::string SystemErrorText(int errorNumber);

namespace catalogue_detail {
inline std::string Arg(const std::string& s) {
  return s;
}
inline std::string Arg(std::string_view s) {
  return std::string(s);
}
inline std::string Arg(const char* s) {
  return s;
}
inline std::string Arg(const std::filesystem::path& p) {
  return p.string();
}
template <class T>
requires std::is_integral_v<T> std::string Arg(T value) {
  return std::to_string(value);
}
}  // namespace catalogue_detail

// The sentence of id in the message language. Numbers other than integers are formatted by
// the caller: their digits are part of what is documented.
template <class... A>
std::string Text(Msg id, const A&... args) {
  return RenderMessage(MessageLanguage(), id, 1, {catalogue_detail::Arg(args)...});
}
template <class... A>
std::string PluralText(Msg id, std::int64_t count, const A&... args) {
  return RenderMessage(MessageLanguage(), id, count, {catalogue_detail::Arg(args)...});
}

}  // namespace framestack
