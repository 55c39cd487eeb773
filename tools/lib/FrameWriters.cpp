/*
 * Builds each FITS or BIF frame whole in memory, then writes it to disk in one go. The FITS path
 * assembles fixed-width text cards, pads them to a block boundary and appends the samples plane by
 * plane. The BIF path writes a few text lines and puts the samples after them or in a second file.
 * Both send samples through the same byte-order helper, and both report a failed write as IoError.
 */
#include "lib/FrameWriters.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/base/Messages.h"

namespace framestack::tools {

namespace {

constexpr std::size_t kBlock = 2880;

// An empty value leaves out the "= ", which gives the bare END card. The last resize also cuts, so
// a value must fit in the 70 columns after the keyword and "= ".
std::string Card(const std::string& keyword, const std::string& value) {
  std::string card = keyword;
  card.resize(8, ' ');
  if (!value.empty()) card += "= " + value;
  card.resize(80, ' ');
  return card;
}

// Numbers and logicals end in column 30, as fixed-format readers expect.
std::string Number(long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%20lld", value);
  return text;
}

// Quotes inside the value are doubled, and short text is padded inside the quotes: SDO becomes
// 'SDO     '.
std::string Text(const std::string& value) {
  std::string quoted;
  for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  if (quoted.size() < 8) quoted.resize(8, ' ');
  return "'" + quoted + "'";
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Closing flushes the buffer, so a write error that shows up only then is still caught by the
  // test below.
  out.close();
  if (!out) throw IoError("File " + path + " cannot be written.");
}

void PutWord(std::vector<std::uint8_t>& out, std::uint16_t value, bool bigEndian) {
  const auto high = std::uint8_t(value >> 8);
  const auto low = std::uint8_t(value & 0xFF);
  out.push_back(bigEndian ? high : low);
  out.push_back(bigEndian ? low : high);
}

}  // namespace

void WriteFITS16(const std::string& path, int width, int height, int channels,
                 const std::uint16_t* samples, const std::string& telescope) {
  const bool sdo = telescope.find("SDO") != std::string::npos;
  std::string header = Card("SIMPLE", std::string(19, ' ') + "T");
  header += Card("BITPIX", Number(16));
  header += Card("NAXIS", Number(channels == 3 ? 3 : 2));
  header += Card("NAXIS1", Number(width));
  header += Card("NAXIS2", Number(height));
  if (channels == 3) header += Card("NAXIS3", Number(3));
  header += Card("BZERO", Number(sdo ? 0 : 32768));
  header += Card("BSCALE", Number(1));
  if (!telescope.empty()) header += Card("TELESCOP", Text(telescope));
  header += Card("END", "");
  // Rounds up to whole blocks: 9 cards are 720 bytes and grow to 2880. The fill is spaces because
  // the header is text.
  header.resize((header.size() + kBlock - 1) / kBlock * kBlock, ' ');

  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  const std::size_t w = std::size_t(width);
  const std::size_t c = std::size_t(channels);
  // FITS stores the bottom row first, and colour as three whole planes.
  for (std::size_t plane = 0; plane < c; ++plane) {
    // The test decrements first, so the body sees height - 1 down to 0 and the unsigned counter
    // ends the loop safely.
    for (std::size_t row = std::size_t(height); row-- > 0;) {
      for (std::size_t x = 0; x < w; ++x) {
        const int value = samples[(row * w + x) * c + plane];
        // Without SDO, 0 is stored as -32768 and 65535 as 32767. With it, 50 becomes -50 and 40000
        // is clamped to 32767.
        const int stored = sdo ? std::clamp(value - 100, -32768, 32767) : value - 32768;
        PutWord(bytes, std::uint16_t(stored), true);
      }
    }
  }
  // The header already fills whole blocks, so this pads only the data.
  bytes.resize((bytes.size() + kBlock - 1) / kBlock * kBlock, 0);
  WriteFile(path, bytes);
}

void WriteBIF(const std::string& headerPath, int width, int height, int channels,
              const std::uint16_t* samples, bool separateDataFile, bool bigEndian) {
  const std::filesystem::path dataPath =
      std::filesystem::path(headerPath).replace_extension(".raw");
  std::string text = "BIF\n";
  if (separateDataFile) text += "FILENAME " + dataPath.filename().string() + "\n";
  text += "WIDTH " + std::to_string(width) + "\n";
  text += "HEIGHT " + std::to_string(height) + "\n";
  text += "CHANNELS " + std::to_string(channels) + "\n";
  text += "DATATYPE WORD\n";
  text += std::string("BYTEORDER ") + (bigEndian ? "MAC" : "PC") + "\n";
  text += "ENDBIF\n";

  std::vector<std::uint8_t> pixels;
  const std::size_t count = std::size_t(width) * std::size_t(height) * std::size_t(channels);
  pixels.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) PutWord(pixels, samples[i], bigEndian);

  std::vector<std::uint8_t> header(text.begin(), text.end());
  if (separateDataFile) {
    // Pixels go first: if this throws, no new header is written that names them.
    WriteFile(dataPath.string(), pixels);
  } else {
    header.insert(header.end(), pixels.begin(), pixels.end());
  }
  WriteFile(headerPath, header);
}

}  // namespace framestack::tools
