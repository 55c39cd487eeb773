// Broken and hostile files under every reader: each is refused with a message that names the
// file, without a crash and without allocating what its header claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "core/write/TIFFWriter.h"
#include "reliability/RunFaults.h"
#include "support/TestSupport.h"

namespace framestack {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::PutU16BE;
using test::PutU16LE;
using test::PutU32BE;
using test::PutU32LE;

// A refused frame may have allocated a buffer for a picture it then could not decode, but never
// for what a hostile header claims: this is far below every claimed size in the table.
constexpr std::size_t kLargestHonestBuffer = 1 << 20;

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The clamp makes this shorten only: resize alone would pad a short input with zeros, and a cut
// beyond the end would then add bytes instead of leaving the input as it is.
Bytes Cut(Bytes bytes, std::size_t size) {
  bytes.resize(std::min(size, bytes.size()));
  return bytes;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- TIFF: a little-endian file with one directory at byte 8 ------------------------------

struct TiffEntry {
  // An entry takes 12 bytes in the file: two for the tag, two for the type, four for the count and
  // four for the value. The last field holds the value itself when count times the type's size is
  // at most four bytes, otherwise the file offset where the values lie.
  std::uint16_t tag, type;
  std::uint32_t count, value;
};

// For n entries the directory ends, and tail begins, at 8 + 2 + 12n + 4 bytes: 86 for six, 98 for
// seven, 110 for eight. A case that adds or drops an entry has to move the offsets it stores in
// tag 273 by 12 as well. The format wants tags in ascending order, and they are written as given.
Bytes Tiff(const std::vector<TiffEntry>& entries, const Bytes& tail = {}) {
  Bytes out = {'I', 'I', 42, 0};
  PutU32LE(out, 8);
  PutU16LE(out, std::uint16_t(entries.size()));
  for (const auto& e : entries) {
    PutU16LE(out, e.tag);
    PutU16LE(out, e.type);
    PutU32LE(out, e.count);
    // The field is always written as 32 bits. A SHORT then sits in the first two bytes, as
    // little-endian files want it, with its upper half zero unless a case sets bits there on
    // purpose.
    PutU32LE(out, e.value);
  }
  // A next-directory offset of zero ends the chain, so this directory is the only one.
  PutU32LE(out, 0);
  return Concat(out, tail);
}

// Grey 8-bit, pixels right after the directory of 6 entries (8 + 2 + 72 + 4 = 86).
Bytes TiffGrey8(std::uint32_t width, std::uint32_t height, std::uint32_t offset = 86,
                std::uint32_t offsetCount = 1, std::size_t pixelBytes = 16) {
  // The pixels that really follow depend on pixelBytes alone, whatever the entries claim. A 4 x 4
  // picture needs 16 bytes, so the default file of 86 + 16 = 102 bytes is exactly long enough and
  // 15 pixel bytes leave it one short. With offsetCount above 1 the offset field stands for the
  // place of a list of offsets, not for the pixels.
  return Tiff({{256, 4, 1, width},
               {257, 4, 1, height},
               {258, 3, 1, 8},
               {259, 3, 1, 1},
               {262, 3, 1, 1},
               {273, 4, offsetCount, offset}},
              Bytes(pixelBytes, 0x40));
}

// A TIFF fixture that only the libtiff path reads, with the bytes of its first strip or tile
// (tag 273 or 324, counts 279 or 325; little-endian, LONG or SHORT) overwritten by fill.
Bytes LibraryTiff(const std::string& name) {
  return test::ReadBytes(test::Fixture("image/fixtures/tiff/" + name));
}

// The block keeps its place and length, and nothing outside it changes. Header and directory
// therefore stay consistent with the file size, and the damage first shows when the block is
// decoded.
Bytes DamageFirstBlock(Bytes bytes, std::uint8_t fill) {
  auto u16 = [&](std::size_t at) { return std::uint32_t(bytes[at] | bytes[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const std::size_t directory = u32(4);
  // Both stay 0 when the directory lacks the tags, which the check after the loop relies on.
  std::uint32_t offset = 0, count = 0;
  for (std::uint32_t e = 0; e < u16(directory); ++e) {
    // Entries start after the two-byte entry count and are 12 bytes apart: with the directory at
    // 8, entry 0 is at 10 and entry 1 at 22.
    const std::size_t entry = directory + 2 + 12 * e;
    const std::uint32_t tag = u16(entry), type = u16(entry + 2), n = u32(entry + 4);
    const std::size_t width = type == 3 ? 2 : 4;
    // Up to four bytes of values are stored in the entry itself, beyond that the field points to
    // them. Two SHORTs (4 bytes) are read in place, while three SHORTs (6 bytes) or two LONGs (8
    // bytes) are reached through the offset. Either way only the first value is taken, which
    // belongs to the first strip or tile.
    const std::size_t first = n * width <= 4 ? entry + 8 : u32(entry + 8);
    const std::uint32_t value = width == 2 ? u16(first) : u32(first);
    if (tag == 273 || tag == 324) offset = value;
    if (tag == 279 || tag == 325) count = value;
  }
  if (count == 0 || offset + count > bytes.size()) {
    // ADD_FAILURE marks the running test as failed without returning, so it can be used in a
    // function that has a result; FAIL could not. The bytes go back undamaged.
    ADD_FAILURE() << "no first strip or tile in the fixture";
    return bytes;
  }
  std::fill(bytes.begin() + offset, bytes.begin() + offset + count, fill);
  return bytes;
}

Bytes TiffRgb16(std::uint32_t width, std::uint32_t height) {
  // BitsPerSample's three values lie at 8 + 2 + 84 + 4 = 98, the pixels at 104.
  Bytes tail;
  // Three SHORTs take 6 bytes, too many for the entry's four-byte field, so they lead the tail and
  // the pixels start 6 bytes later. The 24 bytes added next are enough for four pixels of 6 bytes.
  for (int i = 0; i < 3; ++i) PutU16LE(tail, 16);
  tail.resize(tail.size() + 24, 0x11);
  return Tiff({{256, 4, 1, width},
               {257, 4, 1, height},
               {258, 3, 3, 98},
               {259, 3, 1, 1},
               {262, 3, 1, 2},
               {273, 4, 1, 104},
               {277, 3, 1, 3}},
              tail);
}

// --- BIF ---------------------------------------------------------------------------------

std::string BifHeader(const std::string& size, const std::string& more = "") {
  // Both arguments are whole header lines and must bring their own line ends. The cases choose
  // sizes for what wrapped arithmetic would make of them: 65536 x 32768 pixels of two bytes are
  // exactly 2^32, which 32 bits would turn into 0, a size that any file could satisfy.
  return "BIF\n" + size + "CHANNELS 1\nDATATYPE WORD\n" + more + "ENDBIF\n";
}

// --- FITS: 80-byte cards padded to 2880-byte blocks --------------------------------------

Bytes FitsHeader(const std::vector<std::string>& cards) {
  Bytes out;
  auto put = [&](std::string card) {
    // A card is exactly 80 characters: resize pads a short one with spaces and would cut off a
    // longer one.
    card.resize(80, ' ');
    out.insert(out.end(), card.begin(), card.end());
  };
  for (const auto& c : cards) put(c);
  put("END");
  // Rounds up to whole blocks, because FITS data begin at a block boundary. Six cards with END are
  // 480 bytes and become 2880; a header of exactly 2880 gives 5759 / 2880 = 1 and gains no empty
  // block.
  out.resize((out.size() + 2879) / 2880 * 2880, ' ');
  return out;
}

std::string Card(const std::string& keyword, const std::string& value) {
  std::string card = keyword;
  card.resize(8, ' ');
  std::string v = value;
  // FITS's fixed format wants numbers and logicals to end in column 30: 8 for the keyword, 2 for
  // the equals sign and space, 20 for the right-aligned value. A longer value is kept whole and
  // runs past that column.
  if (v.size() < 20) v.insert(0, 20 - v.size(), ' ');
  return card + "= " + v;
}

Bytes Fits(const std::string& naxis1, const std::string& naxis2, std::size_t dataBytes,
           const std::vector<std::string>& more = {}) {
  // The axis lengths are text so that a case can write a negative one. With 16 bits a pixel, 100 x
  // 50 needs 10000 data bytes, so 9999 is one short. The data are not padded to a full block.
  std::vector<std::string> cards = {Card("SIMPLE", "T"), Card("BITPIX", "16"), Card("NAXIS", "2"),
                                    Card("NAXIS1", naxis1), Card("NAXIS2", naxis2)};
  cards.insert(cards.end(), more.begin(), more.end());
  return Concat(FitsHeader(cards), Bytes(dataBytes, 0));
}

// --- PNG: a fixture with its header patched ------------------------------------------------

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
  // The CRC-32 that PNG chunks carry: the register starts with all bits set, takes in each byte
  // from its lowest bit up, and is inverted at the end.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

Bytes PngFixture() {
  return test::ReadBytes(test::Fixture("image/fixtures/png/rgb8_large.png"));
}

// IHDR: width at 16, height at 20, its CRC over bytes 12..28 at 29.
Bytes PngWithSize(std::uint32_t width, std::uint32_t height) {
  Bytes bytes = PngFixture();
  for (int i = 0; i < 4; ++i) {
    // PNG stores numbers with the high byte first, so the shift runs 24, 16, 8, 0.
    bytes[16 + i] = std::uint8_t(width >> (24 - 8 * i));
    bytes[20 + i] = std::uint8_t(height >> (24 - 8 * i));
  }
  // The 17 bytes are the chunk type (4) and its data (13). The checksum has to be renewed after
  // the size is patched, or a reader that checks it could refuse the file for a stale CRC, and the
  // claimed size would go untested.
  const std::uint32_t crc = Crc32(&bytes[12], 17);
  for (int i = 0; i < 4; ++i) bytes[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
  return bytes;
}

// The first chunk after IHDR (at 33) claims more bytes than the file holds.
Bytes PngChunkPastTheEnd() {
  Bytes bytes = PngFixture();
  // Bytes 33 to 36 are the chunk's length, right after the 8-byte signature and the 25 bytes of
  // IHDR. 0x7FFFFFFF is the largest length that PNG permits, so the value itself is legal and only
  // the file is too short for it. A chunk's CRC does not cover its length, so none has to be
  // renewed here.
  bytes[33] = 0x7F;
  bytes[34] = bytes[35] = bytes[36] = 0xFF;
  return bytes;
}

// --- BMP: file header, BITMAPINFOHEADER, pixels ------------------------------------------

Bytes Bmp(std::int32_t width, std::int32_t height, std::uint16_t bits, std::uint32_t pixelOffset,
          std::size_t pixelBytes) {
  Bytes out = {'B', 'M'};
  // The size field tells the truth about the file, so only the picture's own claims are false. At
  // 24 bits, 4 x 4 pixels need rows of 12 bytes and 48 in all, which makes 40 too few. 65536 x
  // 65536 needs 3 x 2^32 bytes, which 32-bit arithmetic would wrap to 0.
  PutU32LE(out, std::uint32_t(54 + pixelBytes));
  PutU32LE(out, 0);
  PutU32LE(out, pixelOffset);
  PutU32LE(out, 40);
  PutU32LE(out, std::uint32_t(width));
  // The cast keeps the bits of a negative height, which in BMP means rows stored from the top
  // down. A reader has to drop the sign to get the row count, and INT32_MIN has no positive
  // counterpart in 32 bits.
  PutU32LE(out, std::uint32_t(height));
  PutU16LE(out, 1);
  PutU16LE(out, bits);
  // The rest of the 40-byte header: compression, image size, two resolutions and two colour
  // counts. Zero means uncompressed pixels and leaves the others at their defaults.
  for (int i = 0; i < 6; ++i) PutU32LE(out, 0);
  out.resize(out.size() + pixelBytes, 0x22);
  return out;
}

// --- JPEG: a fixture, and one with its frame header patched -------------------------------

Bytes JpegFixture() {
  return test::ReadBytes(test::Fixture("image/fixtures/jpeg/colour_large.jpg"));
}

Bytes JpegWithSize(std::uint16_t width, std::uint16_t height) {
  Bytes bytes = JpegFixture();
  // The search starts behind the two-byte start marker and takes the first byte pair that matches,
  // without following segment lengths. The bound keeps the last byte written, i + 8, inside the
  // data.
  for (std::size_t i = 2; i + 8 < bytes.size(); ++i) {
    // 0xC0 opens a baseline frame header and 0xC2 a progressive one. Behind the marker come two
    // bytes of length and one of precision, so height is at i + 5 and width at i + 7, high byte
    // first. Height comes before width, unlike in the other formats here.
    if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
      bytes[i + 5] = std::uint8_t(height >> 8);
      bytes[i + 6] = std::uint8_t(height);
      bytes[i + 7] = std::uint8_t(width >> 8);
      bytes[i + 8] = std::uint8_t(width);
      return bytes;
    }
  }
  ADD_FAILURE() << "no frame header in the JPEG fixture";
  return bytes;
}

// --- The table ---------------------------------------------------------------------------

struct Case {
  std::string label;             // reader_case, the test's name
  std::string fileName;          // the frame, in a fresh folder
  std::function<Bytes()> bytes;  // nothing: the frame is a folder
  // What the user is told: the messages shown, then an I/O error's text, in that order.
  // "@" stands for the frame's full path.
  std::vector<std::string> messages;
};

// The table is built when the tests are registered, before any of them runs. Each entry therefore
// holds a function rather than its bytes: fixtures are read and files put together inside the test
// that needs them, where a failure is reported under that test's name. Labels must be unique and
// use only letters, digits and underscores, since googletest takes them as test names.
std::vector<Case> Cases() {
  std::vector<Case> cases = {
      // TIFF
      {"tiff_zero_bytes", "z.tif", [] { return Bytes{}; }, {"@ is not correct TIFF file."}},
      {"tiff_truncated_header",
       "h.tif",
       [] {
         // Only the first of the four bytes of the directory offset is there, and the expected
         // message still names byte 8.
         return Bytes{'I', 'I', 42, 0, 8};
       },
       {"File h.tif ends before byte 8 that its header points to."}},
      {"tiff_truncated_directory",
       "d.tif",
       [] { return Cut(TiffGrey8(4, 4), 40); },
       {"File d.tif ends before byte 82 that its header points to."}},
      {"tiff_truncated_pixels",
       "p.tif",
       [] { return TiffGrey8(4, 4, 86, 1, 15); },
       {"File: p.tif  is shorter than its image data."}},
      {"tiff_size_overflows_32_bits",
       "o32.tif",
       [] { return TiffGrey8(65536, 65537); },
       {"File: o32.tif  is shorter than its image data."}},
      {"tiff_size_overflows_64_bits",
       "o64.tif",
       [] { return TiffRgb16(0xFFFFFFFFu, 0xFFFFFFFFu); },
       {"File: o64.tif  has incorrect width or height."}},
      {"tiff_size_overflows_64_bits_positive",
       "p64.tif",
       [] { return TiffRgb16(0x7FFFFFFFu, 0x7FFFFFFFu); },
       {"File: p64.tif  is shorter than its image data."}},
      {"tiff_huge_strip_offset",
       "s.tif",
       [] { return TiffGrey8(4, 4, 0xFFFFFFF0u); },
       {"File: s.tif  is shorter than its image data."}},
      {"tiff_huge_directory_offset",
       "i.tif",
       [] {
         Bytes b = TiffGrey8(4, 4);
         // The directory offset becomes 0xFFFFFFF0 = 4294967280. The message names the end of the
         // two-byte entry count that would stand there, 4294967282, a sum that still fits in 32
         // bits.
         b[4] = 0xF0, b[5] = b[6] = b[7] = 0xFF;
         return b;
       },
       {"File i.tif ends before byte 4294967282 that its header points to."}},
      {"tiff_entry_count_past_the_end",
       "e.tif",
       [] {
         Bytes b = TiffGrey8(4, 4);
         // The entry count becomes 65535, so the entries would end at 8 + 2 + 12 x 65535 = 786430,
         // the byte in the message. The same sum gives 82 for the six entries of the directory cut
         // at byte 40.
         b[8] = b[9] = 0xFF;
         return b;
       },
       {"File e.tif ends before byte 786430 that its header points to."}},
      {"tiff_strip_count_past_the_end",
       "c.tif",
       [] { return TiffGrey8(4, 4, 86, 1000000); },
       {"File c.tif has a directory entry that points past its end."}},
      {"tiff_claims_100000_squared",
       "big.tif",
       [] { return TiffGrey8(100000, 100000); },
       {"File: big.tif  is shorter than its image data."}},

      // TIFF through libtiff: damaged compressed strips and tiles, lying headers
      {"tiff_lzw_strip_damaged",
       "l.tif",
       [] { return DamageFirstBlock(LibraryTiff("lib_rgb16_lzw_im.tif"), 0xFF); },
       {"File l.tif cannot be decoded: Using code not yet in table"}},
      {"tiff_deflate_strip_cut",
       "dc.tif",
       [] {
         Bytes b = LibraryTiff("lib_rgb16_deflate.tif");
         // The 40 bytes removed are the end of the last strip, which is why libtiff gets 85 of the
         // 125 it expects. Another cut changes the numbers in the message.
         return Cut(b, b.size() - 40);
       },
       {"File dc.tif cannot be decoded: TIFFFillStrip: Read error on strip 3; got 85 bytes, "
        "expected 125"}},
      {"tiff_lzw_directory_cut_off",  // ImageMagick writes the directory after the strips
       "lc.tif",
       [] {
         Bytes b = LibraryTiff("lib_rgb16_lzw_predictor_im.tif");
         // The header at the front survives and still points to the directory that was cut away,
         // so the message is about that pointer and not about a damaged strip.
         return Cut(b, b.size() / 2);
       },
       {"File lc.tif ends before byte 1902 that its header points to."}},
      {"tiff_deflate_strip_damaged",
       "d.tif",
       [] { return DamageFirstBlock(LibraryTiff("lib_rgb16_deflate.tif"), 0x5A); },
       {"File d.tif cannot be decoded: ZIPDecode: Decoding error at scanline 0"}},
      {"tiff_deflate_tile_damaged",
       "t.tif",
       [] { return DamageFirstBlock(LibraryTiff("lib_grey8_tiled_deflate.tif"), 0x00); },
       {"File t.tif cannot be decoded: ZIPDecode: Decoding error at scanline 0"}},
      {"tiff_packbits_strip_damaged",
       "p.tif",
       [] { return DamageFirstBlock(LibraryTiff("lib_grey8_packbits_im.tif"), 0x80); },
       {"File p.tif cannot be decoded: PackBitsDecode: Not enough data for scanline 0"}},
      {"tiff_deflate_claims_100000_squared",
       "dz.tif",
       [] {
         // At one byte a pixel the header claims 10^10 bytes. Deflate expands at most about 1032
         // to 1, so 16 compressed bytes can yield some 16 KB, and the claim can be refused by
         // comparing sizes, before a buffer is made.
         return Tiff({{256, 4, 1, 100000},
                      {257, 4, 1, 100000},
                      {258, 3, 1, 8},
                      {259, 3, 1, 8},
                      {262, 3, 1, 1},
                      {273, 4, 1, 98},
                      {278, 4, 1, 100000},
                      {279, 4, 1, 16}},
                     Bytes(16, 0x40));
       },
       {"File dz.tif cannot be decoded: the picture in its header is larger than the file can "
        "hold"}},
      // Found by fuzz_tiff: a SHORT with bits in its unused half sends the file to libtiff,
      // which takes it as uncompressed and makes up the missing byte counts.
      {"tiff_uncompressed_claims_787_million_wide",
       "hc.tif",
       [] {
         // 0x2F000009 x 4 pixels come to 3154116644 bytes, claimed by a file of 110 + 64 = 174.
         // The low half of tag 259's value is 1, no compression, and the strip's byte count is
         // given as 0.
         return Tiff({{256, 4, 1, 0x2F000009},
                      {257, 4, 1, 4},
                      {258, 3, 1, 8},
                      {259, 3, 1, 0x000B0001},
                      {262, 3, 1, 1},
                      {273, 4, 1, 110},
                      {278, 4, 1, 4},
                      {279, 4, 1, 0}},
                     Bytes(64, 0x40));
       },
       {"File hc.tif cannot be decoded: the picture in its header is larger than the file can "
        "hold"}},
      // libtiff cannot read this directory (no ImageLength): the documented refusal stands.
      {"tiff_lzw_directory_libtiff_rejects",
       "m.tif",
       [] {
         // The rest of the directory is consistent, with six entries, data at 86 and 16 bytes of
         // them, so the absent tag 257 is what sets this file apart.
         return Tiff({{256, 4, 1, 4},
                      {258, 3, 1, 8},
                      {259, 3, 1, 5},
                      {262, 3, 1, 1},
                      {273, 4, 1, 86},
                      {279, 4, 1, 16}},
                     Bytes(16, 0x40));
       },
       {"File: m.tif  has compressed data type. Compression is not supported."}},
      {"tiff_codec_unknown",
       "u.tif",
       [] {
         // The expected text is the same as for the directory that libtiff cannot read: both end
         // in the general refusal of compressed data.
         return Tiff({{256, 4, 1, 4},
                      {257, 4, 1, 4},
                      {258, 3, 1, 8},
                      {259, 3, 1, 34999},
                      {262, 3, 1, 1},
                      {273, 4, 1, 98},
                      {278, 4, 1, 4},
                      {279, 4, 1, 16}},
                     Bytes(16, 0x40));
       },
       {"File: u.tif  has compressed data type. Compression is not supported."}},

      // BIF, pixels behind the header text or in a data file beside it
      {"bif_zero_bytes",
       "z.bif",
       [] { return Bytes{}; },
       {"File z.bif is not a correct BIF image file!"}},
      {"bif_truncated_header",
       "h.bif",
       [] { return Text("BIF\nWIDTH 4\nHEI"); },
       {"Incorrect image h.bif width or height!", "Image h.bif: has unsupported number of channels",
        "Image h.bif: has unsupported data type"}},
      {"bif_truncated_pixels",
       "p.bif",
       [] { return Concat(Text(BifHeader("WIDTH 64\nHEIGHT 64\n")), Bytes(4000, 1)); },
       {"Image p.bif has incorrect file size."}},
      {"bif_truncated_data_file",
       "d.bif",
       [] { return Text(BifHeader("WIDTH 64\nHEIGHT 64\n", "FILENAME d.bif\nHEADER 0\n")); },
       {"Image d.bif has incorrect file size."}},
      {"bif_size_overflows_32_bits",
       "o32.bif",
       [] { return Concat(Text(BifHeader("WIDTH 65536\nHEIGHT 32768\n")), Bytes(64, 1)); },
       {"Image o32.bif has incorrect file size."}},
      {"bif_size_overflows_64_bits",
       "o64.bif",
       [] {
         // Written out because BifHeader fixes one channel and WORD. Even at one byte a sample,
         // three channels of this size come to about 1.4 x 10^19 bytes, beyond the signed 64-bit
         // range.
         return Text(
             "BIF\nWIDTH 2147483647\nHEIGHT 2147483647\nCHANNELS 3\nDATATYPE SINGLE\nENDBIF\n");
       },
       {"Image o64.bif has incorrect file size."}},
      {"bif_negative_size",
       "n.bif",
       [] { return Text(BifHeader("WIDTH -4\nHEIGHT 4\n")); },
       {"Incorrect image n.bif width or height!"}},
      {"bif_most_negative_offset",
       "m.bif",
       [] { return Text(BifHeader("WIDTH 64\nHEIGHT 64\n", "HEADER -2147483648\n")); },
       {"Image m.bif has incorrect file size."}},
      {"bif_huge_offset",
       "u.bif",
       [] {
         // The two pixel bytes are there, so the offset alone makes the file wrong. It is the
         // largest signed 32-bit number, and adding the pixel size to it in that type would
         // overflow.
         return Concat(Text(BifHeader("WIDTH 1\nHEIGHT 1\n", "HEADER 2147483647\n")), Bytes(2, 1));
       },
       {"Image u.bif has incorrect file size."}},
      {"bif_claims_100000_squared",
       "big.bif",
       [] { return Concat(Text(BifHeader("WIDTH 100000\nHEIGHT 100000\n")), Bytes(4096, 1)); },
       {"Image big.bif has incorrect file size."}},

      // FITS
      {"fits_zero_bytes",
       "z.fits",
       [] { return Bytes{}; },
       {"FITS file z.fits is not a correct image file!",
        "FITS file z.fits has unsupported pixel format!"}},
      {"fits_truncated_header",
       "h.fits",
       [] { return Cut(Fits("100", "50", 10000), 370); },
       {"FITS file h.fits is not a correct image file!",
        "FITS file h.fits has incorrect file size!"}},
      {"fits_truncated_pixels",
       "p.fits",
       [] { return Fits("100", "50", 9999); },
       {"FITS file p.fits has incorrect file size!"}},
      {"fits_size_overflows_32_bits",
       "o32.fits",
       [] { return Fits("65536", "32768", 2880); },
       {"FITS file o32.fits has incorrect file size!"}},
      {"fits_size_overflows_64_bits",
       "o64.fits",
       [] {
         // Four bytes x 3 planes x 2147483647 squared is about 5.5 x 10^19, more than even an
         // unsigned 64-bit number holds. The cards are listed here because Fits fixes 16 bits and
         // two axes.
         return Concat(FitsHeader({Card("SIMPLE", "T"), Card("BITPIX", "-32"), Card("NAXIS", "3"),
                                   Card("NAXIS1", "2147483647"), Card("NAXIS2", "2147483647"),
                                   Card("NAXIS3", "3")}),
                       Bytes(2880, 0));
       },
       {"FITS file o64.fits has incorrect file size!"}},
      {"fits_negative_size",
       "n.fits",
       [] { return Fits("-100", "50", 2880); },
       {"FITS file n.fits is not a correct image file!"}},
      {"fits_planes_past_the_end",
       "c.fits",
       [] {
         // One plane of 40 x 40 bytes is 1600, exactly the data supplied, while three planes need
         // 4800. A size check that left out the third axis would let this file through.
         return Concat(
             FitsHeader({Card("SIMPLE", "T"), Card("BITPIX", "8"), Card("NAXIS", "3"),
                         Card("NAXIS1", "40"), Card("NAXIS2", "40"), Card("NAXIS3", "3")}),
             Bytes(1600, 0));
       },
       {"FITS file c.fits has incorrect file size!"}},
      {"fits_claims_100000_squared",
       "big.fits",
       [] { return Fits("100000", "100000", 2880); },
       {"FITS file big.fits has incorrect file size!"}},

      // PNG
      {"png_zero_bytes", "z.png", [] { return Bytes{}; }, {"z.png is not a correct PNG file."}},
      {"png_truncated_header",
       "h.png",
       [] { return Cut(PngFixture(), 20); },
       {"h.png is not a correct PNG file."}},
      {"png_truncated_pixels",
       "p.png",
       [] { return Cut(PngFixture(), 4000); },
       {"File p.png cannot be decoded: the file ends inside its data"}},
      {"png_size_overflows_32_bits",
       "o32.png",
       [] { return PngWithSize(70000, 70000); },
       {"o32.png is not a correct PNG file."}},
      {"png_size_overflows_64_bits",
       "o64.png",
       [] { return PngWithSize(0x7FFFFFFFu, 0x7FFFFFFFu); },
       {"o64.png is not a correct PNG file."}},
      {"png_chunk_past_the_end",
       "c.png",
       [] { return PngChunkPastTheEnd(); },
       {"File c.png cannot be decoded: the file ends inside its data"}},
      {"png_claims_100000_squared",
       "big.png",
       [] { return PngWithSize(100000, 100000); },
       {"big.png is not a correct PNG file."}},

      // BMP
      {"bmp_zero_bytes",
       "z.bmp",
       [] { return Bytes{}; },
       {"File z.bmp cannot be decoded: not a BMP file"}},
      {"bmp_truncated_header",
       "h.bmp",
       [] { return Cut(Bmp(4, 4, 24, 54, 48), 30); },
       {"File h.bmp cannot be decoded: the file ends inside its header"}},
      {"bmp_truncated_pixels",
       "p.bmp",
       [] { return Bmp(4, 4, 24, 54, 40); },
       {"File p.bmp cannot be decoded: its pixel data extend past the end of the file"}},
      {"bmp_size_overflows_32_bits",
       "o32.bmp",
       [] { return Bmp(65536, 65536, 24, 54, 64); },
       {"File o32.bmp cannot be decoded: its pixel data extend past the end of the file"}},
      {"bmp_size_overflows_64_bits",
       "o64.bmp",
       [] { return Bmp(0x7FFFFFFF, 0x7FFFFFFF, 32, 54, 64); },
       {"File o64.bmp cannot be decoded: its pixel data extend past the end of the file"}},
      {"bmp_most_negative_height",
       "n.bmp",
       [] { return Bmp(4, INT32_MIN, 24, 54, 48); },
       {"File n.bmp cannot be decoded: the image size in its header is invalid"}},
      {"bmp_huge_pixel_offset",
       "u.bmp",
       [] { return Bmp(4, 4, 24, 0xFFFFFFF0u, 48); },
       {"File u.bmp cannot be decoded: its pixel data extend past the end of the file"}},
      {"bmp_claims_100000_squared",
       "big.bmp",
       [] { return Bmp(100000, -100000, 8, 54, 4096); },
       {"File big.bmp cannot be decoded: its pixel data extend past the end of the file"}},

      // JPEG
      {"jpeg_zero_bytes",
       "z.jpg",
       [] { return Bytes{}; },
       {"File z.jpg cannot be decoded: Empty input file"}},
      {"jpeg_truncated_header",
       "h.jpg",
       [] { return Cut(JpegFixture(), 100); },
       {"File h.jpg cannot be decoded: Premature end of JPEG file"}},
      {"jpeg_truncated_pixels",
       "p.jpg",
       [] { return Cut(JpegFixture(), 3000); },
       {"File p.jpg cannot be decoded: Premature end of JPEG file"}},
      {"jpeg_claims_65500_squared",
       "big.jpg",
       [] { return JpegWithSize(65500, 65500); },
       {"File big.jpg cannot be decoded: Corrupt JPEG data: premature end of data segment"}},
      {"jpeg_zero_width",
       "w.jpg",
       [] { return JpegWithSize(0, 16); },
       {"File w.jpg cannot be decoded: Empty JPEG image (DNL not supported)"}},
  };

  // A text file and a folder under every extension.
  const std::pair<const char*, std::string> textRefusals[] = {
      {"BIF", "File text.BIF is not a correct BIF image file!"},
      {"FIT", "FITS file text.FIT is not a correct image file!"},
      {"FTS", "FITS file text.FTS is not a correct image file!"},
      {"FITS", "FITS file text.FITS is not a correct image file!"},
      {"TIF", "@ is not correct TIFF file."},
      {"TIFF", "@ is not correct TIFF file."},
      {"ACT", "@ is not correct TIFF file."},
      {"PNG", "text.PNG is not a correct PNG file."},
      {"BMP", "File text.BMP cannot be decoded: not a BMP file"},
      {"JPG", "File text.JPG cannot be decoded: Not a JPEG file: starts with 0x4e 0x6f"},
      {"JPEG", "File text.JPEG cannot be decoded: Not a JPEG file: starts with 0x4e 0x6f"},
  };
  for (const auto& [ext, message] : textRefusals) {
    std::vector<std::string> messages{message};
    // Among these extensions only the three FITS ones start with F. Their reader reports each
    // thing it finds wrong, so the text file draws three messages in this order.
    if (std::string(ext).starts_with("F")) {
      const std::string name = std::string("text.") + ext;
      messages.push_back("FITS file " + name + " has unsupported pixel format!");
      messages.push_back("FITS file " + name + " has incorrect file size!");
    }
    // The JPEG messages quote the first two bytes of this text, 0x4e 0x6f for "No", so new wording
    // here has to keep them or change the table too.
    cases.push_back({std::string("text_file_as_") + ext, std::string("text.") + ext,
                     [] { return Text("No picture here, only a line of text.\n"); }, messages});
    // A folder is no frame: the loader treats it as a missing file and says nothing; the
    // run's checks name it (see the command-line table).
    cases.push_back({std::string("folder_as_") + ext, std::string("folder.") + ext, nullptr, {}});
  }
  return cases;
}

// Holds no state of its own. It ties the table to the two tests below, so that each entry runs
// through both the loader and the command line.
class MalformedInput : public ::testing::TestWithParam<Case> {};

std::vector<std::string> Expected(const Case& c, const std::string& path) {
  std::vector<std::string> out;
  // Works on a copy, so the table keeps its placeholder. The path is known only once the test has
  // made its folder, and only the first "@" of a message is replaced.
  for (std::string m : c.messages) {
    if (auto at = m.find('@'); at != std::string::npos) m.replace(at, 1, path);
    out.push_back(m);
  }
  return out;
}

// Loads the same file twice, first into an empty buffer and then into one that already holds data,
// since a refusal must neither claim memory nor disturb an earlier frame. Only IoError is caught:
// another exception escapes and googletest reports the test as failed.
TEST_P(MalformedInput, IsRefusedWithItsMessageAndNothingAllocated) {
  const Case& c = GetParam();
  test::TempDir dir;
  const std::string path = dir.File(c.fileName);
  if (c.bytes) {
    test::WriteBytes(path, c.bytes());
  } else {
    std::filesystem::create_directory(path);
  }
  // As a run loads its first frame: messages on, a new buffer.
  ScopedMessageCapture capture;
  TImgRec image;
  PixelBuffer buffer;
  std::vector<std::string> told;
  try {
    LoadAndTransformImage(path, image, buffer, 16, true, true);
  } catch (const IoError& error) {
    // Shown messages come first and the error's text last, the order in which the table lists
    // them.
    told = capture.Messages();
    told.push_back(error.what());
  }
  // Covers a refusal without an exception. After a caught error the list already holds at least
  // the error's text, so this cannot overwrite it. For a folder both ways leave it empty, as the
  // table expects.
  if (told.empty()) told = capture.Messages();
  EXPECT_FALSE(image.Loaded);
  EXPECT_EQ(told, Expected(c, path));
  EXPECT_LE(buffer.Size(), kLargestHonestBuffer);
  EXPECT_EQ(image.Bitmap, nullptr);

  // A later frame of a run, into the buffer of an earlier one: refused the same way, and the
  // buffer is left as it was.
  PixelBuffer earlier;
  earlier.Allocate(64);
  // A marker that differs from the fixture fills a reader might copy in, so that a write to the
  // first byte shows up. Together with the size check it tells whether the buffer was replaced or
  // written to.
  earlier.Bytes()[0] = 0x5A;
  capture.Clear();
  try {
    LoadAndTransformImage(path, image, earlier, 16, false, true);
  } catch (const IoError&) {
  }
  EXPECT_FALSE(image.Loaded);
  EXPECT_EQ(earlier.Size(), 64u);
  EXPECT_EQ(earlier.Bytes()[0], 0x5A);
}

// Through the command line, before a sound frame: status 1, a message that names the frame,
// and nothing in the output folder.
TEST_P(MalformedInput, RefusedByTheCommandLineWithNothingWritten) {
  // Builds the file anew in a folder of its own, so this test does not depend on the loader test
  // having run and the two can run in any order.
  const Case& c = GetParam();
  test::TempDir dir;
  const std::string path = dir.File(c.fileName);
  if (c.bytes) {
    test::WriteBytes(path, c.bytes());
  } else {
    std::filesystem::create_directory(path);
  }
  test::ExpectRunsRefuseFrame(dir.Path(), path, c.fileName);
}

// Names each test after its label instead of a running number, so one case can be picked with a
// filter such as *tiff_zero_bytes, and adding a case does not rename the others.
INSTANTIATE_TEST_SUITE_P(EveryReader, MalformedInput, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace framestack
