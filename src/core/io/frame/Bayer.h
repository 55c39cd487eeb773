// Colour filter mosaics: which colour each photosite of a one-shot-colour frame records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace framestack {

enum class CfaColour : std::uint8_t { Red = 0, Green = 1, Blue = 2 };

// A 2 x 2 Bayer cell, colours at (x, y) = (0, 0), (1, 0), (0, 1), (1, 1).
struct BayerCell {
  std::array<CfaColour, 4> At{};
  CfaColour Colour(std::int64_t x, std::int64_t y) const { return At[(x & 1) + 2 * (y & 1)]; }
  friend bool operator==(const BayerCell&, const BayerCell&) = default;
};

// "RGGB", "BGGR", "GRBG" or "GBRG" (any case); nothing for anything else.
std::optional<BayerCell> ParseBayerPattern(const std::string& text);
std::string BayerPatternName(const BayerCell& cell);

// The cell seen from photosite (dx, dy) of the cell's own grid: the pattern of an image whose
// first pixel is that photosite.
BayerCell ShiftedCell(const BayerCell& cell, std::int64_t dx, std::int64_t dy);

// The pattern of a FITS frame as loaded (top row first), from its cards: BAYERPAT names the
// pattern at the first photosite of the frame's top row as ROWORDER defines it ("TOP-DOWN",
// the default, or "BOTTOM-UP"), XBAYROFF/YBAYROFF shift it; flipRows: the loader stores the
// file's last row first. Empty when BAYERPAT is absent or not a Bayer pattern.
std::string LoadedBayerPattern(const std::string& bayerPat, std::int64_t xOffset,
                               std::int64_t yOffset, const std::string& rowOrder,
                               std::int64_t height, bool flipRows);

}  // namespace framestack
