// Per-sample operations shared by the loader's in-place conversion and the strip reader.
#pragma once

#include <cstdint>
#include <cstring>

namespace framestack {

inline std::uint16_t LoadWord(const std::uint8_t* p, bool swap) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return swap ? std::uint16_t((v >> 8) | (v << 8)) : v;
}

inline std::uint32_t LoadLong(const std::uint8_t* p, bool swap) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

// A signed 16-bit sample plus its offset, clamped into 0..65535.
inline std::uint16_t OffsetSigned(std::int16_t value, std::int32_t offset) {
  std::int64_t v = std::int64_t(value) + offset;
  if (v < 0) return 0;
  if (v > 65535) return 65535;
  return std::uint16_t(v);
}

}  // namespace framestack
