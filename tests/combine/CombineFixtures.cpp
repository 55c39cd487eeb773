/*
 * Builds the input frames of the combine tests byte by byte, without a TIFF library.
 * WriteRandomSeries draws the samples and hands them to WriteTiffFrame, which lays out header,
 * directory, bit depths and pixels in one buffer through Writer and then saves it. Offsets are
 * computed before anything is written, so the order and size of the writes must match them.
 */
#include "CombineFixtures.h"

#include <algorithm>

#include "support/TestSupport.h"

namespace framestack::test {
namespace {

struct Writer {
  bool big;
  std::vector<std::uint8_t> out;
  void U16(std::uint16_t v) { big ? PutU16BE(out, v) : PutU16LE(out, v); }
  void U32(std::uint32_t v) { big ? PutU32BE(out, v) : PutU32LE(out, v); }
  void Entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    U16(tag);
    U16(type);
    U32(count);
    // A single 16-bit value sits in the first two bytes of the four-byte field. Written as a
    // 32-bit number in big-endian order, 16 would become 00 00 00 10 and read back as 0.
    if (type == 3 && count == 1) {
      U16(std::uint16_t(value));
      U16(0);
    } else {
      U32(value);
    }
  }
};

}  // namespace

void WriteTiffFrame(const std::string& path, std::int32_t W, std::int32_t H,
                    const TiffLayout& layout, const std::vector<std::uint16_t>& samples) {
  Writer w{layout.BigEndian, {}};
  const std::uint16_t entries = 10;
  // Header 8, entry count 2, ten entries of 12 bytes and the next-directory offset 4 put the bit
  // depths at 134 and the pixels at 142. Adding a tag means raising entries too.
  const std::uint32_t bitsAt = 8 + 2 + entries * 12 + 4;
  const std::uint32_t dataAt = bitsAt + 8;
  const std::uint32_t bytes = std::uint32_t(W) * H * layout.Channels * (layout.Bits / 8);
  const std::uint8_t order = layout.BigEndian ? 'M' : 'I';
  w.out = {order, order};
  w.U16(42);
  w.U32(8);
  w.U16(entries);
  // TIFF wants the entries in ascending tag order, so a new one has to go in its numeric place.
  w.Entry(256, 4, 1, std::uint32_t(W));
  w.Entry(257, 4, 1, std::uint32_t(H));
  if (layout.Channels == 3) {
    w.Entry(258, 3, 3, bitsAt);
  } else {
    w.Entry(258, 3, 1, std::uint32_t(layout.Bits));
  }
  w.Entry(259, 3, 1, 1);
  w.Entry(262, 3, 1, layout.Channels == 3 ? 2 : 1);
  w.Entry(273, 4, 1, dataAt);
  w.Entry(277, 3, 1, std::uint32_t(layout.Channels));
  w.Entry(278, 4, 1, std::uint32_t(H));
  w.Entry(279, 4, 1, bytes);
  w.Entry(284, 3, 1, 1);
  w.U32(0);
  // Four values fill the 8 bytes reserved before dataAt. Colour frames point to the first three;
  // grey ones hold the depth in the entry itself, but the space is still written to keep dataAt
  // right.
  for (int i = 0; i < 4; ++i) w.U16(std::uint16_t(layout.Bits));
  for (std::uint16_t s : samples) {
    if (layout.Bits == 8) {
      w.out.push_back(std::uint8_t(s));
    } else {
      w.U16(s);
    }
  }
  WriteBytes(path, w.out);
}

std::vector<std::string> WriteRandomSeries(const std::string& folder, const std::string& prefix,
                                           std::size_t frames, std::int32_t W, std::int32_t H,
                                           const TiffLayout& layout, std::mt19937& rng) {
  const std::size_t count = std::size_t(W) * H * layout.Channels;
  const int top = layout.Bits == 8 ? 255 : 65535;
  std::uniform_int_distribution<int> level(0, layout.Bits == 8 ? 200 : 14000);
  std::uniform_int_distribution<int> noise(-2, 2);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> anything(0, top);
  std::vector<int> levels(count);
  // Levels are drawn once, before the frames, so the same position is comparable across the
  // series.
  for (int& l : levels) l = level(rng);
  std::vector<std::string> paths;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<std::uint16_t> samples(count);
    for (std::size_t k = 0; k < count; ++k) {
      int p = percent(rng);
      // About 4 % of samples are outliers, 46 % stray by up to 2 and the rest by 0, 7 or 14 either
      // way.
      int v = p < 4 ? anything(rng) : levels[k] + noise(rng) * (p < 50 ? 1 : 7);
      // Without the clamp, level 0 with noise -14 would wrap to 65522 in the cast and become an
      // unintended outlier.
      samples[k] = std::uint16_t(std::clamp(v, 0, top));
    }
    std::string path = folder + "/" + prefix + std::to_string(f) + ".tif";
    WriteTiffFrame(path, W, H, layout, samples);
    paths.push_back(path);
  }
  return paths;
}

}  // namespace framestack::test
