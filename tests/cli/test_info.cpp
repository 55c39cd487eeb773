#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/TestSupport.h"

namespace framestack {
namespace {

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '{') lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

TEST(InfoCommand, JsonHasEveryFieldInDeclaredOrderAndTheMessages) {
  std::string out;
  int status = test::RunCli({"info", "--json", test::Fixture("image/fixtures/tiff/rgb16_big.tif"),
                             test::Fixture("image/fixtures/tiff/cmyk.tif")},
                            &out);
  EXPECT_EQ(status, 1);  // one of the two failed
  auto lines = JsonLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  const std::vector<std::string> keys = {
      "FileName", "Width", "Height", "Channels", "DataType", "Loaded", "ErrorText", "DarkLevels",
      "BrightLevels", "InstrumentOffset", "DataSize", "DataOffset", "ColourPlanes", "BytesPerPixel",
      "FileDataType", "SwapBytes", "FlipRows", "HasBZero", "BZero", "BScale", "DataMin", "DataMax",
      "CRPix1", "CRPix2", "CRota2", "CDelt1", "CDelt2", "Wavelength", "DateObs", "Telescope",
      "Instrument", "RSun", "Messages"};
  // Key order as printed: parse the first line's keys in order of appearance.
  std::string first = out.substr(0, out.find('\n'));
  std::size_t at = 0;
  for (const auto& key : keys) {
    std::size_t pos = first.find("\"" + key + "\":");
    ASSERT_NE(pos, std::string::npos) << key;
    EXPECT_GT(pos, at) << key;
    at = pos;
  }
  EXPECT_EQ(lines[0]["Width"], 7);
  EXPECT_EQ(lines[0]["SwapBytes"], true);
  EXPECT_EQ(lines[0]["Messages"].size(), 0u);
  EXPECT_EQ(lines[1]["Loaded"], false);
  EXPECT_EQ(lines[1]["Messages"][0],
            "File: cmyk.tif  has unsupported data type.");
}

TEST(InfoCommand, ExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"info", test::Fixture("image/fixtures/tiff/grey8.tif")}, 0},
      {{"info", "/no/such/file.tif"}, 1},
      {{"info", test::Fixture("image/fixtures/tiff/empty.tif")}, 1},
      {{"info"}, 2},
      {{"no-such-command"}, 2},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(test::RunCli(c.args, &out), c.status) << out;
  }
}

}  // namespace
}  // namespace framestack
