// libFuzzer target for the keyword-line routines: the input is "keyword\nline".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "core/io/IOGraphics.h"

namespace {

using fuzz::Finding;

void ReadAll(const std::string& line, const std::string& keyword) {
  std::int32_t integer = 7;
  double real = 7.0;
  std::string text = "\x01";  // no value can be this: it would be trimmed away
  framestack::ReadIntegerKeyword(line, keyword, integer);
  framestack::ReadRealKeyword(line, keyword, real);
  framestack::ReadStringKeyword(line, keyword, text);
  if (text != "\x01") {
    // A value never keeps the blanks around it, and never a comment.
    if (!text.empty() && (static_cast<unsigned char>(text.front()) <= ' ' ||
                          static_cast<unsigned char>(text.back()) <= ' ')) {
      Finding("a value with blanks around it");
    }
    if (text.find("//") != std::string::npos) Finding("a value with its comment");
  } else if (integer != 7 || real != 7.0) {
    Finding("a number read from a line that is no keyword line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string keyword =
      split == std::string::npos ? std::string("WIDTH") : input.substr(0, split);
  const std::string line = split == std::string::npos ? input : input.substr(split + 1);

  const std::string stripped = framestack::StripComment(line);
  if (line.compare(0, stripped.size(), stripped) != 0)
    Finding("StripComment changed the text it kept");
  if (stripped.find("//") != std::string::npos) Finding("StripComment kept a comment");

  ReadAll(line, keyword);
  // The keywords the readers look for, over the same line.
  for (const char* known : {"FILENAME", "WIDTH", "HEIGHT", "HEADER", "CHANNELS", "DATATYPE",
                            "BYTEORDER", "NAXIS", "NAXIS1", "BZERO", "DATE-OBS", "TELESCOP"}) {
    ReadAll(line, known);
  }
  return 0;
}
