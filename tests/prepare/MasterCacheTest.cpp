// Masters kept between runs: made once, used again while their frames and what they are
// calibrated by stay the same, made again when anything the key covers changes or when the
// kept entry no longer matches what it says.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/run/CalibrateRun.h"
#include "core/run/MasterCache.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr int W = 12, H = 10;

void WriteFrame(const std::string& path, float level) {
  fitsfile* f = nullptr;
  int status = 0;
  fs::remove(path);
  fits_create_file(&f, path.c_str(), &status);
  long axes[2] = {W, H};
  fits_create_img(f, FLOAT_IMG, 2, axes, &status);
  std::vector<float> values(std::size_t(W) * H);
  for (int i = 0; i < W * H; ++i) values[std::size_t(i)] = level + float(i % 7);
  fits_write_img(f, TFLOAT, 1, long(values.size()), values.data(), &status);
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0) << path;
}

std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A master's bytes but for its DATE card (the second it was written).
std::string MasterBytes(const fs::path& file) {
  std::string bytes = Bytes(file);
  for (std::size_t at = 0; at + 80 <= bytes.size() && at < 2880 * 4; at += 80)
    if (bytes.compare(at, 9, "DATE    =") == 0) bytes.replace(at, 80, 80, ' ');
  return bytes;
}

// Counts the runs that actually combined frames.
struct Counting : RunObserver {
  int Built = 0;
  void RunStarted(std::int32_t, std::int32_t) override { ++Built; }
};

void Touch(const std::string& file) {
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
}

class MasterCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      darks_.push_back(dir_.File("dark" + std::to_string(i) + ".fits"));
      WriteFrame(darks_.back(), 100.0f + float(i));
    }
    for (int i = 0; i < 3; ++i) {
      biases_.push_back(dir_.File("bias" + std::to_string(i) + ".fits"));
      WriteFrame(biases_.back(), 10.0f + float(i));
    }
  }

  // The dark master of frames, as the cache gives it.
  MasterNote Dark(const std::vector<std::string>& frames, const fs::path& bias = {}) {
    MasterRunOptions options;
    options.Kind = MasterKind::Dark;
    options.Bias = bias;
    MasterNote note;
    EXPECT_EQ(CachedMasterRun(frames, options, cache_, note, counting_), RunOutcome::Done);
    return note;
  }

  TempDir dir_;
  fs::path cache_ = dir_.Path() / "cache" / "masters";
  std::vector<std::string> darks_, biases_;
  Counting counting_;
  ScopedMessageCapture quiet_;
};

// What may change between two runs, and whether the second uses the kept master.
TEST_F(MasterCacheTest, KeptMasterIsUsedOnlyWhileItsFramesStayTheSame) {
  const struct Case {
    const char* name;
    std::function<std::vector<std::string>(std::vector<std::string>)> change;
    bool reused;
  } cases[] = {
      {"the same frames", [](std::vector<std::string> f) { return f; }, true},
      {"the same frames in another order",
       [](std::vector<std::string> f) {
         std::reverse(f.begin(), f.end());
         return f;
       },
       true},
      {"a frame touched",
       [](std::vector<std::string> f) {
         Touch(f[2]);
         return f;
       },
       false},
      {"a frame left out",
       [](std::vector<std::string> f) {
         f.pop_back();
         return f;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    const MasterNote first = Dark(darks_);
    EXPECT_EQ(first.Source, MasterSource::Built);
    EXPECT_EQ(first.Frames, darks_.size());
    ASSERT_TRUE(fs::exists(first.Path));
    const std::string made = Bytes(first.Path);
    const auto madeAt = fs::last_write_time(first.Path);
    counting_.Built = 0;
    const std::vector<std::string> frames = c.change(darks_);
    const MasterNote second = Dark(frames);
    EXPECT_EQ(second.Source, c.reused ? MasterSource::Reused : MasterSource::Built);
    EXPECT_EQ(counting_.Built, c.reused ? 0 : 1);
    ASSERT_TRUE(fs::exists(second.Path));
    if (c.reused) {
      EXPECT_EQ(second.Path, first.Path);
      EXPECT_EQ(fs::last_write_time(second.Path), madeAt);
      EXPECT_EQ(Bytes(second.Path), made);
    }
    // Made again from the same frames' names, it replaces the kept one in its place.
    if (!c.reused && frames.size() == darks_.size()) {
      EXPECT_EQ(second.Path, first.Path);
    }
    // Set up again for the next case.
    for (std::size_t i = 0; i < darks_.size(); ++i) WriteFrame(darks_[i], 100.0f + float(i));
  }
}

// A master made again is made as the master run makes it from the frames in name order.
TEST_F(MasterCacheTest, MadeMasterIsTheMasterRunsOwn) {
  std::vector<std::string> shuffled = {darks_[2], darks_[0], darks_[3], darks_[1]};
  const MasterNote note = Dark(shuffled);
  MasterRunOptions options;
  options.Kind = MasterKind::Dark;
  options.Output = dir_.File("plain.fits");
  RunObserver none;
  ASSERT_EQ(MasterRun(darks_, options, none), RunOutcome::Done);
  // The same samples; HISTORY names the same frames in the same order.
  EXPECT_EQ(MasterBytes(note.Path), MasterBytes(options.Output));
}

// A kept entry that no longer says what is there is not used: the master changed, the key
// edited, the master gone.
TEST_F(MasterCacheTest, StaleEntryIsNotUsed) {
  const struct Case {
    const char* name;
    std::function<void(const fs::path& master)> spoil;
  } cases[] = {
      {"the master touched", [](const fs::path& m) { Touch(m.string()); }},
      {"the master replaced by another file",
       [](const fs::path& m) {
         const auto time = fs::last_write_time(m);
         std::ofstream(m, std::ios::trunc) << "not a master";
         fs::last_write_time(m, time);
       }},
      {"the key speaking of another size of a frame",
       [](const fs::path& m) {
         fs::path key = m;
         key.replace_extension(".key");
         std::string text = Bytes(key);
         const std::size_t tab = text.find('\t', text.find("dark0.fits"));
         ASSERT_NE(tab, std::string::npos);
         text.insert(tab + 1, "1");
         std::ofstream(key, std::ios::binary | std::ios::trunc) << text;
       }},
      {"the key gone", [](const fs::path& m) {
         fs::path key = m;
         fs::remove(key.replace_extension(".key"));
       }},
      {"the master gone", [](const fs::path& m) { fs::remove(m); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    const MasterNote first = Dark(darks_);
    ASSERT_EQ(first.Source, MasterSource::Built);
    const std::string made = MasterBytes(first.Path);
    c.spoil(first.Path);
    counting_.Built = 0;
    const MasterNote second = Dark(darks_);
    EXPECT_EQ(second.Source, MasterSource::Built);
    EXPECT_EQ(counting_.Built, 1);
    EXPECT_EQ(MasterBytes(second.Path), made);
    // And the entry made again is good for the next run.
    EXPECT_EQ(Dark(darks_).Source, MasterSource::Reused);
  }
}

// A dark made with a bias is made again when its bias is; the bias itself is kept.
TEST_F(MasterCacheTest, MasterTakenAwayIsPartOfTheKey) {
  CalibrateRunOptions options;
  options.BiasFrames = biases_;
  options.DarkFrames = darks_;
  options.MasterCache = cache_;
  std::vector<std::string> lights = {dir_.File("light.fits")};
  WriteFrame(lights[0], 500.0f);
  const auto run = [&](std::vector<MasterNote>& notes) {
    notes.clear();
    options.Masters = &notes;
    std::vector<std::string> frames = lights;
    TempDir runFolder;
    EXPECT_EQ(CalibrateForCombine(frames, options, {}, runFolder.Path(), counting_), RunOutcome::Done);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].Kind, MasterKind::Bias);
    EXPECT_EQ(notes[1].Kind, MasterKind::Dark);
  };
  std::vector<MasterNote> notes;
  run(notes);
  EXPECT_EQ(notes[0].Source, MasterSource::Built);
  EXPECT_EQ(notes[1].Source, MasterSource::Built);
  run(notes);
  EXPECT_EQ(notes[0].Source, MasterSource::Reused);
  EXPECT_EQ(notes[1].Source, MasterSource::Reused);
  Touch(biases_[0]);
  run(notes);
  EXPECT_EQ(notes[0].Source, MasterSource::Built);
  EXPECT_EQ(notes[1].Source, MasterSource::Built);
  Touch(darks_[0]);
  run(notes);
  EXPECT_EQ(notes[0].Source, MasterSource::Reused);
  EXPECT_EQ(notes[1].Source, MasterSource::Built);
  // A master given as a file is named as given.
  options.BiasFrames.clear();
  options.Bias = notes[0].Path;
  run(notes);
  EXPECT_EQ(notes[0].Source, MasterSource::Given);
  EXPECT_EQ(notes[0].Path, options.Bias);
  EXPECT_EQ(notes[1].Source, MasterSource::Reused);
  EXPECT_TRUE(MasterNoteText(notes[0]).empty());
  EXPECT_FALSE(MasterNoteText(notes[1]).empty());
}

// A series the master run refuses leaves no entry behind (nor a half-written master).
TEST_F(MasterCacheTest, RefusedMasterLeavesNoEntry) {
  ASSERT_EQ(Dark(darks_).Source, MasterSource::Built);
  {
    fitsfile* f = nullptr;
    int status = 0;
    fs::remove(darks_[3]);
    fits_create_file(&f, darks_[3].c_str(), &status);
    long axes[2] = {W + 2, H};
    fits_create_img(f, FLOAT_IMG, 2, axes, &status);
    std::vector<float> values(std::size_t(W + 2) * H, 1.0f);
    fits_write_img(f, TFLOAT, 1, long(values.size()), values.data(), &status);
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
  }
  MasterRunOptions options;
  options.Kind = MasterKind::Dark;
  MasterNote note;
  EXPECT_EQ(CachedMasterRun(darks_, options, cache_, note, counting_), RunOutcome::Refused);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(cache_)) {
    EXPECT_NE(entry.path().extension(), ".key") << entry.path();
    EXPECT_EQ(entry.path().string().find(".part-"), std::string::npos) << entry.path();
    ++files;
  }
  EXPECT_LE(files, 1u);
}

// Where the cache folder cannot be made, the master is made where the run asks, for the run
// only, and the run goes on.
TEST_F(MasterCacheTest, UnwritableCacheMakesTheMasterForTheRunOnly) {
  std::ofstream(dir_.File("in-the-way")) << "a file where the cache folder would go";
  const fs::path blocked = dir_.Path() / "in-the-way" / "masters";
  MasterRunOptions options;
  options.Kind = MasterKind::Dark;
  options.Output = dir_.File("run-dark.fits");
  MasterNote note;
  ASSERT_EQ(CachedMasterRun(darks_, options, blocked, note, counting_), RunOutcome::Done);
  EXPECT_EQ(note.Source, MasterSource::BuiltNotKept);
  EXPECT_EQ(note.Path, options.Output);
  EXPECT_TRUE(fs::exists(options.Output));
  EXPECT_NE(MasterNoteText(note), MasterNoteText({MasterKind::Dark, MasterSource::Built, {}, 4}));

  CalibrateRunOptions calibration;
  calibration.DarkFrames = darks_;
  calibration.MasterCache = blocked;
  std::vector<MasterNote> notes;
  calibration.Masters = &notes;
  std::vector<std::string> frames = {darks_[0]};
  TempDir runFolder;
  EXPECT_EQ(CalibrateForCombine(frames, calibration, {}, runFolder.Path(), counting_), RunOutcome::Done);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Source, MasterSource::BuiltNotKept);
  EXPECT_EQ(notes[0].Path.parent_path(), runFolder.Path());
}

// The cache keeps the masters used last; older ones go.
TEST_F(MasterCacheTest, KeepsTheMastersUsedLast) {
  std::vector<fs::path> made;
  const auto start = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (std::size_t i = 0; i < MostCachedMasters + 2; ++i) {
    const std::vector<std::string> pair = {dir_.File("p" + std::to_string(i) + "a.fits"),
                                           dir_.File("p" + std::to_string(i) + "b.fits")};
    WriteFrame(pair[0], 1.0f);
    WriteFrame(pair[1], 2.0f);
    made.push_back(Dark(pair).Path);
    // Each used later than the one before, whatever the clock's grain.
    fs::path key = made.back();
    key.replace_extension(".key");
    fs::last_write_time(key, start + std::chrono::seconds(i));
  }
  std::size_t keys = 0;
  for (const auto& entry : fs::directory_iterator(cache_))
    if (entry.path().extension() == ".key") ++keys;
  EXPECT_EQ(keys, MostCachedMasters);
  EXPECT_FALSE(fs::exists(made[0]));
  EXPECT_FALSE(fs::exists(made[1]));
  EXPECT_TRUE(fs::exists(made.back()));
}

}  // namespace
}  // namespace framestack
