// Faults during the runs of framestack-cli: an output that cannot be written, a full device,
// Ctrl-C, and frames that vanish or shrink while the run reads them. Whatever happens, the
// user is told, the status says so, and no half-written file is left behind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "cli/PreviewPng.h"
#include "reliability/RunFaults.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;
using test::CliOnTerminal;
using test::FilesUnder;
using test::HasPartFile;
using test::RunCli;
using test::TempDir;
using test::With;

// --- Normalise -----------------------------------------------------------------------------

// An output that cannot be written is found before anything is computed: the run says which
// and writes nothing, for Normalise and a combine alike.
struct UnwritableOutputCase {
  const char* name;
  const char* command;
  // What stands in the way, made under the test folder; returns the folder given with -o.
  fs::path (*arrange)(const fs::path& dir, const char* command);
  // Compared in full after the replacement, so the closing full stop matters: some of the messages
  // have one and others do not.
  const char* message;  // {out}: the folder given with -o
  // Paths relative to the test folder, in the order FilesUnder returns them. Folders are not
  // listed for themselves, just the files in them.
  std::vector<std::string> filesAfter;
};

void PrintTo(const UnwritableOutputCase& c, std::ostream* os) {
  *os << c.name;
}

// The parent of the returned path is a regular file, so creating the folder fails with "Not a
// directory". The command makes no difference here.
fs::path FolderUnderARegularFile(const fs::path& dir, const char*) {
  test::WriteText((dir / "notes.txt").string(), "not a folder");
  return dir / "notes.txt" / "out";
}

fs::path OutputNameTakenByAFolder(const fs::path& dir, const char* command) {
  const fs::path out = dir / "out";
  // For normalise the second output is blocked, not the first: a run that checked each name just
  // before writing it would already have left frame00.tif behind. Any other command gets the
  // median name, so a combine case using this arrangement has to run median.
  const std::string name = std::string(command) == "normalise" ? "frame01.tif" : "MedianResult.tif";
  fs::create_directories(out / name);
  // Makes the blocking folder visible in the list of files and shows that its contents survive.
  test::WriteText((out / name / "keep.txt").string(), "older");
  return out;
}

class UnwritableOutput : public ::testing::TestWithParam<UnwritableOutputCase> {};

TEST_P(UnwritableOutput, IsRefusedBeforeAnythingIsWritten) {
  const UnwritableOutputCase& c = GetParam();
  TempDir dir;
  const auto frames = test::WriteTiffSeries(dir.Path(), 2, 40, 30);
  // The frames are written first and the obstacle second, so filesAfter has to list both.
  const fs::path out = c.arrange(dir.Path(), c.command);
  std::string output;
  EXPECT_EQ(RunCli(With({c.command, "--quiet", "-o", out.string()}, frames), &output), 1) << output;
  std::string expected = c.message;
  // The 5 is the length of {out}. Just the first occurrence is replaced, and each message has to
  // contain one, as replace throws when find returns npos.
  expected.replace(expected.find("{out}"), 5, out.string());
  EXPECT_EQ(output, expected + "\n");
  EXPECT_EQ(FilesUnder(dir.Path()), c.filesAfter);
}

INSTANTIATE_TEST_SUITE_P(
    BothRuns, UnwritableOutput,
    ::testing::Values(
        UnwritableOutputCase{"NormaliseFolderUnderAFile",
                             "normalise",
                             FolderUnderARegularFile,
                             "Slozku {out} nelze vytvorit: Not a directory",
                             {"frame00.tif", "frame01.tif", "notes.txt"}},
        UnwritableOutputCase{"CombineFolderUnderAFile",
                             "average",
                             FolderUnderARegularFile,
                             "Slozku vysledku {out} nelze vytvorit: Not a directory.",
                             {"frame00.tif", "frame01.tif", "notes.txt"}},
        UnwritableOutputCase{"NormaliseNameTakenByAFolder",
                             "normalise",
                             OutputNameTakenByAFolder,
                             "Soubor {out}/frame01.tif nelze zapsat: Is a directory",
                             {"frame00.tif", "frame01.tif", "out/frame01.tif/keep.txt"}},
        UnwritableOutputCase{"CombineNameTakenByAFolder",
                             "median",
                             OutputNameTakenByAFolder,
                             "Soubor {out}/MedianResult.tif nelze zapsat: Is a directory",
                             {"frame00.tif", "frame01.tif", "out/MedianResult.tif/keep.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NormaliseFaults, FullDeviceLeavesTheOlderFileUntouchedAndNoPartialFile) {
  TempDir dir;
  // The frames go into dir itself, outside the small device, so it is the output that runs out of
  // room. Declared after dir, the device is destroyed before it.
  test::SmallTmpfs device(dir.Path() / "small", "1m");
  if (!device.Mounted()) GTEST_SKIP() << device.Reason();
  // 500 x 400 pixels: 1.2 MB a normalised frame, more than the device holds.
  const auto frames = test::WriteTiffSeries(dir.Path(), 2, 500, 400);
  const fs::path out = dir.Path() / "small";
  // Small enough to fit, and named like the first output, so the failure strikes exactly where an
  // older file could be lost.
  test::WriteText((out / "frame00.tif").string(), "an older result");
  std::string output;
  EXPECT_EQ(RunCli(With({"normalise", "--quiet", "-o", out.string()}, frames), &output), 1);
  EXPECT_EQ(output, "Soubor " + (out / "frame00.tif").string() +
                        " nelze zapsat: No space left on device\n");
  // FilesUnder lists hidden files too, so a leftover pending file would show here.
  EXPECT_EQ(FilesUnder(out), std::vector<std::string>{"frame00.tif"});
  const auto older = test::ReadBytes((out / "frame00.tif").string());
  EXPECT_EQ(std::string(older.begin(), older.end()), "an older result");
}

// Ten frames, so that the run is well inside the series when the test acts on it.
struct NormaliseInProgress : ::testing::Test {
  // The order matters: frames and out are initialised from dir.
  TempDir dir;
  std::vector<std::string> frames = test::WriteTiffSeries(dir.Path(), 10, 1200, 900);
  fs::path out = dir.Path() / "out";
  // No --quiet here, unlike the runs above, because the tests wait for the progress output before
  // they act.
  std::vector<std::string> Args() { return With({"normalise", "-o", out.string()}, frames); }
};

TEST_F(NormaliseInProgress, CtrlCEndsTheRunAfterTheFrameInHandWithStatus130) {
  CliOnTerminal cli(Args());
  ASSERT_TRUE(cli.WaitForProgress(1)) << cli.Output();
  // Sent once progress has been seen, so the signal meets a run that is under way and not a
  // program still starting up.
  cli.Signal(SIGINT);
  // 130 is the shell's convention of 128 plus the signal number, SIGINT being 2.
  EXPECT_EQ(cli.Finish(), 130) << cli.Output();
  EXPECT_FALSE(HasPartFile(out));
  const auto written = FilesUnder(out);
  // The frame in hand is finished before the run ends, so at least one output must exist; fewer
  // than ten shows that the rest were given up.
  EXPECT_GE(written.size(), 1u);
  EXPECT_LT(written.size(), frames.size()) << "the run did not stop";
  // What was written is whole: each normalised frame loads again.
  for (const auto& name : written) {
    std::string info;
    EXPECT_EQ(RunCli({"info", (out / name).string()}, &info), 0) << info;
  }
}

// SIGTERM and SIGHUP cancel as Ctrl-C does; the status tells which signal it was.
struct SignalCase {
  const char* name;
  int signal;
  // Again 128 plus the signal: SIGTERM is 15, giving 143, and SIGHUP is 1, giving 129.
  int status;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name;
}

// Shared by the three signal suites below, so a signal added here is tried on normalise, on the
// combine and on the combine of decoded frames.
const auto kSignalCases =
    ::testing::Values(SignalCase{"Terminate", SIGTERM, 143}, SignalCase{"HangUp", SIGHUP, 129});

std::string SignalName(const ::testing::TestParamInfo<SignalCase>& info) {
  return info.param.name;
}

// NormaliseInProgress already derives from Test, so the parameter comes through
// WithParamInterface. TestWithParam would bring in a second Test base.
struct NormaliseSignalled : NormaliseInProgress, ::testing::WithParamInterface<SignalCase> {};

TEST_P(NormaliseSignalled, EndsTheRunAfterTheFrameInHandAndLeavesOnlyWholeFrames) {
  CliOnTerminal cli(Args());
  ASSERT_TRUE(cli.WaitForProgress(1)) << cli.Output();
  cli.Signal(GetParam().signal);
  EXPECT_EQ(cli.Finish(), GetParam().status) << cli.Output();
  // Needed beside the status, because 128 plus the signal is also how shells report a process that
  // the signal killed.
  EXPECT_TRUE(cli.Exited()) << "the signal ended the program instead of cancelling the run";
  EXPECT_FALSE(HasPartFile(out));
  const auto written = FilesUnder(out);
  EXPECT_LT(written.size(), frames.size()) << "the run did not stop";
  // An empty list passes this loop; unlike the Ctrl-C test, this one sets no lower limit on the
  // frames written.
  for (const auto& name : written) {
    std::string info;
    EXPECT_EQ(RunCli({"info", (out / name).string()}, &info), 0) << info;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, NormaliseSignalled, kSignalCases, SignalName);

TEST_F(NormaliseInProgress, FrameDeletedDuringTheRunEndsItWithItsName) {
  CliOnTerminal cli(Args());
  ASSERT_TRUE(cli.WaitForProgress(1)) << cli.Output();
  // The last of ten frames, so at the first sign of progress the run should still have it ahead.
  fs::remove(frames.back());
  EXPECT_EQ(cli.Finish(), 1) << cli.Output();
  EXPECT_NE(cli.Output().find("Soubor " + frames.back() + " nebyl nalezen."), std::string::npos)
      << cli.Output();
  EXPECT_FALSE(HasPartFile(out));
  // Earlier outputs are allowed to remain; what must not exist is an output for the frame that
  // could not be read.
  EXPECT_FALSE(fs::exists(out / "frame09.tif"));
}

TEST_F(NormaliseInProgress, FrameTruncatedDuringTheRunEndsItWithItsName) {
  CliOnTerminal cli(Args());
  ASSERT_TRUE(cli.WaitForProgress(1)) << cli.Output();
  // 5000 bytes cannot hold an image of 1200 x 900, which has 1,080,000 pixels, while the file
  // itself still exists and opens. This takes a different path from the deleted frame and expects
  // a different message.
  fs::resize_file(frames.back(), 5000);
  EXPECT_EQ(cli.Finish(), 1) << cli.Output();
  EXPECT_NE(cli.Output().find("File: frame09.tif  is shorter than its image data."),
            std::string::npos)
      << cli.Output();
  EXPECT_FALSE(HasPartFile(out));
  EXPECT_FALSE(fs::exists(out / "frame09.tif"));
}

// --- The combine runs ------------------------------------------------------------------------

std::string Contents(const fs::path& file) {
  // The string is built from the byte range, so zero bytes do not cut it short.
  const auto bytes = test::ReadBytes(file.string());
  return std::string(bytes.begin(), bytes.end());
}

TEST(CombineFaults, FullDeviceLeavesTheOlderResultUntouchedAndNoPartialFile) {
  TempDir dir;
  test::SmallTmpfs device(dir.Path() / "small", "1m");
  if (!device.Mounted()) GTEST_SKIP() << device.Reason();
  // 500 x 400 pixels: a result of 1.2 MB, more than the device holds.
  const auto frames = test::WriteTiffSeries(dir.Path(), 2, 500, 400);
  const fs::path out = dir.Path() / "small";
  // Takes the very name the combine will write, so the test shows that a failed write does not
  // touch the file it was to replace.
  test::WriteText((out / "AverageResult.tif").string(), "an older result");
  std::string output;
  EXPECT_EQ(RunCli(With({"average", "--quiet", "-o", out.string()}, frames), &output), 1);
  EXPECT_EQ(output, "Soubor " + (out / "AverageResult.tif").string() +
                        " nelze zapsat: No space left on device\n");
  EXPECT_EQ(FilesUnder(out), std::vector<std::string>{"AverageResult.tif"});
  EXPECT_EQ(Contents(out / "AverageResult.tif"), "an older result");
}

// Eight frames combined on one thread: about a second, time enough to act in the middle.
struct CombineInProgress : ::testing::Test {
  TempDir dir;
  std::vector<std::string> frames = test::WriteTiffSeries(dir.Path(), 8, 1200, 900);
  fs::path out = dir.Path() / "results";
  fs::path result = out / "SigmaClippingResult.tif";
  // Runs before each test body and makes the folder too, so these tests say nothing about a folder
  // the run would have to create.
  void SetUp() override {
    fs::create_directories(out);
    test::WriteText(result.string(), "an older result");
  }
  std::vector<std::string> Args() {
    return With({"sigma-clipping", "--jobs", "1", "-o", out.string()}, frames);
  }
  // The list rules out extra and pending files, and the contents rule out a result replaced under
  // the same name; neither check is enough alone.
  void ExpectOnlyTheOlderResult() {
    EXPECT_EQ(FilesUnder(out), std::vector<std::string>{"SigmaClippingResult.tif"});
    EXPECT_EQ(Contents(result), "an older result");
  }
};

TEST_F(CombineInProgress, CtrlCEndsTheRunWithStatus130AndWritesNothing) {
  CliOnTerminal cli(Args());
  ASSERT_TRUE(cli.WaitForProgress(1)) << cli.Output();
  cli.Signal(SIGINT);
  EXPECT_EQ(cli.Finish(), 130) << cli.Output();
  // Normalise may keep the frames it has finished, but an interrupted combine has no whole result
  // to keep, so the folder must look untouched.
  ExpectOnlyTheOlderResult();
}

struct CombineSignalled : CombineInProgress, ::testing::WithParamInterface<SignalCase> {};

TEST_P(CombineSignalled, EndsTheRunAndWritesNothing) {
  CliOnTerminal cli(Args());
  ASSERT_TRUE(cli.WaitForProgress(1)) << cli.Output();
  cli.Signal(GetParam().signal);
  EXPECT_EQ(cli.Finish(), GetParam().status) << cli.Output();
  EXPECT_TRUE(cli.Exited()) << "the signal ended the program instead of cancelling the run";
  ExpectOnlyTheOlderResult();
}

INSTANTIATE_TEST_SUITE_P(Signals, CombineSignalled, kSignalCases, SignalName);

// PNG frames are decoded into a private folder under TMPDIR first; a signal during the run
// takes that folder away too.
struct DecodedCombineSignalled : ::testing::TestWithParam<SignalCase> {
  TempDir dir;
  fs::path tmp = dir.Path() / "tmp";
  fs::path out = dir.Path() / "results";
  std::vector<std::string> frames;
  std::string previousTmp;
  void SetUp() override {
    fs::create_directories(tmp);
    for (int i = 0; i < 8; ++i) {
      // As large as the TIFF frames above, 1200 x 900 with three bytes a pixel, or 3,240,000
      // bytes, so that the run lasts long enough to be signalled.
      std::vector<std::uint8_t> rgb(std::size_t(1200) * 900 * 3);
      for (std::size_t k = 0; k < rgb.size(); ++k)
        rgb[k] = std::uint8_t((k * 31 + std::size_t(i) * 7) % 241);
      frames.push_back(dir.File("frame" + std::to_string(i) + ".png"));
      ASSERT_TRUE(cli::WritePreviewPng(frames.back(), rgb, 1200, 900));
    }
    if (const char* t = std::getenv("TMPDIR")) previousTmp = t;
    // Set once the old value has been copied, and before the test starts the program, which is to
    // pick up the new folder from its environment.
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  // Runs before dir is destroyed. Without it, later tests in this process would go on using a
  // TMPDIR inside a folder that belongs to this test.
  void TearDown() override {
    if (previousTmp.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", previousTmp.c_str(), 1);
    }
  }
};

TEST_P(DecodedCombineSignalled, LeavesNothingInTheTemporaryFolder) {
  CliOnTerminal cli(With({"sigma-clipping", "--jobs", "1", "-o", out.string()}, frames));
  ASSERT_TRUE(cli.WaitForProgress(1)) << cli.Output();
  cli.Signal(GetParam().signal);
  EXPECT_EQ(cli.Finish(), GetParam().status) << cli.Output();
  EXPECT_TRUE(cli.Exited()) << "the signal ended the program instead of cancelling the run";
  // Status and exit alone would not show a decoding folder left behind, so the private TMPDIR has
  // to hold no files at the end.
  EXPECT_TRUE(FilesUnder(tmp).empty());
  // SetUp does not make this folder, so if it exists after the signal, the run created it and left
  // it there.
  EXPECT_FALSE(fs::exists(out)) << "a folder made for a run that wrote nothing";
}

INSTANTIATE_TEST_SUITE_P(Signals, DecodedCombineSignalled, kSignalCases, SignalName);

TEST_F(CombineInProgress, FrameTruncatedDuringTheRunEndsItWithItsName) {
  CliOnTerminal cli(Args());
  ASSERT_TRUE(cli.WaitForProgress(1)) << cli.Output();
  fs::resize_file(frames.back(), 5000);
  EXPECT_EQ(cli.Finish(), 1) << cli.Output();
  // The byte offset is left out of the expected text, since it depends on how far the reading had
  // got when the file was cut.
  EXPECT_NE(cli.Output().find("File frame07.tif ends before byte "), std::string::npos)
      << cli.Output();
  ExpectOnlyTheOlderResult();
}

// The run keeps a bounded pool of frames open; a frame beyond it is opened for each read, so
// that its deletion is noticed. (A frame held open is read to the end as it was.)
TEST_F(CombineInProgress, FrameDeletedDuringTheRunEndsItWithItsName) {
  CliOnTerminal cli(Args(), 16);
  ASSERT_TRUE(cli.WaitForProgress(1)) << cli.Output();
  // The last frame is taken because it has to lie beyond the pool; deleting one that is held open
  // would not disturb the run.
  fs::remove(frames.back());
  EXPECT_EQ(cli.Finish(), 1) << cli.Output();
  EXPECT_NE(cli.Output().find("File frame07.tif cannot be opened: No such file or directory."),
            std::string::npos)
      << cli.Output();
  ExpectOnlyTheOlderResult();
}

}  // namespace
}  // namespace framestack
