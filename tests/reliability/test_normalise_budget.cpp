// Normalise's output budget: the frames' declared sizes are checked before any is decoded, so
// that a small file claiming a huge picture is refused up front, in little memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "reliability/RunFaults.h"
#include "support/TestSupport.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the child
// gets the same environment.
extern char** environ;

namespace framestack {
namespace {

namespace fs = std::filesystem;
using test::RunCli;
using test::TempDir;

void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  test::PutU32BE(out, std::uint32_t(data.size()));
  // Marks the place behind the length field: a PNG chunk's CRC covers type and data but not the
  // length, which itself counts the data only. IEND thus has length 0 and a CRC over four bytes.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  test::PutU32BE(out, std::uint32_t(crc32(0, out.data() + start, uInt(data.size() + 4))));
}

// An 8-bit RGB PNG of width x height black pixels: a few hundred KB that decode to gigabytes.
void WritePngBomb(const std::string& path, std::uint32_t width, std::uint32_t height) {
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  // A row is one filter byte, 0 for none, and three bytes a pixel: 36001 bytes at width 12000. The
  // same row is fed again and again, so the raw picture never exists in memory.
  std::vector<std::uint8_t> row(1 + std::size_t(width) * 3, 0), idat, chunk(1 << 16);
  // Runs once more than there are rows; the extra pass has no input and only finishes the stream.
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = last ? nullptr : row.data();
    z.avail_in = last ? 0 : uInt(row.size());
    int status = Z_OK;
    do {
      z.next_out = chunk.data();
      z.avail_out = uInt(chunk.size());
      status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      // A full output buffer may mean that more is waiting, so the loop goes on until deflate
      // leaves room, and in the last pass until the stream ends. Only the bytes produced are
      // appended.
      idat.insert(idat.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
  }
  deflateEnd(&z);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  test::PutU32BE(header, width);
  test::PutU32BE(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", idat);
  PutChunk(png, "IEND", {});
  test::WriteBytes(path, png);
}

// Runs framestack-cli with args; returns its exit status and its peak resident memory in bytes.
int RunMeasured(const std::vector<std::string>& args, long long& peakBytes) {
  std::vector<std::string> all = {FRAMESTACK_CLI};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in all, which must not grow or change from here until the
  // child is started.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, so earlier runs do not affect the peak. Linux gives
  // it in KiB, hence the factor 1024.
  wait4(pid, &status, 0, &usage);
  peakBytes = (long long)usage.ru_maxrss * 1024;
  // A child killed by a signal yields 128 or more and cannot pass for the expected status 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(NormaliseBudget, PngBombsAreRefusedBeforeTheyAreDecoded) {
  TempDir dir;
  // 12000 x 12000: two normalised frames of 824 MiB each, from files of about 420 KB.
  const std::string a = dir.File("a.png"), b = dir.File("b.png");
  WritePngBomb(a, 12000, 12000);
  WritePngBomb(b, 12000, 12000);
  // Makes sure the input really is small, under 1 MiB, next to the 1.6 GiB it would turn into:
  // 12000 x 12000 x 6 bytes for each of two frames.
  ASSERT_LT(fs::file_size(a), 1u << 20);
  const fs::path out = dir.Path() / "flat";
  for (const char* background : {"documented", "smooth"}) {
    std::string output;
    EXPECT_EQ(RunCli({"normalise", "--quiet", "--background", background, "-o", out.string(), a,
                      b},
                     &output),
              1)
        << output;
    EXPECT_NE(output.find("Normalizovane snimky by zabraly 1.6 GiB (2 x 12000 x 12000 pixelu), "
                          "vic nez dovolenych 1.0 GiB; vetsi vystup povoli --max-output."),
              std::string::npos)
        << background << ": " << output;
    EXPECT_FALSE(fs::exists(out)) << background;
    long long peak = 0;
    EXPECT_EQ(RunMeasured({"normalise", "--quiet", "--background", background, "-o", out.string(),
                           a, b},
                          peak),
              1);
    // One picture decoded in full takes about 412 MiB, so staying below 200 MiB shows that none
    // was.
    EXPECT_LT(peak, 200ll << 20) << background;
  }
}

// 120000 bytes are 117.2 KiB, over 100K (102400 bytes) and under 1M. Status 1 stands for a budget
// exceeded and 2 for a size that cannot be read; 0 belongs to the latter and does not mean
// unlimited.
TEST(NormaliseBudget, MaxOutputSetsTheBudget) {
  TempDir dir;
  // Two normalised frames of 100 x 100 pixels: 120000 bytes of pixels.
  const auto frames = test::WriteTiffSeries(dir.Path(), 2, 100, 100);
  const fs::path out = dir.Path() / "flat";
  struct Case {
    const char* size;
    int status;
    const char* message;
  } cases[] = {
      {"100K", 1, "Normalizovane snimky by zabraly 117.2 KiB (2 x 100 x 100 pixelu), vic nez "
                  "dovolenych 100.0 KiB; vetsi vystup povoli --max-output."},
      {"1M", 0, ""},
      {"none", 0, ""},
      {"12Q", 2, "--max-output: expected a size such as 20G, 500M or none, not '12Q'"},
      {"0", 2, "--max-output: expected a size such as 20G, 500M or none, not '0'"},
  };
  for (const Case& c : cases) {
    // Clears the output of a successful row, or its frame00.tif would still be found after a later
    // one is refused.
    fs::remove_all(out);
    std::string output;
    EXPECT_EQ(RunCli({"normalise", "--quiet", "--max-output", c.size, "-o", out.string(),
                      frames[0], frames[1]},
                     &output),
              c.status)
        << c.size << ": " << output;
    // An empty message is found in any output, so the successful rows are judged by status and
    // file alone.
    EXPECT_NE(output.find(c.message), std::string::npos) << c.size << ": " << output;
    EXPECT_EQ(fs::exists(out / "frame00.tif"), c.status == 0) << c.size;
  }
}

}  // namespace
}  // namespace framestack
