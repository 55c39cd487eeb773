// The thread count of the combine commands: below one is a usage error, far above the
// processors is cut down with a note, and the run is done either way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/WorkerPool.h"
#include "reliability/RunFaults.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;

TEST(CommandLine, ThreadCount) {
  test::TempDir dir;
  const auto frames = test::WriteTiffSeries(dir.Path(), 2, 40, 30);
  const std::string capped =
      "Pocet vlaken omezen na " + std::to_string(std::min(1024, 4 * AvailableProcessors())) + ".\n";
  const struct {
    const char* jobs;
    int status;
    std::string output;  // exactly, or its start for a usage error
  } cases[] = {
      {"0", 2, "--jobs: Value 0 not in range"},
      {"-1", 2, "--jobs: Value -1 not in range"},
      {"1", 0, ""},
      {"100000", 0, capped},
  };
  for (const auto& c : cases) {
    const fs::path out = dir.Path() / (std::string("out") + c.jobs);
    std::vector<std::string> args{"average", "--quiet", "--jobs", c.jobs, "-o", out.string()};
    args.insert(args.end(), frames.begin(), frames.end());
    std::string output;
    EXPECT_EQ(test::RunCli(args, &output), c.status) << c.jobs << ": " << output;
    if (c.status == 2) {
      EXPECT_EQ(output.rfind(c.output, 0), 0u) << output;
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_EQ(output, c.output);
      EXPECT_TRUE(fs::exists(out / "AverageResult.tif")) << c.jobs;
    }
  }
}

}  // namespace
}  // namespace framestack
