// What every fuzz target needs: a way to report a finding, a private folder, files of bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// CFITSIO leaks buffers when a GZIP or HCOMPRESS tile fails to decode: the library's leaks, not
// a finding of this program. (Each target includes this header from its one source file.)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:imcomp_decompress_tile\nleak:libcfitsio.so\n";
}

namespace fuzz {

[[noreturn]] inline void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

inline void WriteFile(const std::filesystem::path& path, const std::uint8_t* data,
                      std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  if (!out) Finding("cannot write " + path.string());
}

// A fresh folder under TMPDIR (or /tmp), removed with its contents when the object ends.
struct TempFolder {
  std::filesystem::path dir;
  TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/framestack-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) Finding("cannot make a temporary folder");
    dir = name.data();
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

}  // namespace fuzz
