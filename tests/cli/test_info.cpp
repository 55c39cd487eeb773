/*
 * Runs the command-line program's info command on fixtures and hand-built frames and judges it by
 * exit status and printed text. The JSON tests capture the output through RunCli, pass it to
 * JsonLines and compare the parsed records with expected fields; the key order is checked on the
 * raw line instead. The frame with invalid text is written byte by byte into a temporary folder,
 * so the bad bytes reach the program both in its header and in its path. The test of unwritable
 * output builds its own shell command, because it needs stdout and stderr to go to different
 * places.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace framestack {
namespace {

// Picks out the lines that start with '{', so plain messages mixed into the captured output are
// passed over. A line that starts that way but is not valid JSON makes parse throw, which fails
// the calling test.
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
                             test::Fixture("image/fixtures/tiff/rgb16_lzw.tif")},
                            &out);
  EXPECT_EQ(status, 1);  // one of the two failed
  auto lines = JsonLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  const std::vector<std::string> keys = {
      "FileName",     "Width",         "Height",       "Channels",         "DataType", "Loaded",
      "ErrorText",    "DarkLevels",    "BrightLevels", "InstrumentOffset", "DataSize", "DataOffset",
      "ColourPlanes", "BytesPerPixel", "FileDataType", "SwapBytes",        "FlipRows", "HasBZero",
      "BZero",        "BScale",        "DataMin",      "DataMax",          "CRPix1",   "CRPix2",
      "CRota2",       "CDelt1",        "CDelt2",       "Wavelength",       "DateObs",  "Telescope",
      "Instrument",   "RSun",          "Messages"};
  // Key order as printed: parse the first line's keys in order of appearance.
  std::string first = out.substr(0, out.find('\n'));
  // Starting from 0 works for the first key too: the line opens with '{', so FileName is found at
  // position 1 or later.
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
            "File: rgb16_lzw.tif  has compressed data type. Compression is not supported.");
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

// A 2 x 2 8-bit FITS frame whose name, TELESCOP and DATE-OBS hold bytes that are not UTF-8.
std::string WriteFitsWithInvalidText(const test::TempDir& dir) {
  std::string header;
  auto card = [&header](const std::string& text) {
    // Pads a card to the 80 characters FITS requires. The text must not be longer than that, since
    // the unsigned subtraction would wrap to a huge count.
    header += text + std::string(80 - text.size(), ' ');
  };
  card("SIMPLE  =                    T");
  card("BITPIX  =                    8");
  card("NAXIS   =                    2");
  card("NAXIS1  =                    2");
  card("NAXIS2  =                    2");
  card("TELESCOP= 'AB\x80\xff'");
  card("DATE-OBS= '2024\xfe'");
  card("END");
  // The eight cards take 640 bytes; blanks fill the header up to one whole 2880-byte FITS block.
  // The second block, added as zeros below, holds the four pixels and their padding.
  header.resize(2880, ' ');
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  bytes.resize(2 * 2880, 0);
  const std::string path = dir.File("frame\xff.fits");
  test::WriteBytes(path, bytes);
  return path;
}

// Invalid bytes become U+FFFD; the line stays valid JSON and the run succeeds.
TEST(InfoCommand, JsonReplacesBytesThatAreNotUtf8) {
  test::TempDir dir;
  const std::string file = WriteFitsWithInvalidText(dir);
  std::string out;
  EXPECT_EQ(test::RunCli({"info", "--json", file}, &out), 0) << out;
  const auto lines = JsonLines(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  // The UTF-8 bytes of U+FFFD. One stands for each invalid byte, so the two after AB give two
  // replacements.
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    const char* key;
    std::string value;
  } cases[] = {
      {"FileName", dir.File("frame" + replacement + ".fits")},
      {"Telescope", "AB" + replacement + replacement},
      {"DateObs", "2024" + replacement},
  };
  for (const auto& c : cases) EXPECT_EQ(lines[0][c.key], c.value) << c.key;
}

// Output that cannot be written is a failure, not a success.
TEST(InfoCommand, StdoutThatCannotBeWrittenGivesStatusOne) {
  // The order of the redirections matters: stderr is first tied to the pipe, then stdout alone
  // moves to /dev/full, where writes fail for lack of space. Reversed, the message would be lost
  // there as well.
  const std::string command = std::string("'") + FRAMESTACK_CLI + "' info '" +
                              test::Fixture("image/fixtures/tiff/grey8.tif") +
                              "' 2>&1 >/dev/full </dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string messages;
  char chunk[256];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    messages.append(chunk, got);
  // pclose returns a wait status, not the exit code, so WIFEXITED has to hold before WEXITSTATUS
  // means anything.
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(messages, "Vystup nelze zapsat: No space left on device.\n");
}

}  // namespace
}  // namespace framestack
