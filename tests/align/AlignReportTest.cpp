// The transforms as JSON: any frame name, any number, read back as written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/align/AlignReport.h"

namespace framestack {
namespace {

// Writes awkward names and numbers with TransformsJson and reads them back with a separate JSON
// parser, so an escaping mistake shows as a parse error or a changed value.
TEST(TransformsJson, NamesAndNumbersReadBackExactly) {
  // Covers characters JSON must escape (quote, backslash, control characters), a two-byte UTF-8
  // letter and, last, bytes that are not valid UTF-8.
  const std::vector<std::string> names = {
      "plain.tif", "quote\"back\\slash.tif", "tab\tnew\nline\x01.tif", "\xc5\xa1um.fits",
      "",          "bad\xff\xc5.tif"};
  std::vector<FrameAlignment> alignments(names.size());
  alignments[1].Aligned = true;
  // 0.1 and a third have no exact binary form, so they come back equal only if enough digits are
  // written; 1e-300 and 2.5e17 test the exponents.
  alignments[1].Matrix = {0.1, -1.0 / 3.0, 1e-300, 2.5e17, -0.0, 1234.5678901234567};
  alignments[1].Stars = 300;
  alignments[1].Matched = 217;
  alignments[1].Rms = 0.0019;
  alignments[2].Reason = "too few matched stars (\"3\")";
  alignments[3].Rms = std::numeric_limits<double>::quiet_NaN();
  const auto list = nlohmann::json::parse(TransformsJson(names, alignments));
  ASSERT_EQ(list.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    // The last name cannot come back unchanged and is checked after the loop: 0xff and the lone
    // lead byte 0xc5 each turn into one replacement character.
    if (i + 1 < names.size()) {
      EXPECT_EQ(list[i]["frame"].get<std::string>(), names[i]);
    }
    EXPECT_EQ(list[i]["aligned"].get<bool>(), alignments[i].Aligned);
    EXPECT_EQ(list[i]["reason"].get<std::string>(), alignments[i].Reason);
    EXPECT_EQ(list[i]["stars"].get<int>(), alignments[i].Stars);
    EXPECT_EQ(list[i]["matched"].get<int>(), alignments[i].Matched);
  }
  // Bytes that are not UTF-8 stand as U+FFFD.
  EXPECT_EQ(list.back()["frame"].get<std::string>(), "bad\xef\xbf\xbd\xef\xbf\xbd.tif");
  const AffineMatrix& m = alignments[1].Matrix;
  const auto& matrix = list[1]["matrix"];
  EXPECT_EQ(matrix[0][0].get<double>(), m.A);
  EXPECT_EQ(matrix[0][1].get<double>(), m.B);
  EXPECT_EQ(matrix[0][2].get<double>(), m.Tx);
  EXPECT_EQ(matrix[1][0].get<double>(), m.C);
  EXPECT_EQ(matrix[1][2].get<double>(), m.Ty);
  EXPECT_EQ(list[1]["rms"].get<double>(), 0.0019);
  // JSON has no NaN: an unknown residual is null.
  EXPECT_TRUE(list[3]["rms"].is_null());
  // No frames give an empty array, not null.
  EXPECT_EQ(nlohmann::json::parse(TransformsJson({}, {})), nlohmann::json::array());
}

}  // namespace
}  // namespace framestack
