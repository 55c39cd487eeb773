// Checks of a FITS file's header cards, as the program's own parser reads them, before the
// library parses them; and the bounds of a gzip'd file's inflated size.
#pragma once

#include <cstdint>
#include <string>

namespace framestack {

// Sound, or the keyword of the damaged card (empty for one of the image's structure cards).
struct CardVerdict {
  bool sound = true;
  std::string keyword;
};

// Every header of the file (a gzip'd one judged as it inflates, at most inflatedLimit bytes):
// the structure cards plain integers, the numbers numbers, the strings closed, no tile size
// or RICE block size of zero.
CardVerdict StructureCardsArePlain(const std::string& path, bool gzipped,
                                   std::int64_t inflatedLimit);

// The bytes of a file; 0 when it cannot be read.
std::int64_t FileBytes(const std::string& path);
// A gzip'd file's declared inflated size as the library takes it; -1 for no gzip stream.
std::int64_t DeclaredInflatedBytes(const std::string& path);
// What a gzip'd file may inflate to: deflate's ratio, no more than 512 times the file past
// 256 MiB, no more than a quarter of the memory the process may use.
std::int64_t InflatedLimit(const std::string& path);

}  // namespace framestack
