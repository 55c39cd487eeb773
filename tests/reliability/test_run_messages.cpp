// What a run says when its surroundings fail it: the temporary folder named by the variable
// that gave it, not the library's "temp_directory_path" text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/PreviewPng.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;
using test::RunCli;
using test::TempDir;

// Sets an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, previous_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string previous_;
  bool had_ = false;
};

TEST(RunMessages, AnUnusableTemporaryFolderIsNamedByItsVariable) {
  TempDir dir;
  // PNG frames are decoded into the run's temporary folder first.
  std::vector<std::string> frames;
  for (int i = 0; i < 2; ++i) {
    std::vector<std::uint8_t> rgb(std::size_t(40) * 30 * 3, std::uint8_t(40 + i));
    frames.push_back(dir.File("f" + std::to_string(i) + ".png"));
    ASSERT_TRUE(cli::WritePreviewPng(frames.back(), rgb, 40, 30));
  }
  test::WriteText(dir.File("a-file"), "not a folder");
  struct Case {
    const char* name;
    std::string tmpdir;
    std::string message;
  } cases[] = {
      {"missing", dir.File("nowhere"),
       "The temporary folder TMPDIR=" + dir.File("nowhere") +
           " cannot be used: No such file or directory."},
      {"a file", dir.File("a-file"),
       "The temporary folder TMPDIR=" + dir.File("a-file") + " is not a folder."},
      {"empty", "", "The temporary folder cannot be used: TMPDIR is set but empty."},
  };
  for (const Case& c : cases) {
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    const fs::path out = dir.Path() / "results";
    std::string output;
    EXPECT_EQ(RunCli({"average", "--quiet", "-o", out.string(), frames[0], frames[1]}, &output), 1)
        << c.name << ": " << output;
    EXPECT_EQ(output, c.message + "\n") << c.name;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
}

}  // namespace
}  // namespace framestack
