/*
 * Turns the results of an alignment into text: one message line per frame for people, and a JSON
 * array for programs. The JSON is put together by hand in one string, with texts passing through
 * an escaper that checks their UTF-8 and matrix entries and residuals through a formatter that
 * loses no bits. The file writer builds that whole string first, then writes and commits it, and
 * turns a standard exception into a shown message and false.
 */
#include "core/align/AlignReport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/base/Messages.h"
#include "core/base/TempFiles.h"

namespace framestack {
namespace {

// Length of the well-formed UTF-8 sequence at text[i], 0 when it is not one.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  // Lead bytes 0xc0 and 0xc1 could only start overlong forms of ASCII, and those above 0xf4 only
  // code points past U+10FFFF, so they count as malformed.
  std::size_t length = c < 0x80                 ? 1
                       : c >= 0xc2 && c <= 0xdf ? 2
                       : c >= 0xe0 && c <= 0xef ? 3
                       : c >= 0xf0 && c <= 0xf4 ? 4
                                                : 0;
  // Must come before the reads of at(i + k) below: a sequence cut off by the end of the text stops
  // here.
  if (length == 0 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k)
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if ((c == 0xe0 && at(i + 1) < 0xa0) || (c == 0xed && at(i + 1) > 0x9f) ||
      (c == 0xf0 && at(i + 1) < 0x90) || (c == 0xf4 && at(i + 1) > 0x8f))
    return 0;
  return length;
}

// A JSON string; bytes of the text that are not UTF-8 become U+FFFD, so the file stays JSON.
void AppendString(std::string& out, const std::string& text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = Utf8Length(text, i);
      if (length == 0) {
        // Only one byte is skipped, so a valid character right after a broken sequence survives:
        // e2 82 41 gives two replacements and then A.
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

// Shortest text that reads back as the same double; JSON has no NaN or infinity.
std::string Number(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  // 0.1 already reads back at 15 digits, while 0.1 + 0.2 needs 17 (0.30000000000000004); 17 are
  // enough for every finite double.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

}  // namespace

std::string DescribeAlignment(const std::string& frame, const FrameAlignment& a) {
  if (!a.Aligned) return Text(Msg::AlignNotAligned, frame, a.Reason);
  auto number = [](const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return std::string(text);
  };
  const AffineMatrix& m = a.Matrix;
  return Text(Msg::AlignAligned, frame, a.Stars, a.Matched, number("%.4f", a.Rms),
              number("%.6f", m.A), number("%.6f", m.B), number("%.3f", m.Tx), number("%.6f", m.C),
              number("%.6f", m.D), number("%.3f", m.Ty));
}

std::string TransformsJson(const std::vector<std::string>& frames,
                           const std::vector<FrameAlignment>& alignments) {
  std::string out = "[";
  for (std::size_t i = 0; i < frames.size() && i < alignments.size(); ++i) {
    const FrameAlignment& a = alignments[i];
    const AffineMatrix& m = a.Matrix;
    out += i == 0 ? "\n  {" : ",\n  {";
    out += "\"frame\": ";
    AppendString(out, frames[i]);
    out += ", \"aligned\": ";
    out += a.Aligned ? "true" : "false";
    // Written for frames that are not aligned too, where a default result holds the identity, so a
    // reader has to check "aligned" first.
    out += ", \"matrix\": [[" + Number(m.A) + ", " + Number(m.B) + ", " + Number(m.Tx) + "], [" +
           Number(m.C) + ", " + Number(m.D) + ", " + Number(m.Ty) + "]]";
    out += ", \"stars\": " + std::to_string(a.Stars);
    out += ", \"matched\": " + std::to_string(a.Matched);
    out += ", \"rms\": " + Number(a.Rms);
    out += ", \"reason\": ";
    AppendString(out, a.Reason);
    out += "}";
  }
  out += frames.empty() ? "]\n" : "\n]\n";
  return out;
}

bool WriteTransformsFile(const std::string& path, const std::vector<std::string>& frames,
                         const std::vector<FrameAlignment>& alignments) {
  try {
    const std::string text = TransformsJson(frames, alignments);
    PendingFile file(path);
    file.Write(text.data(), text.size());
    // An exception before this point skips the commit, and true is returned only after it.
    file.Commit();
    return true;
  } catch (const std::exception& e) {
    ShowMessage(e.what());
    return false;
  }
}

}  // namespace framestack
