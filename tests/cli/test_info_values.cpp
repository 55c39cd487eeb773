// `info` shows what a frame holds in both domains, and describes each file on its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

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

// A grey 16-bit FITS frame of the given samples (one row), with extra header cards.
std::string WriteFits16(const std::string& path, const std::vector<std::int16_t>& samples,
                        const std::vector<std::string>& cards) {
  std::string header;
  auto card = [&header](const std::string& text) {
    header += text + std::string(80 - text.size(), ' ');
  };
  card("SIMPLE  =                    T");
  card("BITPIX  =                   16");
  card("NAXIS   =                    2");
  card("NAXIS1  = " + std::string(20 - std::to_string(samples.size()).size(), ' ') +
       std::to_string(samples.size()));
  card("NAXIS2  =                    1");
  for (const std::string& c : cards) card(c);
  card("END");
  header.resize(2880, ' ');
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  for (std::int16_t s : samples) test::PutU16BE(bytes, std::uint16_t(s));
  bytes.resize(2 * 2880, 0);
  test::WriteBytes(path, bytes);
  return path;
}

// Physical values are BZERO + BSCALE x stored, with no instrument offset and without the
// BLANK samples; the loaded values are the documented 16-bit ones (SDO: stored + 100, held to
// 0..65535). An even count's median is the mean of the two middle values.
TEST(InfoValues, BothDomainsMinMedianMax) {
  test::TempDir dir;
  const std::string sdo =
      WriteFits16(dir.File("sdo.fits"), {-150, 0, 7, 20, -32768},
                  {"TELESCOP= 'SDO/AIA '", "BZERO   =                 10.0",
                   "BSCALE  =                  0.5", "BLANK   =               -32768"});
  const std::string plain =
      WriteFits16(dir.File("plain.fits"), {3, 1, 2, 4}, {"BZERO   =                 -2.0"});
  std::string out;
  ASSERT_EQ(test::RunCli({"info", "--json", sdo, plain}, &out), 0) << out;
  const auto lines = JsonLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  const struct {
    std::size_t line;
    const char* key;
    std::vector<double> want;  // min, median, max
  } cases[] = {
      // stored -150, 0, 7, 20 (the BLANK sample left out): 10 + 0.5 x stored
      {0, "PhysicalValues", {-65.0, 11.75, 20.0}},
      // stored + 100, -32768 + 100 held at 0, -150 + 100 too
      {0, "LoadedValues", {0.0, 100.0, 120.0}},
      {1, "PhysicalValues", {-1.0, 0.5, 2.0}},
      // the documented load takes BZERO rounded as the offset of 16-bit samples
      {1, "LoadedValues", {0.0, 0.5, 2.0}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(lines[c.line][c.key].is_array()) << c.key << ": " << out;
    EXPECT_EQ(lines[c.line][c.key].get<std::vector<double>>(), c.want) << c.line << " " << c.key;
  }

  // The text form shows them after today's fields.
  ASSERT_EQ(test::RunCli({"info", plain}, &out), 0) << out;
  EXPECT_NE(out.find("  Pages            0\n  LoadedValues     0.0 0.5 2.0\n"
                     "  PhysicalValues   -1.0 0.5 2.0\n"),
            std::string::npos)
      << out;
}

// One record serves every file; each file is described on its own: the SDO frame's offset
// does not stay on the next frame, of any format.
TEST(InfoValues, TheInstrumentOffsetIsThatOfEachFile) {
  test::TempDir dir;
  const std::string sdo = WriteFits16(dir.File("sdo.fits"), {1, 2}, {"TELESCOP= 'SDO/AIA '"});
  const std::string plain = WriteFits16(dir.File("plain.fits"), {1, 2}, {"TELESCOP= 'NOT A SUN'"});
  std::string out;
  ASSERT_EQ(test::RunCli({"info", "--json", sdo, plain, sdo,
                          test::Fixture("image/fixtures/tiff/grey8.tif"), "/no/such/file.fits"},
                         &out),
            1)
      << out;
  const auto lines = JsonLines(out);
  ASSERT_EQ(lines.size(), 5u) << out;
  const int want[] = {100, 0, 100, 0, 0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(lines[i]["InstrumentOffset"], want[i]) << i;
  EXPECT_TRUE(lines[4]["PhysicalValues"].is_null());
  EXPECT_TRUE(lines[4]["LoadedValues"].is_null());
}

}  // namespace
}  // namespace framestack
