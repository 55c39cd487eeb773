#include "core/io/frame/Bayer.h"

#include "core/base/Paths.h"

namespace framestack {

namespace {

char Letter(CfaColour c) { return c == CfaColour::Red ? 'R' : c == CfaColour::Green ? 'G' : 'B'; }

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<BayerCell> ParseBayerPattern(const std::string& text) {
  const std::string name = UpperAscii(Trimmed(text));
  for (const char* known : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
    if (name != known) continue;
    BayerCell cell;
    for (int i = 0; i < 4; ++i) {
      cell.At[std::size_t(i)] = known[i] == 'R'   ? CfaColour::Red
                                : known[i] == 'G' ? CfaColour::Green
                                                  : CfaColour::Blue;
    }
    return cell;
  }
  return std::nullopt;
}

std::string BayerPatternName(const BayerCell& cell) {
  std::string name(4, ' ');
  for (int i = 0; i < 4; ++i) name[std::size_t(i)] = Letter(cell.At[std::size_t(i)]);
  return name;
}

BayerCell ShiftedCell(const BayerCell& cell, std::int64_t dx, std::int64_t dy) {
  BayerCell shifted;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) shifted.At[std::size_t(x + 2 * y)] = cell.Colour(x + dx, y + dy);
  return shifted;
}

std::string LoadedBayerPattern(const std::string& bayerPat, std::int64_t xOffset,
                               std::int64_t yOffset, const std::string& rowOrder,
                               std::int64_t height, bool flipRows) {
  const std::optional<BayerCell> cell = ParseBayerPattern(bayerPat);
  if (!cell || height < 1) return {};
  const BayerCell origin = ShiftedCell(*cell, xOffset & 1, yOffset & 1);
  // Row r of the file in the pattern's own row order.
  const bool bottomUp = UpperAscii(Trimmed(rowOrder)) == "BOTTOM-UP";
  // The file row the loaded image starts with.
  const std::int64_t firstFileRow = flipRows ? height - 1 : 0;
  const std::int64_t patternRow = bottomUp ? height - 1 - firstFileRow : firstFileRow;
  // Rows of the loaded image run against the pattern's row order when exactly one of the two
  // turns them over; the pattern repeats every two rows either way.
  return BayerPatternName(ShiftedCell(origin, 0, patternRow & 1));
}

}  // namespace framestack
