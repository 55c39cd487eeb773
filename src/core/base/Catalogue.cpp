/*
 * Turns a message id, a language and a count into finished text. The table built from the text
 * list is indexed directly by id, and the language comes from an atomic override or, when none is
 * set, from the locale variables. RenderMessage picks the form for the count and fills the places;
 * SystemErrorText maps common errno values to ids and renders them the same way.
 */
#include "core/base/Catalogue.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace framestack {
namespace {

// Plain sentences have one text in every form; the tables are filled from one list.
constexpr CatalogueEntry kEntries[] = {
#define FS_MSG(id, c, en, cs) {Msg::id, #id, false, c, {en, en}, {cs, cs, cs}},
#define FS_PLURAL(id, c, enOne, enOther, csOne, csFew, csMany) \
  {Msg::id, #id, true, c, {enOne, enOther}, {csOne, csFew, csMany}},
#include "core/base/CatalogueTexts.inc"
#undef FS_MSG
#undef FS_PLURAL
};

// Lookup by id indexes the table without a search or a bounds check, so entry i must carry id i;
// the assertion turns a mismatch into a build error.
constexpr bool InOrder() {
  for (std::size_t i = 0; i < std::size(kEntries); ++i) {
    if (std::size_t(kEntries[i].Id) != i) return false;
  }
  return true;
}
static_assert(InOrder());

constexpr int kNoOverride = -1;
// Holds a Language as an int, or kNoOverride. Relaxed access is enough because no other data is
// published through it.
std::atomic<int> g_override{kNoOverride};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool IsCLocale(std::string_view value) {
  for (std::string_view name : {"C", "POSIX"}) {
    if (value == name) return true;
    // An exact match has returned already, so value is longer than name here and the index is in
    // range. "C.UTF-8" matches, "Czech" does not.
    if (StartsWith(value, name) && (value[name.size()] == '.' || value[name.size()] == '@'))
      return true;
  }
  return false;
}

const char* Form(const CatalogueEntry& entry, Language language, std::int64_t count) {
  switch (language) {
    case Language::C:
      return entry.C;
    case Language::English:
      return entry.English[count == 1 ? 0 : 1];
    case Language::Czech:
      // 1 takes the first form, 3 the second; 0, 5, 22 and negative counts take the third.
      return entry.Czech[count == 1 ? 0 : (count >= 2 && count <= 4) ? 1 : 2];
  }
  return entry.C;
}

struct SystemError {
  int Number;
  Msg Text;
};

// The reasons a file operation fails most often; rarer ones keep the C library's text.
constexpr SystemError kSystemErrors[] = {
    {ENOENT, Msg::SysNoEntry},     {EACCES, Msg::SysAccess},      {EPERM, Msg::SysPermission},
    {ENOTDIR, Msg::SysNotFolder},  {EISDIR, Msg::SysIsFolder},    {ENOSPC, Msg::SysNoSpace},
    {EROFS, Msg::SysReadOnly},     {EEXIST, Msg::SysExists},      {ENAMETOOLONG, Msg::SysNameLong},
    {ELOOP, Msg::SysLinkLoop},     {EMFILE, Msg::SysTooManyOpen}, {ENFILE, Msg::SysTooManyOpen},
    {EIO, Msg::SysInputOutput},    {ENOMEM, Msg::SysNoMemory},    {EDQUOT, Msg::SysQuota},
    {EFBIG, Msg::SysFileTooLarge}, {ENOTEMPTY, Msg::SysNotEmpty}, {EXDEV, Msg::SysCrossDevice},
    {EBUSY, Msg::SysBusy},
};

}  // namespace

std::span<const CatalogueEntry> Catalogue() {
  return kEntries;
}

const CatalogueEntry& CatalogueEntryOf(Msg id) {
  return kEntries[std::size_t(id)];
}

Language LanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang) {
  for (const char* value : {lcAll, lcMessages, lang}) {
    // An empty variable counts as unset. The first one with text decides alone: LC_MESSAGES
    // "de_DE" before LANG "cs_CZ" gives English.
    if (value == nullptr || value[0] == '\0') continue;
    const std::string_view v(value);
    if (IsCLocale(v)) return Language::C;
    if (StartsWith(v, "cs")) return Language::Czech;
    return Language::English;
  }
  return Language::C;
}

Language MessageLanguage() {
  // Loaded once, so that the test and the cast see the same value.
  const int chosen = g_override.load(std::memory_order_relaxed);
  if (chosen != kNoOverride) return Language(chosen);
  // Read once: the environment of a run does not change under it.
  static const Language fromEnvironment =
      LanguageFromLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
  return fromEnvironment;
}

void SetMessageLanguage(std::optional<Language> language) {
  g_override.store(language ? int(*language) : kNoOverride, std::memory_order_relaxed);
}

std::string RenderMessage(Language language, Msg id, std::int64_t count,
                          const std::vector<std::string>& args) {
  const std::string_view text = Form(CatalogueEntryOf(id), language, count);
  std::string out;
  out.reserve(text.size() + 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A place is exactly one digit in braces; "{10}" or a lone brace is copied as text.
    if (text[i] == '{' && i + 2 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9' &&
        text[i + 2] == '}') {
      const std::size_t k = std::size_t(text[i + 1] - '0');
      // A place without an argument vanishes from the sentence. Arguments are not scanned again,
      // so a file name containing "{0}" stays as it is.
      if (k < args.size()) out += args[k];
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string SystemErrorText(int errorNumber) {
  const Language language = MessageLanguage();
  if (language != Language::C) {
    for (const SystemError& e : kSystemErrors) {
      if (e.Number == errorNumber) return RenderMessage(language, e.Text, 1, {});
    }
    // For an unlisted number Czech gives a sentence with the number in it, while English falls
    // through to the C library's text.
    if (language == Language::Czech)
      return RenderMessage(language, Msg::SysOther, 1, {std::to_string(errorNumber)});
  }
  return std::strerror(errorNumber);
}

}  // namespace framestack
