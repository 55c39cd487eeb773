// Helpers of the fault tests: series of frames on disk, and framestack-cli run on a
// pseudo-terminal so that a test can act at a given point of its progress bar.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace framestack::test {

// n frames of width x height as 16-bit RGB TIFF files frame00.tif, frame01.tif, ... in dir
// (a smooth slope with a little noise, different in every frame). Returns their paths.
std::vector<std::string> WriteTiffSeries(const std::filesystem::path& dir, int n, int width,
                                         int height);

// Every file under dir (recursively), as paths relative to dir, sorted.
std::vector<std::string> FilesUnder(const std::filesystem::path& dir);

// The arguments followed by the frames.
std::vector<std::string> With(std::vector<std::string> args,
                              const std::vector<std::string>& frames);

// Runs Average and Normalise on badFrame beside a sound frame (of the size badFrame claims,
// when its header can be read, so that the run gets as far as its pixels) in dir, and
// expects each to end with status 1, name the file (name) and write nothing.
void ExpectRunsRefuseFrame(const std::filesystem::path& dir, const std::string& badFrame,
                           const std::string& name);

// True when some file under dir is a writer's temporary ("*.part-*").
bool HasPartFile(const std::filesystem::path& dir);

// One resource limit (setrlimit) for a program a test starts.
struct ResourceLimit {
  int Resource;  // RLIMIT_AS, RLIMIT_STACK, ...
  long long Bytes;
};

// Runs framestack-cli with args under limits (soft and hard); returns its exit status (128 +
// signal when one ended it) and fills output with its stdout and stderr together.
int RunCliLimited(const std::vector<std::string>& args, const std::vector<ResourceLimit>& limits,
                  std::string* output = nullptr);

// framestack-cli with args, its stdin, stdout and stderr on a pseudo-terminal.
class CliOnTerminal {
 public:
  // maxOpenFiles > 0 limits the files the program may hold open (RLIMIT_NOFILE);
  // maxFileBytes > 0 the size of a file it writes (RLIMIT_FSIZE), and a write past that
  // kills it there and then (SIGXFSZ).
  explicit CliOnTerminal(const std::vector<std::string>& args, int maxOpenFiles = 0,
                         long long maxFileBytes = 0);
  ~CliOnTerminal();
  CliOnTerminal(const CliOnTerminal&) = delete;
  CliOnTerminal& operator=(const CliOnTerminal&) = delete;

  // Reads the terminal until the progress bar shows at least percent; false when the program
  // ended (or timeout passed) first.
  bool WaitForProgress(int percent, std::chrono::seconds timeout = std::chrono::seconds(60));
  void Signal(int signal);
  // Reads to the end and waits for the program; returns its exit status (128 + signal when a
  // signal ended it).
  int Finish();
  // After Finish: true when the program ended by itself, false when a signal ended it.
  bool Exited() const { return exited_; }
  const std::string& Output() const { return output_; }

 private:
  bool ReadSome(int timeoutMs);
  int LastPercent() const;
  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  bool ended_ = false;
  bool exited_ = false;
};

// A small tmpfs mounted on a fresh folder while it lives. Mounting needs root and a system
// that allows it; Mounted() says whether it worked and Reason() why not.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::filesystem::path& mountPoint, const std::string& size = "1m");
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::filesystem::path point_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace framestack::test
