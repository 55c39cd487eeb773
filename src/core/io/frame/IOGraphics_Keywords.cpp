// Keyword-line routines shared by the BIF and FITS readers. A keyword line is the keyword
// at the very start of the line, in any case, a blank, and the value up to the line's end;
// "//" starts a comment.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/io/frame/ReaderSupport.h"

namespace framestack {

namespace {

// Blanks around a value; control characters count too, so that a CR left by a CRLF line
// end or a tab never becomes part of a value.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// The value of a keyword line of keyword, or nothing when line is no such line.
std::optional<std::string> KeywordValue(const std::string& line, const std::string& keyword) {
  // As StripComment, without a copy: a header's every line meets every keyword.
  std::string_view text = line;
  text = text.substr(0, text.find("//"));
  if (text.size() < keyword.size() + 1) return std::nullopt;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (UpperAscii(text[i]) != UpperAscii(keyword[i])) return std::nullopt;
  }
  if (text[keyword.size()] != ' ') return std::nullopt;
  std::size_t first = keyword.size() + 1;
  std::size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return std::string(text.substr(first, last - first));
}

// Optional sign and decimal digits; a conversion that fails part way keeps the digits read
// before the failing character (or before the digit that would overflow), an empty or
// digitless value gives 0.
std::int32_t ConvertInteger(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  const std::int64_t limit = negative ? -std::int64_t(std::numeric_limits<std::int32_t>::min())
                                      : std::int64_t(std::numeric_limits<std::int32_t>::max());
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    std::int64_t next = value * 10 + (text[i] - '0');
    if (next > limit) break;
    value = next;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

// A real with a point as decimal separator and an optional exponent, whatever the locale.
// As with integers, a part-way failure keeps the number read so far; a value that does not
// begin like a number, or that is out of range, gives 0.
double ConvertReal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would also take "inf" and "nan"; a header value never means those.
  if (text.empty() || !((text.front() >= '0' && text.front() <= '9') || text.front() == '.')) {
    return 0.0;
  }
  double value = 0.0;
  auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  (void)ptr;
  if (ec != std::errc()) return 0.0;
  return negative ? -value : value;
}

}  // namespace

std::string StripComment(const std::string& line) {
  const std::size_t marker = line.find("//");
  if (marker == std::string::npos) return line;
  // The comment runs to the end of the line, however long it is.
  return line.substr(0, marker);
}

void ReadIntegerKeyword(const std::string& line, const std::string& keyword, std::int32_t& target) {
  if (auto value = KeywordValue(line, keyword)) target = ConvertInteger(*value);
}

void ReadRealKeyword(const std::string& line, const std::string& keyword, double& target) {
  if (auto value = KeywordValue(line, keyword)) target = ConvertReal(*value);
}

void ReadStringKeyword(const std::string& line, const std::string& keyword, std::string& target) {
  if (auto value = KeywordValue(line, keyword)) target = std::move(*value);
}

}  // namespace framestack
