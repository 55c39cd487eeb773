// The thread count of the combine commands: below one is a usage error, far above the
// processors is cut down with a note, and the run is done either way.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/PreviewPng.h"
#include "core/base/WorkerPool.h"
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

// Many threads in a limited address space, and a stack limit that leaves the main thread
// very little: the runs are done all the same (the workers' stacks and the allocator's
// reservations are kept small where the limits are tight).
TEST(CommandLine, RunsUnderTightLimits) {
  test::TempDir dir;
  const auto tiffs = test::WriteTiffSeries(dir.Path(), 4, 600, 400);
  std::vector<std::string> pngs;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::uint8_t> rgb(600 * 400 * 3);
    for (std::size_t k = 0; k < rgb.size(); ++k) rgb[k] = std::uint8_t((k * 13 + i * 5) % 251);
    pngs.push_back(dir.File("p" + std::to_string(i) + ".png"));
    ASSERT_TRUE(cli::WritePreviewPng(pngs.back(), rgb, 600, 400));
  }
  const int most = std::min(1024, 4 * AvailableProcessors());
  const std::string capped = "Pocet vlaken omezen na " + std::to_string(most) + ".\n";
  // The 8-bit frames lie below the documented band: the combine says so after its result.
  const std::string flat =
      "Pasmo jasu 3000 az 9000 zplostilo obrazek: 100.0 % pixelu lezi na jeho okraji. Zkuste "
      "jas z obrazku (--band auto).\n";
  const long long kAddressSpace = 1000000LL * 1024;  // ulimit -v 1000000
  const struct {
    const char* name;
    std::vector<std::string> args;  // before -o and the frames
    bool png;
    test::ResourceLimit limit;
    std::string output;
    const char* result;
  } cases[] = {
      {"jobs200-v",
       {"average", "--jobs", "200"},
       false,
       {RLIMIT_AS, kAddressSpace},
       200 > most ? capped : "",
       "AverageResult.tif"},
      {"jobsMost-v-decoded",
       {"sigma-clipping", "--jobs", std::to_string(most)},
       true,
       {RLIMIT_AS, kAddressSpace},
       flat,
       "SigmaClippingResult.tif"},
      {"normalise-v", {"normalise"}, false, {RLIMIT_AS, kAddressSpace}, "", "frame00.tif"},
      {"average-s24", {"average"}, true, {RLIMIT_STACK, 24 << 10}, flat, "AverageResult.tif"},
      {"normalise-s24", {"normalise"}, true, {RLIMIT_STACK, 24 << 10}, "", "p0.png.tif"},
  };
  for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers reserve terabytes of addresses for their shadow memory.
    if (c.limit.Resource == RLIMIT_AS) continue;
#endif
    const fs::path out = dir.Path() / c.name;
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--quiet", "-o", out.string()});
    for (const auto& f : c.png ? pngs : tiffs) args.push_back(f);
    std::string output;
    EXPECT_EQ(test::RunCliLimited(args, {c.limit}, &output), 0) << c.name << ": " << output;
    EXPECT_EQ(output, c.output) << c.name;
    EXPECT_TRUE(fs::exists(out / c.result)) << c.name;
  }
}

TEST(WorkerPool, WorkersHaveTheModestStack) {
  WorkerPool pool(4);
  std::vector<std::size_t> stacks(std::size_t(pool.Threads()));
  pool.ForEachThread([&](int thread) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stacks[std::size_t(thread)]);
    pthread_attr_destroy(&attributes);
  });
  for (std::size_t t = 1; t < stacks.size(); ++t) EXPECT_EQ(stacks[t], WorkerStackBytes()) << t;
}

}  // namespace
}  // namespace framestack
