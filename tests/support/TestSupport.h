// Small helpers shared by the tests: temporary folders, files of given bytes, fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace framestack::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Changes the current folder while it lives.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir);
  ~ScopedCurrentDir();

 private:
  std::filesystem::path previous_;
};

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void WriteText(const std::string& path, const std::string& text);
std::vector<std::uint8_t> ReadBytes(const std::string& path);
// A file of little-endian 16-bit samples (the fixtures' .expected.raw files).
std::vector<std::uint16_t> ReadSamples16(const std::string& path);

// Path of a committed fixture: tests/<relative>.
std::string Fixture(const std::string& relative);

// Little-endian appenders for building binary fixtures in a test.
void PutU16LE(std::vector<std::uint8_t>& out, std::uint16_t v);
void PutU32LE(std::vector<std::uint8_t>& out, std::uint32_t v);
void PutU16BE(std::vector<std::uint8_t>& out, std::uint16_t v);
void PutU32BE(std::vector<std::uint8_t>& out, std::uint32_t v);

// Runs a shell command line; returns what it printed on stdout (redirect in the command for
// stderr) and sets status to pclose's status.
std::string OutputOf(const std::string& command, int& status);

// Runs framestack-cli with args (each quoted for the shell); returns the exit status and
// fills output with what it printed on stdout and stderr together.
int RunCli(const std::vector<std::string>& args, std::string* output = nullptr);

}  // namespace framestack::test
