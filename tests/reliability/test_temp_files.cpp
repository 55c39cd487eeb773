// Pending output files and per-run temporary folders: an older file stays whole until its
// replacement is complete, and a process killed outright leaves nothing that the next run
// does not sweep away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/TempFiles.h"
#include "core/write/FITSWriter.h"
#include "reliability/RunFaults.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;
using test::FilesUnder;
using test::TempDir;

std::string Contents(const fs::path& file) {
  const auto bytes = test::ReadBytes(file.string());
  return std::string(bytes.begin(), bytes.end());
}

// The pid of a process that has ended and been reaped.
pid_t GonePid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

// Both ways of making a pending file: unnamed, and the hidden file of file systems without
// unnamed files.
class PendingFileTest : public ::testing::TestWithParam<bool> {};

TEST_P(PendingFileTest, TheOlderFileStaysWholeUntilCommitAndNothingElseRemains) {
  TempDir dir;
  const fs::path target = dir.Path() / "result.tif";
  test::WriteText(target.string(), "older");
  {
    PendingFile file(target, GetParam());
    EXPECT_EQ(file.Unnamed(), GetParam());
    file.Write("newer", 5);
    EXPECT_EQ(Contents(target), "older");
    file.Commit();
  }
  EXPECT_EQ(Contents(target), "newer");
  EXPECT_EQ(FilesUnder(dir.Path()), std::vector<std::string>{"result.tif"});
}

TEST_P(PendingFileTest, UncommittedLeavesTheFolderAsItWas) {
  TempDir dir;
  const fs::path target = dir.Path() / "result.tif";
  {
    PendingFile file(target, GetParam());
    file.Write("partial", 7);
  }
  EXPECT_TRUE(FilesUnder(dir.Path()).empty());
}

TEST_P(PendingFileTest, AMissingFolderIsReportedWithTheTarget) {
  TempDir dir;
  const fs::path target = dir.Path() / "missing" / "result.tif";
  try {
    PendingFile file(target, GetParam());
    FAIL() << "no error";
  } catch (const PendingFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Soubor " + target.string() + " nelze zapsat: No such file or directory");
    EXPECT_EQ(e.Reason(), "No such file or directory");
  }
}

// What a process killed in the middle of writing leaves is nothing, or a hidden file that the
// next sweep of the folder removes.
TEST_P(PendingFileTest, AKilledWriterLeavesNothingAfterTheSweep) {
  TempDir dir;
  const fs::path target = dir.Path() / "result.tif";
  test::WriteText(target.string(), "older");
  const pid_t child = fork();
  if (child == 0) {
    PendingFile file(target, GetParam());
    file.Write("partial", 7);
    raise(SIGKILL);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Contents(target), "older");
  SweepStalePendingFiles(dir.Path());
  EXPECT_EQ(FilesUnder(dir.Path()), std::vector<std::string>{"result.tif"});
}

INSTANTIATE_TEST_SUITE_P(Ways, PendingFileTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Hidden"; });

TEST(SweepStalePendingFiles, RemovesOnlyTheFilesOfGoneProcesses) {
  TempDir dir;
  const std::string gone = std::to_string(GonePid());
  const std::string alive = std::to_string(getpid());
  const std::vector<std::string> stale{".result.tif.part-" + gone + "-abc",
                                       ".framestack-probe-" + gone};
  const std::vector<std::string> kept{".a.tif.part-" + alive + "-abc", ".a.tif.part-x-1", ".hidden",
                                      "b.tif.part-" + gone + "-abc", "result.tif"};
  for (const auto& name : stale) test::WriteText(dir.File(name), "x");
  for (const auto& name : kept) test::WriteText(dir.File(name), "x");
  SweepStalePendingFiles(dir.Path());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FilesUnder(dir.Path()), expected);
}

// A FITS result is written through a path of the library's own, in a hidden folder that
// names its process: killed mid-write, it leaves only that folder, which the next sweep takes.
TEST(SweepStalePendingFiles, TakesTheFolderOfAKilledFitsWriter) {
  TempDir dir;
  const fs::path target = dir.Path() / "linear.fits";
  test::WriteText(target.string(), "older");
  const pid_t child = fork();
  if (child == 0) {
    FitsResultWriter writer(target.string(), 4, 4, 1, FitsResultWriter::Content::Linear, {});
    const float rows[8] = {};
    writer.WriteRows(0, 2, rows);
    raise(SIGKILL);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Contents(target), "older");
  EXPECT_GT(FilesUnder(dir.Path()).size(), 1u);
  // A live writer's folder stays.
  const fs::path live = dir.Path() / (".other.fits.part-" + std::to_string(getpid()) + "-abc");
  fs::create_directory(live);
  test::WriteText((live / "result.fits").string(), "x");
  SweepStalePendingFiles(dir.Path());
  EXPECT_EQ(FilesUnder(dir.Path()),
            (std::vector<std::string>{live.filename().string() + "/result.fits", "linear.fits"}));
}

TEST(RunTempFolder, IsPrivateToTheRunAndSweepsTheFoldersOfGoneRuns) {
  TempDir dir;
  const fs::path stale = dir.Path() / ("framestack-run-" + std::to_string(GonePid()) + "-abcdef");
  const fs::path live = dir.Path() / "framestack-run-1-abcdef";  // init never ends
  const fs::path other = dir.Path() / "framestack-abcdef";
  for (const auto& folder : {stale, live, other}) {
    fs::create_directories(folder);
    test::WriteText((folder / "frame-0.raw").string(), "cached");
  }
  fs::path made;
  {
    RunTempFolder folder(dir.Path());
    made = folder.Path();
    EXPECT_EQ(made.filename().string().rfind("framestack-run-" + std::to_string(getpid()) + "-", 0),
              0u);
    test::WriteText((made / "frame-0.raw").string(), "cached");
    EXPECT_FALSE(fs::exists(stale));
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::exists(live / "frame-0.raw"));
  EXPECT_TRUE(fs::exists(other / "frame-0.raw"));
}

}  // namespace
}  // namespace framestack
