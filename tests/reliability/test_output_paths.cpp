// Outputs that must not be written are refused before anything is computed, and a run that
// is refused or fails leaves every file and folder as it found them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cli/PreviewPng.h"
#include "core/base/Messages.h"
#include "core/run/StackingRun.h"
#include "core/normalise/Normalise.h"
#include "core/run/NormaliseRun.h"
#include "reliability/RunFaults.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;
using test::RunCli;
using test::TempDir;

// Everything under a folder: each entry's kind and contents (a link's target), so that a
// test can tell that nothing at all was changed.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // A map keeps its entries sorted by relative path, so two snapshots compare equal whatever order
  // the directory iterator happens to return.
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    // The link test comes first because is_directory follows links: a link to a folder would
    // otherwise be recorded as a plain folder and a change of its target would go unseen.
    if (e.is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      entries[name] = "folder";
    } else {
      // The whole contents are kept, so an overwrite of the same length still shows. Times and
      // permissions are not recorded.
      const auto bytes = test::ReadBytes(e.path().string());
      entries[name] = "file " + std::string(bytes.begin(), bytes.end());
    }
  }
  return entries;
}

// Two frames and an older result in out/.
struct Scene {
  // Members are initialised in this order, and both frames and out are built from dir, so dir must
  // stay first.
  TempDir dir;
  std::vector<std::string> frames = test::WriteTiffSeries(dir.Path(), 2, 40, 30);
  fs::path out = dir.Path() / "out";
  Scene() {
    fs::create_directories(out);
    // Plain text is enough here, since the tests compare bytes and expect the run to be refused
    // before it replaces this file.
    test::WriteText((out / "AverageResult.tif").string(), "an older result");
  }
  // The extra options go in front of the frames, for example: average --quiet -o OUT --preview
  // view.png frame00.tif frame01.tif. With no extra the list is simply the command, its folder and
  // the frames.
  std::vector<std::string> Average(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"average", "--quiet", "-o", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), frames.begin(), frames.end());
    return args;
  }
  std::vector<std::string> Normalise() const {
    std::vector<std::string> args{"normalise", "--quiet", "-o", out.string()};
    args.insert(args.end(), frames.begin(), frames.end());
    return args;
  }
};

struct OutputCase {
  // Doubles as the test's name suffix, so it must be unique within the suite and made of letters
  // and digits.
  const char* name;
  // Arranges the scene; returns the arguments and the one message expected.
  std::pair<std::vector<std::string>, std::string> (*arrange)(const Scene&);
  // Has a default, so a case that does not depend on permission bits can leave it out of its
  // braces.
  bool permissionBits = false;  // meaningless for root, who writes anywhere
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const OutputCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedOutput : public ::testing::TestWithParam<OutputCase> {};

// Runs one arranged scene through the program and checks three things: status 1, exactly the
// expected line of output, and a test folder identical to the one before the run.
TEST_P(RefusedOutput, NothingIsWrittenOrMade) {
  const OutputCase& c = GetParam();
  if (c.permissionBits && ::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  Scene scene;
  // The arrangement itself adds links and removes files, so it has to come before the snapshot;
  // taken the other way round, the comparison would blame the run for the test's own changes.
  const auto [args, message] = c.arrange(scene);
  const auto before = Snapshot(scene.dir.Path());
  std::string output;
  EXPECT_EQ(RunCli(args, &output), 1) << output;
  // Equality, not a search: a second message or a stray progress line fails the test as well.
  EXPECT_EQ(output, message + "\n");
  EXPECT_EQ(Snapshot(scene.dir.Path()), before);
  // Gives back the write permission that the read-only case took away, since files in a folder
  // without it cannot be deleted by an ordinary user. The checks above are EXPECTs, so this line
  // is reached even when they fail. For the other cases it changes nothing that matters.
  fs::permissions(scene.out, fs::perms::owner_all, fs::perm_options::add);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOutput,
    ::testing::Values(
        OutputCase{"PreviewIsAnInput",
                   [](const Scene& s) {
                     return std::pair{s.Average({"--preview", s.frames[0]}),
                                      "Nahled by prepsal vstupni soubor " + s.frames[0] + "."};
                   }},
        OutputCase{"PreviewIsASymbolicLinkToAnInput",
                   [](const Scene& s) {
                     const std::string view = s.dir.File("view.png");
                     // The message must name the frame the link leads to, not view.png, so the
                     // link has to be resolved before it is compared with the inputs.
                     fs::create_symlink(s.frames[1], view);
                     return std::pair{s.Average({"--preview", view}),
                                      "Nahled by prepsal vstupni soubor " + s.frames[1] + "."};
                   }},
        OutputCase{"PreviewIsAHardLinkToAnInput",
                   [](const Scene& s) {
                     const std::string view = s.dir.File("view.png");
                     // A hard link has no target to resolve: the two paths differ and neither is a
                     // link, so comparing path text cannot reveal the clash. Both names share one
                     // device and inode number.
                     fs::create_hard_link(s.frames[1], view);
                     return std::pair{s.Average({"--preview", view}),
                                      "Nahled by prepsal vstupni soubor " + s.frames[1] + "."};
                   }},
        OutputCase{"PreviewIsTheResult",
                   [](const Scene& s) {
                     // Scene has already put an older file at this path, so the preview collides
                     // with a name that exists as well as with the result to come.
                     const std::string result = (s.out / "AverageResult.tif").string();
                     return std::pair{s.Average({"--preview", result}),
                                      "Nahled by prepsal vysledek " + result + "."};
                   }},
        OutputCase{"PreviewIsADevice",
                   [](const Scene& s) {
                     // The message is wrapped in std::string because the pair's type is deduced
                     // from its arguments. A bare literal would give a pair holding a const char*,
                     // and the lambda would no longer convert to the type of arrange.
                     return std::pair{
                         s.Average({"--preview", "/dev/null"}),
                         std::string("Nahled /dev/null nelze zapsat: neni to obycejny soubor.")};
                   }},
        OutputCase{"PreviewInAMissingFolder",
                   [](const Scene& s) {
                     // The folder is deliberately not made. The snapshot then also proves that the
                     // run does not create it for the preview.
                     const std::string view = s.dir.File("missing/view.png");
                     return std::pair{
                         s.Average({"--preview", view}),
                         "Nahled " + view + " nelze zapsat: No such file or directory."};
                   }},
        OutputCase{"ResultIsASymbolicLinkToAnInput",
                   [](const Scene& s) {
                     // Scene's older result must go first, because create_symlink fails when the
                     // name is taken.
                     fs::remove(s.out / "AverageResult.tif");
                     fs::create_symlink(s.frames[0], s.out / "AverageResult.tif");
                     return std::pair{s.Average(),
                                      "Vysledek by prepsal vstupni soubor " + s.frames[0] + "."};
                   }},
        OutputCase{"ResultIsALinkToADevice",
                   [](const Scene& s) {
                     const fs::path result = s.out / "AverageResult.tif";
                     fs::remove(result);
                     fs::create_symlink("/dev/null", result);
                     return std::pair{s.Average(), "Soubor " + result.string() +
                                                       " nelze zapsat: neni to obycejny soubor"};
                   }},
        OutputCase{"NormalisedFrameIsAHardLinkToAnInput",
                   [](const Scene& s) {
                     // The link crosses the series: frame01.tif is the output name of the second
                     // frame, yet it is the same file as the first input. Comparing each output
                     // with its own source alone would miss this.
                     fs::create_hard_link(s.frames[0], s.out / "frame01.tif");
                     return std::pair{s.Normalise(),
                                      "Vysledek by prepsal vstupni soubor " + s.frames[0] + "."};
                   }},
        OutputCase{"ResultsFolderIsReadOnly",
                   [](const Scene& s) {
                     // Without write permission on the folder no new name can be made in it,
                     // although the older result inside keeps its own permissions.
                     fs::permissions(s.out, fs::perms::owner_write, fs::perm_options::remove);
                     return std::pair{s.Average(), "Slozku vysledku " + s.out.string() +
                                                       " nelze zapsat: Permission denied."};
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// The snapshot covers just the test folder, so the device outside it needs a check of its own. A
// writer that renames a finished file over its target could, as root, turn /dev/null into a
// regular file.
TEST(RefusedOutput, DeviceIsStillADevice) {
  Scene scene;
  std::string output;
  EXPECT_EQ(RunCli(scene.Average({"--preview", "/dev/null"}), &output), 1) << output;
  struct stat st {};
  // An ASSERT, because st_mode says nothing if stat failed.
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// PNG frames of 64 x 48; the last one's pixel data damaged past its header.
std::vector<std::string> PngSeriesWithDamagedLast(const fs::path& dir, int n) {
  std::vector<std::string> frames;
  for (int i = 0; i < n; ++i) {
    std::vector<std::uint8_t> rgb(64 * 48 * 3);
    // Gives each frame a varied pattern with values from 0 to 250. For frame 0 the bytes run 0, 7,
    // 14 up to 245 at k = 35, then 252 % 251 = 1; later frames start 13 higher.
    for (std::size_t k = 0; k < rgb.size(); ++k) rgb[k] = std::uint8_t((k * 7 + i * 13) % 251);
    frames.push_back((dir / ("frame" + std::to_string(i) + ".png")).string());
    EXPECT_TRUE(cli::WritePreviewPng(frames.back(), rgb, 64, 48));
  }
  auto bytes = test::ReadBytes(frames.back());
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t idat = text.find("IDAT");
  // EXPECT rather than ASSERT, which returns without a value and so cannot be used in a function
  // that returns the frames.
  EXPECT_NE(idat, std::string::npos);
  // Counted from the chunk's name, the damage starts 20 bytes on, which is 16 bytes into the data,
  // and covers up to 40 bytes. The header and the chunk's length stay intact, so the file still
  // looks like a good PNG until it is decoded. XOR with a nonzero value changes each byte it
  // touches.
  for (std::size_t k = idat + 20; k < idat + 60 && k < bytes.size(); ++k) bytes[k] ^= 0x5A;
  test::WriteBytes(frames.back(), bytes);
  return frames;
}

struct DamagedCase {
  const char* name;
  const char* command;
  const char* folder;  // relative to the test folder; "out" holds older outputs
};

void PrintTo(const DamagedCase& c, std::ostream* os) {
  *os << c.name;
}

class DamagedLastFrame : public ::testing::TestWithParam<DamagedCase> {};

// The damage shows only when the pixels are decoded; nothing may be written before that.
TEST_P(DamagedLastFrame, WritesNothingAndLeavesNoNewFolder) {
  const DamagedCase& c = GetParam();
  TempDir dir;
  const auto frames = PngSeriesWithDamagedLast(dir.Path(), 3);
  // Made in each case, also when the run is pointed at new/folder. The first two frames are whole,
  // so a normalise that wrote as it went would replace frame0.png.tif before it met the damage.
  fs::create_directories(dir.Path() / "out");
  for (const char* name : {"frame0.png.tif", "frame1.png.tif", "AverageResult.tif"})
    test::WriteText((dir.Path() / "out" / name).string(), "older");
  const auto before = Snapshot(dir.Path());
  std::vector<std::string> args{c.command, "--quiet", "-o", (dir.Path() / c.folder).string()};
  args.insert(args.end(), frames.begin(), frames.end());
  std::string output;
  EXPECT_EQ(RunCli(args, &output), 1) << output;
  EXPECT_NE(output.find("frame2.png"), std::string::npos) << output;
  // Catches a new folder as well as a changed file, since Snapshot records folders, even empty
  // ones.
  EXPECT_EQ(Snapshot(dir.Path()), before) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DamagedLastFrame,
    ::testing::Values(DamagedCase{"NormaliseOverOlderFiles", "normalise", "out"},
                      DamagedCase{"NormaliseIntoANewFolder", "normalise", "new/folder"},
                      DamagedCase{"CombineIntoANewFolder", "average", "new/folder"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder that takes no new file is found before the run computes anything: the desktop
// program hears of it before its first strip. /sys refuses new files even to root.
struct WatchingObserver : RunObserver {
  // Counts the calls to RunStarted; the test expects none.
  int starts = 0;
  std::vector<int> progress;
  void RunStarted(std::int32_t, std::int32_t) override { ++starts; }
  void Progress(int percent) override { progress.push_back(percent); }
};

TEST(UnwritableFolder, IsRefusedBeforeTheRunStarts) {
  if (!fs::is_directory("/sys")) GTEST_SKIP() << "no /sys";
  TempDir dir;
  const auto frames = test::WriteTiffSeries(dir.Path(), 2, 40, 30);
  for (const bool combine : {true, false}) {
    // Capture and observer are made anew for each of the two runs, so the counts below belong to
    // one run alone.
    ScopedMessageCapture messages;
    WatchingObserver observer;
    const RunOutcome outcome = combine ? StackingRun(frames, AverageOperation(), "/sys", observer)
                                       : NormaliseRun(frames, "/sys", observer);
    EXPECT_EQ(outcome, RunOutcome::Failed) << combine;
    ASSERT_EQ(messages.Messages().size(), 1u) << combine;
    const std::string start =
        combine ? "Slozku vysledku /sys nelze zapsat: " : "Slozku /sys nelze zapsat: ";
    // rfind with position 0 tests for a prefix. The reason after the colon is left open and shown
    // if the check fails.
    EXPECT_EQ(messages.Messages()[0].rfind(start, 0), 0u) << messages.Messages()[0];
    EXPECT_EQ(observer.starts, 0);
    // One progress report is tolerated before the refusal; a second would mean that the run had
    // gone on.
    EXPECT_LE(observer.progress.size(), 1u);
  }
}

}  // namespace
}  // namespace framestack
