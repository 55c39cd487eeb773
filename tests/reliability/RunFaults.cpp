/*
 * Runs the command-line program as a child process under chosen faults and reports what it printed
 * and how it ended. One path collects output through a pipe under resource limits; the other uses
 * a pseudo-terminal, whose gathered output is searched for progress, so a signal can be sent
 * midway before the exit status is collected. Around these stand frame series to feed the program,
 * listings of the files it left and a size-limited tmpfs.
 */
#include "reliability/RunFaults.h"

#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "core/io/frame/MyGlobal.h"
#include "core/write/TIFFWriter.h"
#include "support/TestSupport.h"

namespace framestack::test {

std::vector<std::string> With(std::vector<std::string> args,
                              const std::vector<std::string>& frames) {
  args.insert(args.end(), frames.begin(), frames.end());
  return args;
}

void ExpectRunsRefuseFrame(const std::filesystem::path& dir, const std::string& badFrame,
                           const std::string& name) {
  int width = 64, height = 48;
  {
    ScopedMessageCapture quiet;
    TImgRec probe;
    try {
      // The sound frame takes the bad one's size when that can be read, so that a size mismatch is
      // not what gets refused. An unreadable header, or a size of a million pixels or more, keeps
      // 64 x 48.
      if (DescribeImage(badFrame, probe, false) && probe.Width > 0 && probe.Height > 0 &&
          std::int64_t(probe.Width) * probe.Height < 1000000) {
        width = probe.Width;
        height = probe.Height;
      }
    } catch (const IoError&) {
    }
  }
  const std::string sound = (dir / "sound.tif").string();
  std::vector<Rgb16> pixels(std::size_t(width) * std::size_t(height), Rgb16{4000, 5000, 6000});
  SaveImageToTIFF(pixels.data(), width, height, sound);
  for (const std::string command : {"average", "normalise"}) {
    const std::filesystem::path out = dir / ("out-" + command);
    std::string output;
    EXPECT_EQ(RunCli({command, "--quiet", "-o", out.string(), badFrame, sound}, &output), 1)
        << command << ": " << output;
    EXPECT_NE(output.find(name), std::string::npos) << command << ": " << output;
    EXPECT_TRUE(FilesUnder(out).empty()) << command;
  }
}

std::vector<std::string> WriteTiffSeries(const std::filesystem::path& dir, int n, int width,
                                         int height) {
  std::vector<std::string> paths;
  std::vector<Rgb16> pixels(std::size_t(width) * std::size_t(height));
  std::mt19937 noise(12345);
  for (int f = 0; f < n; ++f) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // The fixed seed repeats the same noise on every run. At x 10, y 5 of frame 2 the value is
        // 3052 plus 0 to 63; large sizes would wrap at 16 bits.
        const auto v = std::uint16_t(3000 + 4 * x + 2 * y + f + int(noise() % 64));
        pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)] = {v, v, v};
      }
    }
    // Two digits keep name order equal to frame order, as in frame07.tif before frame10.tif; this
    // holds for up to 100 frames.
    const std::string name =
        std::string("frame") + char('0' + f / 10) + char('0' + f % 10) + ".tif";
    paths.push_back((dir / name).string());
    SaveImageToTIFF(pixels.data(), width, height, paths.back());
  }
  return paths;
}

std::vector<std::string> FilesUnder(const std::filesystem::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // A missing directory sets ec and yields the end iterator, so it lists as empty, just like a
  // directory without files.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec))
      files.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool HasPartFile(const std::filesystem::path& dir) {
  for (const auto& f : FilesUnder(dir)) {
    if (f.find(".part-") != std::string::npos) return true;
  }
  return false;
}

int RunCliLimited(const std::vector<std::string>& args, const std::vector<ResourceLimit>& limits,
                  std::string* output) {
  std::vector<std::string> argv{FRAMESTACK_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    dup2(pipeEnds[1], 1);
    dup2(pipeEnds[1], 2);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    for (const ResourceLimit& l : limits) {
      // Soft and hard limit are set together, so an unprivileged program cannot raise it again
      // after execv.
      const rlimit limit{rlim_t(l.Bytes), rlim_t(l.Bytes)};
      setrlimit(l.Resource, &limit);
    }
    execv(pointers[0], pointers.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output that fork
    // copied from the parent.
    _exit(127);
  }
  // The parent's write end must go, or the read loop would never see end of file. Reading to the
  // end before waitpid keeps a child with much output from blocking on a full pipe.
  close(pipeEnds[1]);
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(pipeEnds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, std::size_t(got));
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

CliOnTerminal::CliOnTerminal(const std::vector<std::string>& args, int maxOpenFiles,
                             long long maxFileBytes) {
  std::vector<std::string> argv{FRAMESTACK_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (pid_ == 0) {
    if (maxOpenFiles > 0) {
      const rlimit limit{rlim_t(maxOpenFiles), rlim_t(maxOpenFiles)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (maxFileBytes > 0) {
      const rlimit limit{rlim_t(maxFileBytes), rlim_t(maxFileBytes)};
      setrlimit(RLIMIT_FSIZE, &limit);
      // An ignored signal stays ignored across execv; the default action lets an oversized write
      // kill the program unless it sets its own handling.
      std::signal(SIGXFSZ, SIG_DFL);
    }
    execv(pointers[0], pointers.data());
    _exit(127);
  }
}

CliOnTerminal::~CliOnTerminal() {
  // Finish sets pid_ to -1, so a child already reaped is not signalled through a number that may
  // have been reused.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

// True means data came or the wait timed out; false means the terminal has ended or poll failed.
// Callers tell these two apart by ended_.
bool CliOnTerminal::ReadSome(int timeoutMs) {
  if (ended_) return false;
  pollfd p{master_, POLLIN, 0};
  const int ready = poll(&p, 1, timeoutMs);
  if (ready <= 0) return ready == 0;  // nothing yet
  char chunk[4096];
  const ssize_t got = read(master_, chunk, sizeof chunk);
  if (got <= 0) {  // EIO once the program has closed the terminal
    ended_ = true;
    return false;
  }
  output_.append(chunk, std::size_t(got));
  return true;
}

int CliOnTerminal::LastPercent() const {
  const auto percent = output_.rfind('%');
  if (percent == std::string::npos) return -1;
  auto start = percent;
  // Steps back over digits and padding: " 42%" gives 42, while a percent sign with no number
  // before it makes stoi throw and gives -1.
  while (start > 0 && (output_[start - 1] == ' ' ||
                       std::isdigit(static_cast<unsigned char>(output_[start - 1])))) {
    --start;
  }
  try {
    return std::stoi(output_.substr(start, percent - start));
  } catch (const std::exception&) {
    return -1;
  }
}

bool CliOnTerminal::WaitForProgress(int percent, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (LastPercent() >= percent) return true;
    if (!ReadSome(100) && ended_) return LastPercent() >= percent;
  }
  return false;
}

// Call before Finish: afterwards pid_ is -1, which kill takes as every process it may signal.
void CliOnTerminal::Signal(int signal) {
  kill(pid_, signal);
}

int CliOnTerminal::Finish() {
  // Keeps draining the terminal, since a program blocked on a full one could not exit.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ended_ && std::chrono::steady_clock::now() < end) ReadSome(100);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  exited_ = WIFEXITED(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

SmallTmpfs::SmallTmpfs(const std::filesystem::path& mountPoint, const std::string& size)
    : point_(mountPoint) {
  std::filesystem::create_directories(point_);
  if (geteuid() != 0) {
    reason_ = "mounting a tmpfs needs root";
    return;
  }
  const std::string options = "size=" + size;
  if (mount("tmpfs", point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    reason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  // Detaching works even while files on the mount are still open.
  if (mounted_) umount2(point_.c_str(), MNT_DETACH);
}

}  // namespace framestack::test
