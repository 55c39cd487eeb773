// Keyword-line routines: which lines are keyword lines, what their values become.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>

#include "core/io/IOGraphics.h"

namespace framestack {
namespace {

// The cut falls at the first "//" and keeps the blank before it, so trimming is left to the
// routines that read the value. A single slash, as in "a / b", is no marker.
TEST(StripComment, CutsAtTheFirstMarker) {
  EXPECT_EQ(StripComment("WIDTH 640 // columns // more"), "WIDTH 640 ");
  EXPECT_EQ(StripComment("WIDTH 640"), "WIDTH 640");
  EXPECT_EQ(StripComment("// all comment"), "");
  EXPECT_EQ(StripComment("a / b"), "a / b");
}

TEST(StripComment, LongCommentIsRemovedWhole) {
  const std::string line = "WIDTH 640 //" + std::string(300, 'x');
  EXPECT_EQ(StripComment(line), "WIDTH 640 ");
}

// An expected -7 means the line was not taken as a keyword line. An expected 0 means it was taken
// but its value gave no digits.
struct IntegerCase {
  const char* line;
  const char* keyword;
  std::int32_t expected;  // the target starts at -7
};

class IntegerKeyword : public ::testing::TestWithParam<IntegerCase> {};

// The preset -7 is a value no row reads from its text, so an untouched target can be told from one
// that was written.
TEST_P(IntegerKeyword, ReadsOrLeavesTarget) {
  const auto& c = GetParam();
  std::int32_t target = -7;
  ReadIntegerKeyword(c.line, c.keyword, target);
  EXPECT_EQ(target, c.expected) << '"' << c.line << '"';
}

// Rows such as "WIDTH 99999999999" fix how far a failing value is read: nine digits give
// 999999999, and a tenth would pass 2147483647, so the nine stay. The smallest integer is written
// as a difference because 2147483648 alone does not fit 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Lines, IntegerKeyword,
    ::testing::Values(
        IntegerCase{"WIDTH 640", "WIDTH", 640}, IntegerCase{"width 640", "WIDTH", 640},  // any case
        IntegerCase{"WiDtH 640", "width", 640},
        IntegerCase{"WIDTH 640 // columns", "WIDTH", 640},  // comment
        IntegerCase{"WIDTH     640     ", "WIDTH", 640},    // blanks around the value
        IntegerCase{"WIDTH 640\r", "WIDTH", 640},           // CR of a CRLF line end
        IntegerCase{"WIDTH=640", "WIDTH", -7},              // no blank after the keyword
        IntegerCase{" WIDTH 640", "WIDTH", -7},             // leading blank
        IntegerCase{"WIDTH", "WIDTH", -7},                  // keyword alone
        IntegerCase{"WIDTHS 640", "WIDTH", -7},             // longer keyword
        IntegerCase{"HEIGHT 480", "WIDTH", -7},             // other keyword
        IntegerCase{"WIDTH 7", "WIDTH", 7},                 // one-character value
        IntegerCase{"WIDTH -12", "WIDTH", -12}, IntegerCase{"WIDTH +12", "WIDTH", 12},
        IntegerCase{"WIDTH 12x", "WIDTH", 12},  // failure keeps what was read
        IntegerCase{"WIDTH 12 34", "WIDTH", 12}, IntegerCase{"WIDTH 12.9", "WIDTH", 12},
        IntegerCase{"WIDTH x12", "WIDTH", 0}, IntegerCase{"WIDTH ", "WIDTH", 0},  // empty value
        IntegerCase{"WIDTH // none", "WIDTH", 0},
        IntegerCase{"WIDTH 2147483647", "WIDTH", 2147483647},
        IntegerCase{"WIDTH -2147483648", "WIDTH", -2147483647 - 1},
        IntegerCase{"WIDTH 99999999999", "WIDTH", 999999999},  // stops before overflowing
        IntegerCase{"NAXIS1  =  1024", "NAXIS", -7},           // a NAXIS1 card is no NAXIS card
        IntegerCase{"NAXIS1    1024", "NAXIS1", 1024}));

struct RealCase {
  const char* line;
  double expected;  // the target starts at -7.0
};

class RealKeyword : public ::testing::TestWithParam<RealCase> {};

// The comparison is exact, so the reader has to arrive at the same double as the compiler does for
// the expected literal, for example 0.02 from "2e-2".
TEST_P(RealKeyword, ReadsOrLeavesTarget) {
  const auto& c = GetParam();
  double target = -7.0;
  ReadRealKeyword(c.line, "BZERO", target);
  EXPECT_EQ(target, c.expected) << '"' << c.line << '"';
}

// A recognised line with an unusable value gives 0.0, and that includes nan, inf and the
// out-of-range 1e999; nothing infinite reaches the target. A line that is not recognised leaves
// -7.0.
INSTANTIATE_TEST_SUITE_P(
    Lines, RealKeyword,
    ::testing::Values(RealCase{"BZERO 32768", 32768.0}, RealCase{"bzero 1.5", 1.5},
                      RealCase{"BZERO -0.25", -0.25}, RealCase{"BZERO +2.5", 2.5},
                      RealCase{"BZERO 1.5E3", 1500.0}, RealCase{"BZERO 2e-2", 0.02},
                      RealCase{"BZERO .5", 0.5}, RealCase{"BZERO 3.", 3.0},
                      RealCase{"BZERO 1,5", 1.0},   // the separator is a point
                      RealCase{"BZERO 1.5x", 1.5},  // failure keeps what was read
                      RealCase{"BZERO abc", 0.0}, RealCase{"BZERO nan", 0.0},
                      RealCase{"BZERO inf", 0.0}, RealCase{"BZERO ", 0.0},
                      RealCase{"BZERO 1e999", 0.0}, RealCase{"BZERO=1.5", -7.0},
                      RealCase{"BZEROS 1.5", -7.0}));

// A parser that follows LC_NUMERIC would stop at the point of "0.125" under a comma locale and
// deliver 0.
TEST(RealKeyword, PointIsTheSeparatorWhateverTheLocale) {
  // Needs a locale with a decimal comma.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, because a later setlocale call may overwrite the string it returned.
  const std::string saved = previous ? previous : "C";
  bool commaLocale = false;
  // setlocale returns null and changes nothing when a name is not installed, so the next spelling
  // can simply be tried.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "cs_CZ.UTF-8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name)) {
      commaLocale = true;
      break;
    }
  }
  // Skipping here needs no restore, since each attempt failed and left the locale as it was.
  if (!commaLocale) GTEST_SKIP() << "no locale with a decimal comma is installed";
  double target = 0.0;
  ReadRealKeyword("BSCALE 0.125", "BSCALE", target);
  // The locale belongs to the whole process, so it is put back before the check and before other
  // tests run.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(target, 0.125);
}

struct StringCase {
  const char* line;
  const char* expected;  // the target starts as "old"
};

class StringKeyword : public ::testing::TestWithParam<StringCase> {};

// Starting from "old" separates a line that is passed over from one with an empty value, which has
// to clear the target.
TEST_P(StringKeyword, ReadsOrLeavesTarget) {
  const auto& c = GetParam();
  std::string target = "old";
  ReadStringKeyword(c.line, "FILENAME", target);
  EXPECT_EQ(target, c.expected) << '"' << c.line << '"';
}

// Trimming works only on the ends: "my data.raw" loses the blanks around it but keeps the inner
// one.
INSTANTIATE_TEST_SUITE_P(
    Lines, StringKeyword,
    ::testing::Values(StringCase{"FILENAME frame.raw", "frame.raw"},
                      StringCase{"filename   my data.raw   ", "my data.raw"},  // inner blank kept
                      StringCase{"FILENAME a", "a"},                           // one character
                      StringCase{"FILENAME a.raw // data", "a.raw"},
                      StringCase{"FILENAME ", ""},  // empty value clears
                      StringCase{"FILENAME=a.raw", "old"}, StringCase{"  FILENAME a.raw", "old"},
                      StringCase{"FILENAMES a.raw", "old"}));

}  // namespace
}  // namespace framestack
