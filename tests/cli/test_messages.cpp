// The message catalogue: every entry whole in each language, and a refused run speaking the
// language of its environment.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/base/Catalogue.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

// The forms of an entry in a language: one text for C, two for English, three for Czech.
std::vector<std::string> Forms(const CatalogueEntry& e, Language language) {
  // Each case returns the forms in the order of the entry's array, so callers can loop over them
  // without knowing how many a language has. A value outside the three would give an empty list,
  // and such a loop would check nothing.
  switch (language) {
    case Language::C:
      return {e.C};
    case Language::English:
      return {e.English[0], e.English[1]};
    case Language::Czech:
      return {e.Czech[0], e.Czech[1], e.Czech[2]};
  }
  return {};
}

// Collects the places written as a brace, one digit and a brace, so "{0} of {1}" gives {0} and
// {1}. Being a set, it ignores order and repetition: a translation may move a place or use it
// twice, but not drop or add one.
std::set<std::string> Placeholders(const std::string& text) {
  std::set<std::string> found;
  // Adding 2 to i, rather than taking 2 from the size, keeps the test right for texts shorter than
  // three bytes, where the unsigned subtraction would wrap.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '{' && text[i + 1] >= '0' && text[i + 1] <= '9' && text[i + 2] == '}')
      found.insert(text.substr(i, 3));
  }
  return found;
}

// Lower-case words of ASCII letters and of any UTF-8 letters (bytes >= 0x80).
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  for (char c : text) {
    // Plain char may be signed, and a UTF-8 byte of 0x80 or more would then compare as negative
    // and split the word.
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80) {
      // Only ASCII capitals are lowered; bytes of accented letters pass unchanged. "Soubor"
      // becomes "soubor", while a word beginning with an accented capital keeps it and cannot
      // match a lower-case list entry.
      word += (u >= 'A' && u <= 'Z') ? char(u - 'A' + 'a') : c;
    } else if (!word.empty()) {
      words.insert(word);
      word.clear();
    }
  }
  // A text that ends in a letter has no separator after its last word, so that word is stored
  // here.
  if (!word.empty()) words.insert(word);
  return words;
}

// Common words of each language that the other never uses in a sentence of its own.
const std::set<std::string> kCzechWords = {
    "soubor",   "souboru",  "snimek", "snímek", "snimky",   "snímky",   "nelze",   "neni",
    "není",     "je",       "jsou",   "pro",    "nebo",     "jen",      "alespon", "alespoň",
    "vysledek", "výsledek", "slozku", "složku", "obrazek",  "obrázek",  "pasmo",   "pásmo",
    "prosim",   "prosím",   "nebyl",  "zapsat", "vytvorit", "vytvořit", "pameti",  "paměti",
    "chyba",    "ne",       "az",     "až",     "se",       "ze",       "nez",     "než",
    "má",       "ma",       "jeho",   "který",  "ktery",    "příliš",   "prilis",  "náhled",
    "nahled",   "kanálů",   "počet"};
// Entries must be lower case, as Words returns them. Words that both languages have, such as "a"
// and "to", must stay out, or correct Czech sentences would fail.
const std::set<std::string> kEnglishWords = {
    "the",    "is",     "not",   "file",  "cannot", "frame",  "frames",  "with", "has",   "of",
    "and",    "would",  "could", "be",    "are",    "only",   "too",     "than", "its",   "no",
    "was",    "were",   "needs", "error", "folder", "image",  "written", "read", "found", "from",
    "please", "select", "files", "there", "enough", "memory", "it",      "in",   "or"};

// The C text sets which places an entry has, and each form in each language must have the same
// ones. A singular form therefore has to keep its {0} and cannot spell the count out as "one".
TEST(Catalogue, EveryEntryIsWholeInEveryLanguage) {
  for (const CatalogueEntry& e : Catalogue()) {
    const std::set<std::string> wanted = Placeholders(e.C);
    for (Language language : {Language::C, Language::English, Language::Czech}) {
      for (const std::string& text : Forms(e, language)) {
        EXPECT_FALSE(text.empty()) << e.Name;
        EXPECT_EQ(Placeholders(text), wanted) << e.Name << ": " << text;
      }
    }
    // Only a sentence about a count has forms that differ.
    if (!e.Plural) {
      // The std::string on one side makes this compare the characters; two char pointers would be
      // compared by address.
      EXPECT_EQ(std::string(e.English[0]), e.English[1]) << e.Name;
      EXPECT_EQ(std::string(e.Czech[0]), e.Czech[2]) << e.Name;
    }
  }
}

// English forms are held to ASCII, which catches any accented Czech letter, and then searched for
// listed Czech words, which catches Czech written without accents. Czech forms are searched for
// English words only. The C texts are not looked at.
TEST(Catalogue, NoEntryMixesTheLanguages) {
  for (const CatalogueEntry& e : Catalogue()) {
    for (const std::string& text : Forms(e, Language::English)) {
      for (char c : text) {
        EXPECT_LT(static_cast<unsigned char>(c), 0x80) << e.Name << " (English): " << text;
      }
      for (const std::string& word : Words(text))
        EXPECT_EQ(kCzechWords.count(word), 0u) << e.Name << " (English) has '" << word << "'";
    }
    for (const std::string& text : Forms(e, Language::Czech)) {
      for (const std::string& word : Words(text))
        EXPECT_EQ(kEnglishWords.count(word), 0u) << e.Name << " (Czech) has '" << word << "'";
    }
  }
}

// Each Id must equal its entry's position, counted from 0, so an entry added or moved in the
// catalogue has to keep step with the Msg values. A repeated name shows up as a failed insert.
TEST(Catalogue, IdsAreInOrderAndNamed) {
  std::set<std::string> names;
  std::size_t index = 0;
  for (const CatalogueEntry& e : Catalogue()) {
    EXPECT_EQ(std::size_t(e.Id), index++);
    EXPECT_TRUE(names.insert(e.Name).second) << e.Name;
  }
}

// The C text has one form whatever the count, hence "1 rows". English takes its singular for 1
// alone, so 0 and 2 share the plural. Czech has separate forms for 1 and for 3, while 0, 5 and 12
// share the last.
TEST(Catalogue, ArgumentsFillTheirPlacesAndCountsPickTheForm) {
  EXPECT_EQ(RenderMessage(Language::C, Msg::FrameOtherSize, 1, {"a.tif", "1", "2", "3", "4"}),
            "Snimek a.tif ma jiny rozmer (1 x 2) nez prvni oznaceny snimek (3 x 4).");
  struct Case {
    Language language;
    std::int64_t count;
    const char* text;
  };
  const Case cases[] = {
      {Language::C, 1, "1 rows were not written"},
      {Language::English, 1, "1 row was not written"},
      {Language::English, 2, "2 rows were not written"},
      {Language::English, 0, "0 rows were not written"},
      {Language::Czech, 1, "1 řádek nebyl zapsán"},
      {Language::Czech, 3, "3 řádky nebyly zapsány"},
      {Language::Czech, 5, "5 řádků nebylo zapsáno"},
      {Language::Czech, 0, "0 řádků nebylo zapsáno"},
      {Language::Czech, 12, "12 řádků nebylo zapsáno"},
  };
  for (const Case& c : cases) {
    // The count goes in twice: as a number, which picks the form, and as text, which fills the
    // place in it.
    EXPECT_EQ(
        RenderMessage(c.language, Msg::ReasonRowsNotWritten, c.count, {std::to_string(c.count)}),
        c.text);
  }
}

// The arguments rank as all, messages, lang, and the first that is neither null nor empty decides
// alone. With "", "cs_CZ.UTF-8" and "en_GB.UTF-8" the second wins and gives Czech; "C" in the
// first place beats two Czech values after it. C, POSIX and C.UTF-8 give the C texts, cs with or
// without a country gives Czech, and other locales, such as de_DE, give English.
TEST(Catalogue, LanguageFollowsTheFirstLocaleVariableThatIsSet) {
  struct Case {
    const char* all;
    const char* messages;
    const char* lang;
    Language language;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, Language::C},
      {"", "", "", Language::C},
      {nullptr, nullptr, "C", Language::C},
      {nullptr, nullptr, "POSIX", Language::C},
      {nullptr, nullptr, "C.UTF-8", Language::C},
      {nullptr, nullptr, "en_US.UTF-8", Language::English},
      {nullptr, nullptr, "de_DE.UTF-8", Language::English},
      {nullptr, nullptr, "cs_CZ.UTF-8", Language::Czech},
      {nullptr, nullptr, "cs", Language::Czech},
      {"C", "cs_CZ.UTF-8", "cs_CZ.UTF-8", Language::C},
      {"", "cs_CZ.UTF-8", "en_GB.UTF-8", Language::Czech},
      {nullptr, "en_GB.UTF-8", "cs_CZ.UTF-8", Language::English},
      {"cs_CZ", nullptr, "C", Language::Czech},
  };
  for (const Case& c : cases) {
    // The values are passed as arguments, so the test's own environment plays no part. The failure
    // text prints "-" for a null one, which must not be streamed as a C string.
    EXPECT_EQ(LanguageFromLocale(c.all, c.messages, c.lang), c.language)
        << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

// The language set here is shared by the whole process, so each check depends on the call before
// it. The checks are EXPECT, not ASSERT, so that a failure still reaches the last line.
TEST(Catalogue, SystemReasonsSpeakTheMessageLanguage) {
  SetMessageLanguage(Language::C);
  EXPECT_EQ(SystemErrorText(ENOENT), std::strerror(ENOENT));
  SetMessageLanguage(Language::English);
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
  SetMessageLanguage(Language::Czech);
  EXPECT_EQ(SystemErrorText(ENOENT), "soubor nebo složka neexistuje");
  EXPECT_EQ(Text(Msg::FrameNotFound, "a.tif"), "Soubor a.tif nebyl nalezen.");
  // Takes back the language chosen above, which would otherwise carry over into later tests in the
  // same process.
  SetMessageLanguage(std::nullopt);
}

// Wraps a text in single quotes for the shell. A quote inside has to close the string, add an
// escaped quote and open it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// One refused run under each locale: the whole message in that language, today's under C.
TEST(Messages, ARefusedRunSpeaksTheLanguageOfItsEnvironment) {
  test::TempDir dir;
  const std::string text = dir.File("notes.tif");
  test::WriteText(text, "not a picture\n");
  const std::string missing = dir.File("absent.tif");
  struct Case {
    std::vector<std::string> frames;
    std::string c, english, czech;
  };
  // The rows fail at successive stages. One file is too few; a missing file is reported before the
  // bad one beside it; and the same text file given twice satisfies the count, exists, and so gets
  // as far as the TIFF reader.
  const Case cases[] = {
      {{text},
       "Oznacte prosim alespon dva soubory.",
       "Please select at least two files.",
       "Označte prosím alespoň dva soubory."},
      {{missing, text},
       "Soubor " + missing + " nebyl nalezen.",
       "File " + missing + " was not found.",
       "Soubor " + missing + " nebyl nalezen."},
      // The reader's refusal, shown by the loader.
      {{text, text},
       text + " is not correct TIFF file.",
       text + " is not a correct TIFF file.",
       text + " není správný soubor TIFF."},
  };
  for (const Case& c : cases) {
    for (const auto& [lang, expected] : {std::pair<std::string, std::string>{"C", c.c},
                                         {"en_US.UTF-8", c.english},
                                         {"cs_CZ.UTF-8", c.czech}}) {
      // LC_ALL and LC_MESSAGES outrank LANG, so they are removed for the child; otherwise the
      // settings of the machine running the test could decide the language.
      std::string command = "env -u LC_ALL -u LC_MESSAGES LANG=" + lang + " " +
                            Quote(FRAMESTACK_CLI) + " average --quiet -o " + Quote(dir.File("out"));
      for (const std::string& frame : c.frames) command += " " + Quote(frame);
      int status = 0;
      // With stderr joined to stdout, the comparison below covers everything the run prints, so
      // any extra line fails it.
      const std::string output = test::OutputOf(command + " 2>&1 </dev/null", status);
      EXPECT_EQ(output, expected + "\n") << lang;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << lang;
    }
  }
}

}  // namespace
}  // namespace framestack
