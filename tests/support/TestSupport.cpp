/*
 * Gives the tests scratch folders, a temporary working directory, file and byte helpers, and a way
 * to run the command line program. The two folder classes undo their work in their destructors, so
 * a ScopedCurrentDir inside a TempDir should be declared after it and is then left first.
 */
#include "support/TestSupport.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

namespace framestack::test {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("framestack-test-" + std::to_string(rd()) + std::to_string(attempt));
    // Returns false when the folder already exists, so a name taken by another run is skipped and
    // the destructor removes only a folder created here.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the increment that opens this folder, so an unreadable one can still be entered.
    // Errors go to ec, since an exception leaving the destructor would end the program.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// The old directory is read before the change. The working directory belongs to the whole process,
// so other threads see the change too.
ScopedCurrentDir::ScopedCurrentDir(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open also ends up here, because writing to a failed stream does nothing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint16_t> ReadSamples16(const std::string& path) {
  const std::vector<std::uint8_t> bytes = ReadBytes(path);
  // An odd last byte is dropped. Samples are read low byte first on any host: 34 12 becomes
  // 0x1234.
  std::vector<std::uint16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = std::uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

std::string Fixture(const std::string& relative) {
  return std::string(FRAMESTACK_TEST_DIR) + "/" + relative;
}

void PutU16LE(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v & 0xFF));
  out.push_back(std::uint8_t(v >> 8));
}
// 0x12345678 is appended as 78 56 34 12; PutU32BE gives 12 34 56 78.
void PutU32LE(std::vector<std::uint8_t>& out, std::uint32_t v) {
  PutU16LE(out, std::uint16_t(v & 0xFFFF));
  PutU16LE(out, std::uint16_t(v >> 16));
}
void PutU16BE(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v & 0xFF));
}
void PutU32BE(std::vector<std::uint8_t>& out, std::uint32_t v) {
  PutU16BE(out, std::uint16_t(v >> 16));
  PutU16BE(out, std::uint16_t(v & 0xFFFF));
}

namespace {
// Inside single quotes the shell expands nothing; a quote itself must close, escape and reopen
// them, so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}
}  // namespace

// The command goes to the shell as it is, so callers quote its parts. Reading to the end before
// pclose keeps a talkative child from blocking on a full pipe. The status is the raw wait status,
// not the exit code.
std::string OutputOf(const std::string& command, int& status) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot start " + command);
  std::string text;
  std::array<char, 4096> chunk{};
  std::size_t got;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    text.append(chunk.data(), got);
  status = pclose(pipe);
  return text;
}

int RunCli(const std::vector<std::string>& args, std::string* output) {
  std::string command = ShellQuote(FRAMESTACK_CLI);
  for (const auto& a : args) command += " " + ShellQuote(a);
  int status = 0;
  std::string text = OutputOf(command + " 2>&1 </dev/null", status);
  if (output) *output = text;
  // Death by a signal is reported as shells do it: signal 11 gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace framestack::test
