#include "core/io/fits/TileChecks.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace framestack {
namespace {

// A compressed image must have one table row for each of its tiles, no tile vastly larger
// than the image, and every tile's bytes inside the table's heap: a header or a table that lies
// about sizes is found here, before the library allocates what it claims.
bool TableIsSound(fitsfile* file, const std::vector<LONGLONG>& axes, int& status) {
  LONGLONG rows = 0;
  LONGLONG heap = 0;
  fits_read_key(file, TLONGLONG, "NAXIS2", &rows, nullptr, &status);
  fits_read_key(file, TLONGLONG, "PCOUNT", &heap, nullptr, &status);
  if (status != 0 || rows < 0 || heap < 0) return false;
  LONGLONG tiles = 1;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    LONGLONG tile = i == 0 ? axes[0] : 1;
    const std::string key = "ZTILE" + std::to_string(i + 1);
    int keyStatus = 0;
    fits_read_key(file, TLONGLONG, key.c_str(), &tile, nullptr, &keyStatus);
    // Writers may pick a tile taller than the image (a default height), never a vast one.
    if (tile <= 0 || tile > std::max<LONGLONG>(axes[i], 1024)) return false;
    tiles *= (axes[i] + tile - 1) / tile;
    if (tiles > rows) return false;
  }
  if (tiles != rows) return false;
  for (const char* column : {"COMPRESSED_DATA", "GZIP_COMPRESSED_DATA", "UNCOMPRESSED_DATA"}) {
    int number = 0;
    int columnStatus = 0;
    fits_get_colnum(file, CASEINSEN, const_cast<char*>(column), &number, &columnStatus);
    if (columnStatus != 0) continue;
    int typecode = 0;
    long repeat = 0;
    long width = 0;
    fits_get_coltype(file, number, &typecode, &repeat, &width, &status);
    if (status != 0 || typecode >= 0) return false;  // a tile column holds variable-length arrays
    for (LONGLONG row = 1; row <= rows; ++row) {
      LONGLONG length = 0;
      LONGLONG offset = 0;
      fits_read_descriptll(file, number, row, &length, &offset, &status);
      if (status != 0 || length < 0 || offset < 0 || offset > heap ||
          length > (heap - offset) / std::max<long>(width, 1)) {
        return false;
      }
    }
  }
  return true;
}

// The bit walk of a RICE_1 tile, as the decoder makes it, without its output: whether the
// tile's bytes suffice for its pixels. The library's decoder reads on past the end of a
// damaged tile (as far as the first non-zero byte); such a tile is refused before it gets
// there. Bytes past the end count as zero, and a few of them are allowed, so that a sound
// tile is never refused for the last bits of its stream.
bool RiceTileIsSound(const std::uint8_t* bytes, std::size_t length, std::int64_t pixels,
                     int blockSize, int bytePix) {
  int fsBits = 0, fsMax = 0, bBits = 0;
  if (bytePix == 1) {
    fsBits = 3, fsMax = 6, bBits = 8;
  } else if (bytePix == 2) {
    fsBits = 4, fsMax = 14, bBits = 16;
  } else if (bytePix == 4) {
    fsBits = 5, fsMax = 25, bBits = 32;
  } else {
    return false;
  }
  if (blockSize <= 0 || length < std::size_t(bytePix)) return false;
  constexpr std::size_t kSlack = 8;
  std::size_t at = std::size_t(bytePix);  // the first pixel, stored whole
  bool overrun = false;
  auto next = [&]() -> std::uint64_t {
    if (at >= length + kSlack) overrun = true;
    const std::uint64_t v = at < length ? bytes[at] : 0;
    ++at;
    return v;
  };
  std::uint64_t b = next();
  int nbits = 8;
  for (std::int64_t i = 0; i < pixels && !overrun;) {
    nbits -= fsBits;
    while (nbits < 0) {
      b = (b << 8) | next();
      nbits += 8;
    }
    const int fs = int(b >> nbits) - 1;
    b &= (std::uint64_t(1) << nbits) - 1;
    const std::int64_t end = std::min<std::int64_t>(i + blockSize, pixels);
    if (fs < 0) {
      i = end;
    } else if (fs == fsMax) {
      // Every difference stored in bBits bits.
      for (; i < end && !overrun; ++i) {
        int k = bBits - nbits;
        for (k -= 8; k >= 0; k -= 8) next();
        if (nbits > 0 || k > -8) {
          b = next();
          nbits = -k;
          if (nbits < 0 || nbits > 8) nbits = 0;
          b &= (std::uint64_t(1) << nbits) - 1;
        } else {
          b = 0;
        }
      }
    } else if (fs > fsMax) {
      return false;
    } else {
      for (; i < end && !overrun; ++i) {
        while (b == 0 && !overrun) {
          nbits += 8;
          b = next();
        }
        if (b == 0) break;                  // overrun: the stream ended inside a run of zeros
        int top = 63 - __builtin_clzll(b);  // the terminating 1 of the run of zeros
        nbits = top;
        b ^= std::uint64_t(1) << nbits;
        nbits -= fs;
        while (nbits < 0 && !overrun) {
          b = (b << 8) | next();
          nbits += 8;
        }
        b &= (std::uint64_t(1) << nbits) - 1;
      }
    }
    if (at > length + kSlack) overrun = true;
  }
  return !overrun;
}

// A GZIP tile must inflate, to its end, into at most 8 bytes a pixel (the widest sample).
// The library's own inflating of a damaged tile has been seen to grow its buffer without end.
bool GzipTileIsSound(const std::uint8_t* bytes, std::size_t length, std::int64_t pixels) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return false;
  std::vector<std::uint8_t> out(std::size_t(pixels) * 8 + 1);
  stream.next_in = const_cast<std::uint8_t*>(bytes);
  stream.avail_in = unsigned(std::min<std::size_t>(length, std::numeric_limits<unsigned>::max()));
  stream.next_out = out.data();
  stream.avail_out =
      unsigned(std::min<std::size_t>(out.size(), std::numeric_limits<unsigned>::max()));
  const int result = inflate(&stream, Z_FINISH);
  const bool sound = result == Z_STREAM_END && stream.total_out < out.size();
  inflateEnd(&stream);
  return sound;
}

// A PLIO_1 tile is a line list of 16-bit words whose header gives the list's length; the
// library's decoder reads as far as that length says, whatever the tile holds. The length
// must lie inside the tile.
bool PlioTileIsSound(fitsfile* file, int column, LONGLONG row, LONGLONG length, int& status) {
  constexpr LONGLONG kHeaderWords = 7;
  if (length < kHeaderWords) return false;
  std::vector<short> words(static_cast<std::size_t>(length));
  int anyNull = 0;
  fits_read_col(file, TSHORT, column, row, 1, length, nullptr, words.data(), &anyNull, &status);
  if (status != 0) return false;
  LONGLONG listLength = 0;
  LONGLONG first = 0;  // counted from 1, as the decoder counts
  if (words[2] > 0) {
    listLength = words[2];
    first = 4;
  } else {
    listLength = (LONGLONG(words[4]) << 15) + LONGLONG(words[3]);
    first = LONGLONG(words[1]) + 1;
  }
  return first >= 1 && listLength >= 0 && listLength <= length;
}

// The bit input of the HCOMPRESS decoder, as it reads: bytes past the end count as zero and
// mark the stream as overrun.
class HcompressBits {
 public:
  HcompressBits(const std::uint8_t* bytes, std::size_t length) : bytes_(bytes), length_(length) {}
  bool Overrun() const { return overrun_; }
  void Restart() { bitsToGo_ = 0; }
  int Bit() {
    if (bitsToGo_ == 0) {
      buffer_ = Byte();
      bitsToGo_ = 8;
    }
    --bitsToGo_;
    return int((buffer_ >> bitsToGo_) & 1);
  }
  int Bits(int n) {
    if (bitsToGo_ < n) {
      buffer_ = (buffer_ << 8) | Byte();
      bitsToGo_ += 8;
    }
    bitsToGo_ -= n;
    return int((buffer_ >> bitsToGo_) & ((1u << n) - 1));
  }
  // n four-bit values, the way the decoder packs them (it re-reads a byte it holds whole).
  void Nybbles(std::size_t n, std::uint8_t* out) {
    if (n == 1) {
      out[0] = std::uint8_t(Bits(4));
      return;
    }
    if (bitsToGo_ == 8) {
      --next_;
      bitsToGo_ = 0;
    }
    for (std::size_t k = 0; k + 2 <= n; k += 2) {
      buffer_ = (buffer_ << 8) | Byte();
      out[k] = std::uint8_t((buffer_ >> (bitsToGo_ + 4)) & 15);
      out[k + 1] = std::uint8_t((buffer_ >> bitsToGo_) & 15);
    }
    if (n & 1) out[n - 1] = std::uint8_t(Bits(4));
  }
  // The fixed Huffman code of the quadtree's four-bit values.
  int Huffman() {
    int c = Bits(3);
    if (c < 4) return 1 << c;
    c = Bit() | (c << 1);
    if (c < 13) {
      switch (c) {
        case 8:
          return 3;
        case 9:
          return 5;
        case 10:
          return 10;
        case 11:
          return 12;
        case 12:
          return 15;
        default:
          break;
      }
    }
    c = Bit() | (c << 1);
    if (c < 31) {
      switch (c) {
        case 26:
          return 6;
        case 27:
          return 7;
        case 28:
          return 9;
        case 29:
          return 11;
        case 30:
          return 13;
        default:
          break;
      }
    }
    c = Bit() | (c << 1);
    return c == 62 ? 0 : 14;
  }

 private:
  std::uint32_t Byte() {
    const std::size_t at = next_++;
    if (at >= length_) {
      overrun_ = true;
      return 0;
    }
    return bytes_[at];
  }
  const std::uint8_t* bytes_;
  std::size_t length_;
  std::size_t next_ = 25;  // after the stream's header
  std::uint32_t buffer_ = 0;
  int bitsToGo_ = 0;
  bool overrun_ = false;
};

// A quadtree level's four-bit values spread to 2 x 2 blocks: bit 3 to (i, j), 2 to (i, j+1),
// 1 to (i+1, j), 0 to (i+1, j+1); rows of the target are rowLength long. Into the same array
// (copy, the decoder's next level) or, as set flags, into the tile (insert).
void SpreadQuads(const std::uint8_t* from, int nx, int ny, std::uint8_t* to, int rowLength,
                 bool insert) {
  auto put = [&](int index, int value) {
    if (insert) {
      to[index] |= std::uint8_t(value != 0);
    } else {
      to[index] = std::uint8_t(value);
    }
  };
  int k = 0;
  int i = 0;
  for (; i < nx - 1; i += 2) {
    const int s00 = rowLength * i;
    int j = 0;
    for (; j < ny - 1; j += 2) {
      const int v = from[insert ? k : s00 + j];
      put(s00 + rowLength + j + 1, v & 1);
      put(s00 + rowLength + j, (v >> 1) & 1);
      put(s00 + j + 1, (v >> 2) & 1);
      put(s00 + j, (v >> 3) & 1);
      ++k;
    }
    if (j < ny) {
      const int v = from[insert ? k : s00 + j];
      put(s00 + rowLength + j, (v >> 1) & 1);
      put(s00 + j, (v >> 3) & 1);
      ++k;
    }
  }
  if (i < nx) {
    const int s00 = rowLength * i;
    int j = 0;
    for (; j < ny - 1; j += 2) {
      const int v = from[insert ? k : s00 + j];
      put(s00 + j + 1, (v >> 2) & 1);
      put(s00 + j, (v >> 3) & 1);
      ++k;
    }
    if (j < ny) {
      const int v = from[insert ? k : s00 + j];
      put(s00 + j, (v >> 3) & 1);
    }
  }
}

// One quadrant of nqx x nqy of the tile (rows rowLength long from quadrant), as the decoder
// reads its bit planes; which of its pixels end non-zero is flagged. False where the decoder
// would fail, or write into a scratch array of no bytes (an empty quadrant that claims codes).
bool HcompressQuadrantIsSound(HcompressBits& bits, std::uint8_t* quadrant, int rowLength, int nqx,
                              int nqy, int planes) {
  const int nqmax = std::max(nqx, nqy);
  int log2n = 0;
  if (nqmax > 0) {
    log2n = int(std::log(float(nqmax)) / std::log(2.0) + 0.5);
    if (nqmax > (1 << log2n)) log2n += 1;
  }
  const int nqx2 = (nqx + 1) / 2;
  const int nqy2 = (nqy + 1) / 2;
  std::vector<std::uint8_t> scratch(std::size_t(std::max(nqx2 * nqy2, 1)));
  for (int bit = planes - 1; bit >= 0 && !bits.Overrun(); --bit) {
    const int code = bits.Bits(4);
    if (code == 0) {
      bits.Nybbles(std::size_t(nqx2 * nqy2), scratch.data());
    } else if (code != 0xf || nqx2 * nqy2 == 0) {
      return false;
    } else {
      // Quadtree coded: log2n expansions, each reading a code for every non-zero value.
      scratch[0] = std::uint8_t(bits.Huffman());
      int nx = 1, ny = 1, nfx = nqx, nfy = nqy, c = 1 << log2n;
      for (int k = 1; k < log2n && !bits.Overrun(); ++k) {
        c >>= 1;
        nx <<= 1;
        ny <<= 1;
        if (nfx <= c) {
          nx -= 1;
        } else {
          nfx -= c;
        }
        if (nfy <= c) {
          ny -= 1;
        } else {
          nfy -= c;
        }
        // The decoder's copy moves each value out to its block's corner first (from the end,
        // as source and target are one array).
        const int nx2 = (nx + 1) / 2, ny2 = (ny + 1) / 2;
        for (int i = nx2 - 1, from = ny2 * nx2 - 1; i >= 0; --i) {
          for (int j = ny2 - 1; j >= 0; --j)
            scratch[std::size_t(2 * (ny * i + j))] = scratch[std::size_t(from--)];
        }
        SpreadQuads(scratch.data(), nx, ny, scratch.data(), ny, false);
        for (int i = nx * ny - 1; i >= 0; --i) {
          if (scratch[std::size_t(i)]) scratch[std::size_t(i)] = std::uint8_t(bits.Huffman());
        }
      }
    }
    SpreadQuads(scratch.data(), nqx, nqy, quadrant, rowLength, true);
  }
  return !bits.Overrun();
}

// An HCOMPRESS_1 tile: its stream's header (magic, its two sizes, scale) must describe this
// tile, and its bit planes and sign bits must end inside the tile's bytes. The library's
// decoder believes the sizes it reads, writing as many pixels as they claim, and reads on past
// a damaged stream's end. height x width is the tile's size, width along the first axis.
bool HcompressTileIsSound(const std::uint8_t* bytes, std::size_t length, std::int64_t width,
                          std::int64_t height) {
  constexpr std::size_t kHeader = 25;  // magic, nx, ny, scale, sum, three plane counts
  if (length < kHeader || bytes[0] != 0xDD || bytes[1] != 0x99) return false;
  auto word = [&](std::size_t at) {
    return std::int64_t(std::int32_t(std::uint32_t(bytes[at]) << 24 |
                                     std::uint32_t(bytes[at + 1]) << 16 |
                                     std::uint32_t(bytes[at + 2]) << 8 | bytes[at + 3]));
  };
  const std::int64_t nx = word(2);  // the slower axis
  const std::int64_t ny = word(6);  // the faster (first) axis
  const std::int64_t scale = word(10);
  if (nx != height || ny != width || scale < 0 || nx <= 0 || ny <= 0) return false;
  const int planes[3] = {bytes[22], bytes[23], bytes[24]};
  for (int p : planes) {
    if (p > 64) return false;  // no sample has more bits
  }
  const int n = int(ny);
  const int nx2 = int((nx + 1) / 2), ny2 = int((ny + 1) / 2);
  std::vector<std::uint8_t> nonzero(std::size_t(nx * ny), 0);
  HcompressBits bits(bytes, length);
  if (!HcompressQuadrantIsSound(bits, nonzero.data(), n, nx2, ny2, planes[0]) ||
      !HcompressQuadrantIsSound(bits, nonzero.data() + ny2, n, nx2, n / 2, planes[1]) ||
      !HcompressQuadrantIsSound(bits, nonzero.data() + std::size_t(n) * std::size_t(nx2), n,
                                int(nx / 2), ny2, planes[1]) ||
      !HcompressQuadrantIsSound(bits, nonzero.data() + std::size_t(n) * std::size_t(nx2) + ny2, n,
                                int(nx / 2), n / 2, planes[2])) {
    return false;
  }
  if (bits.Bits(4) != 0) return false;  // the decoder's end mark
  // One sign bit for every non-zero pixel.
  bits.Restart();
  for (std::uint8_t flag : nonzero) {
    if (flag) bits.Bit();
  }
  return !bits.Overrun();
}

// Every RICE_1, GZIP, PLIO_1 and HCOMPRESS_1 tile of the current (compressed) HDU, by
// RiceTileIsSound, GzipTileIsSound, PlioTileIsSound and HcompressTileIsSound.
bool TilesAreSound(fitsfile* file, const std::vector<LONGLONG>& axes, std::size_t band,
                             std::size_t bands, int& status) {
  char method[FLEN_VALUE] = {};
  int keyStatus = 0;
  fits_read_key(file, TSTRING, "ZCMPTYPE", method, nullptr, &keyStatus);
  const std::string compression = keyStatus == 0 ? std::string(method) : "";
  const bool rice = compression == "RICE_1";
  const bool gzip = compression == "GZIP_1" || compression == "GZIP_2";
  const bool plio = compression == "PLIO_1";
  const bool hcompress = compression == "HCOMPRESS_1";
  if (!rice && !gzip && !plio && !hcompress) return true;
  // As the library reads them: ZVAL1 and ZVAL2, whatever their names.
  int blockSize = 32;
  int bytePix = 4;
  keyStatus = 0;
  if (fits_read_key(file, TINT, "ZVAL1", &blockSize, nullptr, &keyStatus) != 0) blockSize = 32;
  keyStatus = 0;
  if (fits_read_key(file, TINT, "ZVAL2", &bytePix, nullptr, &keyStatus) != 0) bytePix = 4;
  int column = 0;
  keyStatus = 0;
  fits_get_colnum(file, CASEINSEN, const_cast<char*>("COMPRESSED_DATA"), &column, &keyStatus);
  if (keyStatus != 0) return false;
  std::vector<LONGLONG> tile(axes.size());
  for (std::size_t i = 0; i < axes.size(); ++i) {
    tile[i] = i == 0 ? axes[0] : 1;
    keyStatus = 0;
    fits_read_key(file, TLONGLONG, ("ZTILE" + std::to_string(i + 1)).c_str(), &tile[i], nullptr,
                  &keyStatus);
  }
  LONGLONG rows = 0;
  fits_read_key(file, TLONGLONG, "NAXIS2", &rows, nullptr, &status);
  std::vector<std::uint8_t> bytes;
  // This band's share of the table rows.
  const LONGLONG firstRow = 1 + rows * LONGLONG(band) / LONGLONG(bands);
  const LONGLONG endRow = 1 + rows * LONGLONG(band + 1) / LONGLONG(bands);
  for (LONGLONG row = firstRow; row < endRow && status == 0; ++row) {
    // The tile's position, first axis fastest, and its pixels (edge tiles are cut).
    std::int64_t pixels = 1;
    std::int64_t width = 1;  // along the first axis
    LONGLONG rest = row - 1;
    for (std::size_t i = 0; i < axes.size(); ++i) {
      const LONGLONG along = (axes[i] + tile[i] - 1) / tile[i];
      const LONGLONG index = rest % along;
      rest /= along;
      const LONGLONG cut = std::min(tile[i], axes[i] - index * tile[i]);
      pixels *= cut;
      if (i == 0) width = cut;
    }
    LONGLONG length = 0, offset = 0;
    fits_read_descriptll(file, column, row, &length, &offset, &status);
    if (status != 0) return false;
    if (length == 0) continue;  // stored another way (uncompressed or gzip'd tile)
    if (plio) {
      if (!PlioTileIsSound(file, column, row, length, status)) return false;
      continue;
    }
    bytes.resize(std::size_t(length));
    int anyNull = 0;
    fits_read_col(file, TBYTE, column, row, 1, length, nullptr, bytes.data(), &anyNull, &status);
    if (status != 0) return false;
    if (rice && !RiceTileIsSound(bytes.data(), bytes.size(), pixels, blockSize, bytePix)) {
      return false;
    }
    if (gzip && !GzipTileIsSound(bytes.data(), bytes.size(), pixels)) return false;
    if (hcompress &&
        !HcompressTileIsSound(bytes.data(), bytes.size(), width, width > 0 ? pixels / width : 0)) {
      return false;
    }
  }
  return status == 0;
}


}  // namespace

bool CompressedTableIsSound(fitsfile* file, const std::vector<LONGLONG>& axes, int& status) {
  return TableIsSound(file, axes, status);
}

bool CompressedTilesAreSound(fitsfile* file, const std::vector<LONGLONG>& axes, std::size_t band,
                             std::size_t bands, int& status) {
  return TilesAreSound(file, axes, band, bands, status);
}

}  // namespace framestack
