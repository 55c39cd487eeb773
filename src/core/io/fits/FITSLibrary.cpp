// The CFITSIO path behind the documented FITS reader. Files are opened as plain disk files
// (never through the library's extended file-name syntax), so a name holding "[", "(", a
// leading "-" or "mem://" still means the file that the user chose.
#include "core/io/fits/FITSLibrary.h"

#include <fitsio.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/Messages.h"
#include "core/base/Rounding.h"
#include "core/base/WorkerPool.h"
#include "core/io/fits/FITSReader.h"
#include "core/io/fits/FitsFile.h"
#include "core/io/frame/ReaderSupport.h"
#include "core/io/frame/SampleConversion.h"
#include "core/io/frame/SampleOps.h"
#include "core/base/DecoderChild.h"

namespace framestack {

namespace {

// Where a frame has no room to say how large it really is (a compressed or gzip'd image),
// this many decoded samples a byte of file is more than any real file holds.
constexpr std::int64_t kMaxSamplesPerFileByte = 4096;
constexpr std::int64_t kMinSampleLimit = std::int64_t(1) << 24;
// Extensions are looked through one by one; a damaged file may claim endless ones.
constexpr int kMaxHdus = 1000;

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}


std::string Reason(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  return text;
}


std::int64_t FileBytes(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : std::int64_t(size);
}

// The header cards of the current HDU, each as the documented reader prepares it.
std::vector<std::string> PreparedCards(fitsfile* file, int& status) {
  int keys = 0;
  int more = 0;
  fits_get_hdrspace(file, &keys, &more, &status);
  std::vector<std::string> cards;
  for (int k = 1; k <= keys && status == 0; ++k) {
    char record[FLEN_CARD] = {};
    fits_read_record(file, k, record, &status);
    char card[80];
    std::memset(card, ' ', sizeof card);
    std::memcpy(card, record, std::min<std::size_t>(std::strlen(record), sizeof card));
    cards.push_back(PrepareFITSCard(card));
  }
  return cards;
}

void ReadDataKeywords(const std::string& card, TImgRec& image) {
  ReadRealKeyword(card, "BZERO", image.BZero);
  ReadRealKeyword(card, "BSCALE", image.BScale);
  ReadRealKeyword(card, "DATAMIN", image.DataMin);
  ReadRealKeyword(card, "DATAMAX", image.DataMax);
}

struct TypeRow {
  int bitpix;
  const char* type;
  int bytes;
};
constexpr TypeRow kTypes[] = {{8, "BYTE", 1},  {16, "SMALLINT", 2}, {32, "INTEGER", 4},
                              {64, "COMP", 8}, {-32, "SINGLE", 4},  {-64, "DOUBLE", 8}};

const TypeRow* TypeOf(int bitpix) {
  for (const auto& row : kTypes) {
    if (row.bitpix == bitpix) return &row;
  }
  return nullptr;
}

int BitpixOf(const std::string& fileDataType) {
  for (const auto& row : kTypes) {
    if (fileDataType == row.type) return row.bitpix;
  }
  return 0;
}

enum class Verdict { Read, NotReadable, Refused };

struct Description {
  Verdict verdict = Verdict::NotReadable;
  std::string message;
};

Description Refuse(std::string message) {
  return {Verdict::Refused, std::move(message)};
}

std::string CannotDecode(const std::string& name, const std::string& reason) {
  return Text(Msg::LoadCannotDecode, name, reason);
}

// A compressed image must have one table row for each of its tiles, no tile vastly larger
// than the image, and every tile's bytes inside the table's heap: a header or a table that lies
// about sizes is found here, before the library allocates what it claims.
bool CompressedTableIsSound(fitsfile* file, const std::vector<LONGLONG>& axes, int& status) {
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
bool CompressedTilesAreSound(fitsfile* file, const std::vector<LONGLONG>& axes, std::size_t band,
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

// Reads the 80-byte cards of a FITS file, forward only, plain or gzip'd (inflated as it goes,
// so a gzip'd file's headers are judged before the library inflates it).
class CardReader {
 public:
  CardReader(const std::string& path, bool gzipped) {
    if (gzipped) {
      gz_ = gzopen(path.c_str(), "rb");
    } else {
      plain_.open(path, std::ios::binary);
    }
  }
  ~CardReader() {
    if (gz_) gzclose(gz_);
  }
  CardReader(const CardReader&) = delete;
  CardReader& operator=(const CardReader&) = delete;
  bool IsOpen() const { return gz_ != nullptr || bool(plain_); }
  // The 80 bytes at position (never before the last one read); false past the end.
  bool Read(std::int64_t position, char* card) {
    if (gz_) {
      if (gzseek64(gz_, position, SEEK_SET) != position) return false;
      return gzread(gz_, card, 80) == 80;
    }
    plain_.seekg(position);
    return bool(plain_.read(card, 80));
  }

 private:
  gzFile gz_ = nullptr;
  std::ifstream plain_;
};

// A card's value field (after "= "), without its comment, trimmed.
struct CardValue {
  bool quoted = false;
  bool closed = false;  // a quoted string that ends inside the card
  std::string text;     // a string's content, or the bare value
};

CardValue ValueOf(const char* card) {
  CardValue v;
  std::size_t i = 10;
  while (i < 80 && card[i] == ' ') ++i;
  if (i < 80 && card[i] == '\'') {
    v.quoted = true;
    for (++i; i < 80; ++i) {
      if (card[i] != '\'') {
        v.text += card[i];
      } else if (i + 1 < 80 && card[i + 1] == '\'') {
        v.text += '\'';
        ++i;
      } else {
        v.closed = true;
        break;
      }
    }
    return v;
  }
  std::string value(card + i, 80 - i);
  value = value.substr(0, value.find('/'));
  const auto last = value.find_last_not_of(' ');
  v.text = last == std::string::npos ? "" : value.substr(0, last + 1);
  return v;
}

// A plain integer of at most 18 digits.
bool PlainInteger(const std::string& text, std::int64_t& value) {
  const std::size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (sign == text.size() || text.size() > 18) return false;
  for (std::size_t i = sign; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  value = std::stoll(text);
  return true;
}

// A plain real or integer: sign, digits, one point, an exponent (E or D).
bool PlainNumber(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      ++digits;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0 || text.size() > 30) return false;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == text.size();
}

// The keyword's index when it is prefix followed by 1 to 3 digits; 0 otherwise.
int IndexedKeyword(const std::string& name, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  if (name.size() <= n || name.size() > n + 3 || name.compare(0, n, prefix) != 0) return 0;
  int index = 0;
  for (std::size_t i = n; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    index = index * 10 + (name[i] - '0');
  }
  return index;
}

// The cards that give an HDU (or its compressed image) its structure and the values the
// library acts on while it opens the HDU. The library's own header parser acts on an unset
// value after such a card failed to parse, overruns its buffers on a long unquoted word where
// it expects a number or a string, and divides by a tile size or a RICE block size of zero; a
// file whose cards are not plain is refused before it meets that parser. A gzip'd file is
// judged as it inflates; inflatedLimit bounds what it may hold.
// Sound, or the keyword of the damaged card (empty for one of the image's structure cards).
struct CardVerdict {
  bool sound = true;
  std::string keyword;
};

CardVerdict StructureCardsArePlain(const std::string& path, bool gzipped,
                                   std::int64_t inflatedLimit) {
  const CardVerdict structureDamaged{false, {}};
  CardReader in(path, gzipped);
  if (!in.IsOpen()) return structureDamaged;
  std::int64_t position = 0;
  const std::int64_t size = gzipped ? inflatedLimit : FileBytes(path);
  for (int hdu = 0; hdu < kMaxHdus && position < size; ++hdu) {
    std::int64_t bitpix = 0, naxis = 0, pcount = 0, gcount = 1;
    std::vector<std::int64_t> axes(999, -1);  // -1: no card
    bool haveBitpix = false, haveNaxis = false, havePcount = false, haveGcount = false;
    bool haveTfields = false, binaryTable = false, rice = false;
    // ZNAMEn and ZVALn, whichever comes first: a block size (or sample width) of zero divides.
    std::vector<std::pair<std::string, std::int64_t>> parameters(1000, {std::string(), 1});
    char card[80];
    for (int k = 0;; ++k) {
      if (!in.Read(position, card)) {
        // What follows the last HDU is not ours to judge; a header without its end is.
        return hdu > 0 && k == 0 ? CardVerdict{} : structureDamaged;
      }
      // Bytes after the last HDU that do not start another.
      if (k == 0 && hdu > 0 && std::memcmp(card, "XTENSION", 8) != 0) return {};
      position += 80;
      const std::string keyword(card, 8);
      if (keyword == "END     ") break;
      const std::string name = keyword.substr(0, keyword.find(' '));
      const bool axis = name.rfind("NAXIS", 0) == 0 && name.size() > 5;
      const bool structure = name == "BITPIX" || name == "NAXIS" || name == "PCOUNT" ||
                             name == "GCOUNT" || name == "TFIELDS" || axis;
      const int tile = IndexedKeyword(name, "ZTILE");
      const int zaxis = IndexedKeyword(name, "ZNAXIS");
      const int zval = IndexedKeyword(name, "ZVAL");
      const int zname = IndexedKeyword(name, "ZNAME");
      const bool integer = structure || tile > 0 || zaxis > 0 || name == "ZNAXIS" ||
                           name == "ZBITPIX" || name == "THEAP" || name == "ZPCOUNT" ||
                           name == "ZGCOUNT" || name == "ZTHEAP" || name == "ZDITHER0";
      const bool number = zval > 0 || name == "BSCALE" || name == "BZERO" || name == "BLANK" ||
                          name == "ZSCALE" || name == "ZZERO" || name == "ZBLANK" ||
                          IndexedKeyword(name, "TSCAL") > 0 || IndexedKeyword(name, "TZERO") > 0 ||
                          IndexedKeyword(name, "TNULL") > 0;
      const bool string = zname > 0 || name == "ZCMPTYPE" || name == "ZQUANTIZ" ||
                          name == "XTENSION" || name == "ZTENSION" ||
                          IndexedKeyword(name, "TTYPE") > 0 || IndexedKeyword(name, "TFORM") > 0 ||
                          IndexedKeyword(name, "TUNIT") > 0 || IndexedKeyword(name, "TDIM") > 0 ||
                          IndexedKeyword(name, "TDISP") > 0;
      if (!integer && !number && !string) continue;
      // The cards of the image's own structure have the documented reader's messages; the
      // others name themselves.
      const CardVerdict damaged = structure ? structureDamaged : CardVerdict{false, name};
      if (card[8] != '=') return damaged;
      const CardValue value = ValueOf(card);
      if (string) {
        // A string in quotes, closed on its card.
        if (!value.quoted || !value.closed) return damaged;
        if (zname > 0) parameters[std::size_t(zname)].first = UpperAscii(value.text);
        if (name == "XTENSION") binaryTable = value.text.rfind("BINTABLE", 0) == 0;
        if (name == "ZCMPTYPE") rice = UpperAscii(value.text).rfind("RICE_", 0) == 0;
        continue;
      }
      if (number) {
        // A number, or a string where a writer chose one (TNULLn of a text table).
        if (value.quoted ? !value.closed : !PlainNumber(value.text)) return damaged;
        if (zval > 0 && !value.quoted) {
          // The library reads a block size as an integer: 0.5 is 0.
          std::string text = value.text;
          for (char& c : text) c = c == 'D' || c == 'd' ? 'E' : c;
          double v = 1.0;
          const char* first = text.c_str() + (text[0] == '+' ? 1 : 0);
          std::from_chars(first, text.c_str() + text.size(), v);
          parameters[std::size_t(zval)].second = std::int64_t(std::clamp(v, -1e18, 1e18));
        }
        continue;
      }
      std::int64_t v = 0;
      if (value.quoted || !PlainInteger(value.text, v)) return damaged;
      haveBitpix = haveBitpix || name == "BITPIX";
      haveNaxis = haveNaxis || name == "NAXIS";
      havePcount = havePcount || name == "PCOUNT";
      haveGcount = haveGcount || name == "GCOUNT";
      haveTfields = haveTfields || name == "TFIELDS";
      if (name == "BITPIX") bitpix = v;
      if (name == "NAXIS") naxis = v;
      if (name == "PCOUNT") pcount = v;
      if (name == "GCOUNT") gcount = v;
      if (axis) {
        const int index = IndexedKeyword(name, "NAXIS");
        if (index < 1) return damaged;
        axes[std::size_t(index - 1)] = v;
      }
      if ((name == "NAXIS" || name == "TFIELDS" || name == "ZNAXIS") && (v < 0 || v > 999)) {
        return damaged;
      }
      if ((axis || name == "PCOUNT" || name == "GCOUNT" || zaxis > 0) && v < 0) return damaged;
      if (tile > 0 && v < 1) return damaged;
    }
    // Every card of the structure is there (one that failed to parse leaves the library a
    // value it never set).
    if (!haveBitpix || !haveNaxis || (hdu > 0 && (!havePcount || !haveGcount)) ||
        (binaryTable && !haveTfields)) {
      return structureDamaged;
    }
    for (std::int64_t a = 0; a < naxis; ++a) {
      if (axes[std::size_t(a)] < 0) return structureDamaged;
    }
    for (std::size_t k = 1; k < parameters.size(); ++k) {
      const auto& [parameter, v] = parameters[k];
      // The library takes a RICE image's block size and sample width from ZVAL1 and ZVAL2,
      // whatever ZNAME1 and ZNAME2 say.
      if ((parameter == "BLOCKSIZE" || parameter == "BYTEPIX" || (rice && k <= 2)) && v < 1) {
        return {false, "ZVAL" + std::to_string(k)};
      }
    }
    // On to the next HDU: the data, padded to whole blocks.
    position = (position + 2879) / 2880 * 2880;
    std::int64_t elements = naxis > 0 ? 1 : 0;
    for (std::int64_t a = 0; a < naxis; ++a) {
      if (__builtin_mul_overflow(elements, axes[std::size_t(a)], &elements)) {
        return structureDamaged;
      }
    }
    const std::int64_t sampleBytes = std::max<std::int64_t>(bitpix < 0 ? -bitpix : bitpix, 8) / 8;
    std::int64_t bytes = 0;
    if (__builtin_add_overflow(elements, pcount, &bytes) ||
        __builtin_mul_overflow(bytes, gcount, &bytes) ||
        __builtin_mul_overflow(bytes, sampleBytes, &bytes) || bytes > size ||
        __builtin_add_overflow(position, (bytes + 2879) / 2880 * 2880, &position)) {
      return structureDamaged;
    }
  }
  return {};
}

// A gzip'd file holds its inflated size (modulo 4 GiB) in its last four bytes, and the library
// reserves that much before it inflates. -1 for a file that is no gzip stream.
std::int64_t DeclaredInflatedBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char magic[2] = {};
  if (!in.read(reinterpret_cast<char*>(magic), 2) || magic[0] != 0x1f || magic[1] != 0x8b) {
    return -1;
  }
  unsigned char trailer[4] = {};
  in.seekg(-4, std::ios::end);
  if (!in.read(reinterpret_cast<char*>(trailer), 4)) return -1;
  std::int64_t declared = std::int64_t(trailer[0]) | std::int64_t(trailer[1]) << 8 |
                         std::int64_t(trailer[2]) << 16 | std::int64_t(trailer[3]) << 24;
  // The library takes a size below the file's own as one that wrapped past 4 GiB, and
  // reserves that.
  if (declared < FileBytes(path)) declared += std::int64_t(1) << 32;
  return declared;
}

// What a gzip'd file may inflate to: no more than deflate's best ratio (1032:1) allows, and no
// more than a quarter of the memory the process may use.
std::int64_t InflatedLimit(const std::string& path) {
  std::int64_t limit = FileBytes(path) * 1032 + (std::int64_t(1) << 16);
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) limit = std::min(limit, std::int64_t(pages) * pageSize / 4);
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    limit = std::min(limit, std::int64_t(as.rlim_cur / 4));
  }
  return limit;
}

Description DescribeWithLibrary(const std::string& fileName, TImgRec& image) {
  const std::string name = BareName(fileName);
  FitsLibraryLock lock;
  FitsFile handle;
  const bool gzipName = EndsWith(UpperAscii(fileName), ".GZ");
  const std::int64_t inflated = gzipName ? DeclaredInflatedBytes(fileName) : -1;
  const std::int64_t inflatedLimit = InflatedLimit(fileName);
  if (inflated > inflatedLimit) {
    return Refuse(CannotDecode(name,
                               Text(Msg::ReasonFitsTooLargeToInflate, inflated)));
  }
  if (const CardVerdict cards = StructureCardsArePlain(fileName, inflated >= 0, inflatedLimit);
      !cards.sound) {
    if (!cards.keyword.empty()) {
      return Refuse(CannotDecode(name, Text(Msg::ReasonFitsCardDamaged, cards.keyword)));
    }
    return {Verdict::NotReadable, Text(Msg::ReasonFitsStructureCard)};
  }
  if (int status = handle.Open(fileName); status != 0)
    return {Verdict::NotReadable, Reason(status)};
  fitsfile* file = handle.get();
  int status = 0;

  // The first HDU that holds an image.
  int hdu = 0;
  bool compressed = false;
  int naxis = 0;
  for (int i = 1; i <= kMaxHdus; ++i) {
    int type = 0;
    fits_movabs_hdu(file, i, &type, &status);
    if (status == END_OF_FILE && i > 1) {
      return Refuse(Text(Msg::FitsNoImage, name));
    }
    if (status != 0) {
      if (i == 1) return {Verdict::NotReadable, Reason(status)};
      return Refuse(CannotDecode(name, Reason(status)));
    }
    compressed = fits_is_compressed_image(file, &status) != 0;
    if (type != IMAGE_HDU && !compressed) continue;
    fits_get_img_dim(file, &naxis, &status);
    if (status != 0) return Refuse(CannotDecode(name, Reason(status)));
    if (naxis > 0) {
      hdu = i;
      break;
    }
  }
  if (hdu == 0)
    return Refuse(Text(Msg::FitsNoImage, name));

  int bitpix = 0;
  fits_get_img_type(file, &bitpix, &status);
  std::vector<LONGLONG> axes(std::size_t(naxis), 0);
  fits_get_img_sizell(file, naxis, axes.data(), &status);
  if (status != 0) return Refuse(CannotDecode(name, Reason(status)));
  const TypeRow* type = TypeOf(bitpix);
  if (!type)
    return {Verdict::NotReadable, Text(Msg::ReasonFitsNoSampleType, bitpix)};

  const LONGLONG width = axes[0];
  const LONGLONG height = naxis > 1 ? axes[1] : 1;
  LONGLONG planes = 1;
  for (int a = 2; a < naxis; ++a) {
    if (axes[std::size_t(a)] > 0 &&
        planes > std::numeric_limits<LONGLONG>::max() / axes[std::size_t(a)]) {
      planes = std::numeric_limits<LONGLONG>::max();
      break;
    }
    planes *= axes[std::size_t(a)];
  }
  if (naxis < 2 || (naxis > 2 && !(naxis == 3 && axes[2] == 3))) {
    return Refuse(PluralText(Msg::FitsPlanes, planes, name, planes, width, height));
  }
  const int channels = naxis == 3 ? 3 : 1;
  if (width <= 0 || height <= 0 || width > std::numeric_limits<std::int32_t>::max() ||
      height > std::numeric_limits<std::int32_t>::max()) {
    return Refuse(Text(Msg::FitsNotCorrect, name));
  }
  const std::int64_t samples = ImageDataSize(width, height, channels);
  const bool gzipped = EndsWith(UpperAscii(fileName), ".GZ");
  if (compressed || gzipped) {
    const std::int64_t limit =
        std::max(kMinSampleLimit, FileBytes(fileName) * kMaxSamplesPerFileByte);
    if (samples > limit) {
      return Refuse(CannotDecode(name, Text(Msg::ReasonFitsDeclaresTooMuch, width, height)));
    }
  }
  if (compressed && !CompressedTableIsSound(file, axes, status)) {
    return Refuse(
        CannotDecode(name, Text(Msg::ReasonFitsTiles)));
  }
  status = 0;
  if (!compressed) {
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    fits_get_hduaddrll(file, &headStart, &dataStart, &dataEnd, &status);
    if (status != 0) return Refuse(CannotDecode(name, Reason(status)));
    const std::int64_t dataBytes =
        ImageDataSize(width, height, std::int64_t(channels) * type->bytes);
    std::int64_t needed = 0;
    if (__builtin_add_overflow(std::int64_t(dataStart), dataBytes, &needed)) {
      needed = std::numeric_limits<std::int64_t>::max();
    }
    if (!gzipped && needed > FileBytes(fileName)) {
      // A plain file: the documented reader's size message.
      if (hdu == 1) return {Verdict::NotReadable, Text(Msg::ReasonFitsEndsInsideData)};
      return Refuse(CannotDecode(name, Text(Msg::ReasonFitsEndsInsideData)));
    }
  }

  // Header values: defaults as the documented reader has them, then the cards.
  ResetFITSHeaderValues(image);
  const std::vector<std::string> cards = PreparedCards(file, status);
  if (status != 0) return Refuse(CannotDecode(name, Reason(status)));
  if (hdu > 1) {
    std::string inherit;
    for (const auto& card : cards) ReadStringKeyword(card, "INHERIT", inherit);
    if (inherit != "F") {
      int type1 = 0;
      fits_movabs_hdu(file, 1, &type1, &status);
      for (const auto& card : PreparedCards(file, status)) ReadObservationKeywords(card, image);
      if (status != 0) return Refuse(CannotDecode(name, Reason(status)));
    }
  }
  for (const auto& card : cards) {
    ReadDataKeywords(card, image);
    ReadObservationKeywords(card, image);
  }
  ApplyFITSInstrumentRule(image);

  image.Loaded = true;
  image.FileName = fileName;
  image.HasBZero = true;
  image.Width = std::int32_t(width);
  image.Height = std::int32_t(height);
  image.Channels = channels;
  image.ColourPlanes = channels == 3;
  image.FileDataType = type->type;
  image.BytesPerPixel = channels * type->bytes;
  image.DataSize = ImageDataSize(width, height, image.BytesPerPixel);
  SetPixelsFromStep(image);
  image.SwapBytes = true;
  image.FlipRows = true;
  image.Hdu = hdu - 1;
  image.NullPixels = 0;
  ResolveFITSBayerPattern(image);
  return {Verdict::Read, {}};
}

// A stored value into an integer type. A damaged compressed tile can decode to values beyond
// the image's own type; they are clamped, as the cast would otherwise be undefined.
template <typename T>
T Clamped(double value) {
  if (!(value == value)) return 0;
  if (value <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (value >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return T(value);
}

// Stored value (scaling off) to a working 16-bit sample, by the rules of the documented
// conversion: 8 bits unchanged and 16 bits plus the rounded offset unless a scale other than
// 1 is declared; otherwise BZero + BScale x value, floats in [0, 1] times 65535.
struct SampleRule {
  int bitpix = 0;
  double bzero = 0.0;
  double bscale = 1.0;
  double floatScale = 1.0;
  std::int32_t offset = 0;
  std::uint16_t operator()(double stored) const {
    if (bitpix == 8 && bscale == 1.0) return Clamped<std::uint8_t>(stored);
    if (bitpix == 16 && bscale == 1.0) return OffsetSigned(Clamped<std::int16_t>(stored), offset);
    return RoundToSample((bzero + bscale * stored) * floatScale);
  }
};

void StoreNative(std::uint8_t* out, std::size_t index, int bitpix, double stored) {
  switch (bitpix) {
    case 8: {
      out[index] = Clamped<std::uint8_t>(stored);
      break;
    }
    case 16: {
      std::int16_t v = Clamped<std::int16_t>(stored);
      std::memcpy(out + 2 * index, &v, 2);
      break;
    }
    case 32: {
      std::int32_t v = Clamped<std::int32_t>(stored);
      std::memcpy(out + 4 * index, &v, 4);
      break;
    }
    case 64: {
      // A double next to the largest int64 is 2^63, where the cast is undefined.
      std::int64_t v = Clamped<std::int64_t>(stored);
      std::memcpy(out + 8 * index, &v, 8);
      break;
    }
    case -32: {
      float v = float(stored);  // read from a float: it fits
      std::memcpy(out + 4 * index, &v, 4);
      break;
    }
    default: {
      std::memcpy(out + 8 * index, &stored, 8);
      break;
    }
  }
}

}  // namespace

bool IsCompressedFITSName(const std::string& fileName) {
  const std::string upper = UpperAscii(BareName(fileName));
  for (const char* suffix : {".FITS.GZ", ".FIT.GZ", ".FTS.GZ", ".FZ"}) {
    if (EndsWith(upper, suffix) && upper.size() > std::strlen(suffix)) return true;
  }
  return false;
}

bool DeliversFITSPixels(const TImgRec& image) {
  return IsFITS(image) && PixelsFromStep(image);
}

void ReadFITSInfoWithFallback(const std::string& fileName, TImgRec& image) {
  // The library describes the record as it was before the documented reader touched it.
  TImgRec described = image;
  ReadFITSInfo(fileName, image);
  image.Refusals.clear();  // the documented reader's say comes last, if at all
  if (image.Loaded) return;
  described.Bitmap.reset();
  Description d = DescribeWithLibrary(fileName, described);
  if (d.verdict == Verdict::Read) {
    image = std::move(described);
    return;
  }
  if (d.verdict == Verdict::NotReadable && !IsCompressedFITSName(fileName)) {
    // Neither reader can use it: the documented reader's own messages.
    ReadFITSInfo(fileName, image);
    return;
  }
  if (d.verdict == Verdict::NotReadable) {
    d.message = CannotDecode(BareName(fileName),
                             d.message.empty() ? Text(Msg::ReasonNotFits) : d.message);
  }
  image.Loaded = false;
  image.ErrorText = d.message;
  AddRefusal(image, d.message);
}

namespace {

// The pixel step in this process: ReadFITSLibraryPixels without the child.
void DecodeLibraryPixels(TImgRec& image, PixelBuffer& buffer, int ConvertToBits,
                         bool allocateBuffer) {
  const std::string name = BareName(image.FileName);
  auto fail = [&](const std::string& reason) {
    image.Loaded = false;
    throw IoError(CannotDecode(name, reason));
  };
  const int bitpix = BitpixOf(image.FileDataType);
  const TypeRow* type = TypeOf(bitpix);
  if (!type || image.Width <= 0 || image.Height <= 0 ||
      (image.Channels != 1 && image.Channels != 3)) {
    image.Loaded = false;
    throw IoError(Text(Msg::LoadInvalidImageSize, name, image.Width, image.Height, image.Channels));
  }
  const std::size_t W = std::size_t(image.Width);
  const std::size_t H = std::size_t(image.Height);
  const std::size_t C = std::size_t(image.Channels);
  const std::size_t n = W * H * C;
  if (image.DataSize < 0 || std::size_t(image.DataSize) != n * std::size_t(type->bytes)) {
    image.Loaded = false;
    throw IoError(Text(Msg::LoadInconsistentSize, name));
  }

  FitsLibraryLock lock;
  FitsFile handle;
  if (int status = handle.Open(image.FileName); status != 0) fail(Reason(status));
  fitsfile* file = handle.get();
  int status = 0;
  int hduType = 0;
  fits_movabs_hdu(file, image.Hdu + 1, &hduType, &status);
  int naxis = 0;
  LONGLONG axes[3] = {0, 0, 1};
  fits_get_img_dim(file, &naxis, &status);
  fits_get_img_sizell(file, 3, axes, &status);
  if (status != 0) fail(Reason(status));
  if (axes[0] != LONGLONG(W) || axes[1] != LONGLONG(H) || (C == 3 && axes[2] != 3)) {
    fail(Text(Msg::ReasonFitsChanged));
  }
  const bool compressed = fits_is_compressed_image(file, &status) != 0;
  if (status != 0) fail(Reason(status));

  // Compressed tiles decode in bands of rows, each band through a handle of its own: the
  // library is reentrant, and decoding is most of the time a compressed frame takes. A gzip'd
  // file would be inflated once for each handle, so it keeps to one.
  std::size_t bands = 1;
  if (compressed && fits_is_reentrant() && !EndsWith(UpperAscii(image.FileName), ".GZ")) {
    bands = std::clamp<std::size_t>(std::size_t(AvailableProcessors()), 1, 8);
    bands = std::min(bands, std::max<std::size_t>(1, H / 64));
  }
  const std::string path = image.FileName;
  const int hdu = image.Hdu;
  // Runs perBand(file, band, first row, end row) for every band, the first in this thread;
  // the first failure in band order is the one thrown.
  auto inBands = [&](auto&& perBand) {
    std::vector<std::exception_ptr> errors(bands);
    auto run = [&](std::size_t band) {
      try {
        FitsFile own;
        fitsfile* f = file;
        if (band > 0) {
          if (int st = own.Open(path); st != 0) throw IoError(CannotDecode(name, Reason(st)));
          f = own.get();
          int st = 0;
          int kind = 0;
          fits_movabs_hdu(f, hdu + 1, &kind, &st);
          if (st != 0) throw IoError(CannotDecode(name, Reason(st)));
        }
        perBand(f, band, H * band / bands, H * (band + 1) / bands);
      } catch (...) {
        errors[band] = std::current_exception();
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t b = 1; b < bands; ++b) threads.emplace_back(run, b);
    run(0);
    for (auto& t : threads) t.join();
    for (auto& e : errors) {
      if (e) {
        image.Loaded = false;
        std::rethrow_exception(e);
      }
    }
  };

  if (compressed) {
    std::vector<LONGLONG> imageAxes(axes, axes + std::min(naxis, 3));
    inBands([&](fitsfile* f, std::size_t band, std::size_t, std::size_t) {
      int st = 0;
      if (!CompressedTilesAreSound(f, imageAxes, band, bands, st)) {
        throw IoError(CannotDecode(name, Text(Msg::ReasonFitsTileDamaged)));
      }
    });
  }

  // After the tiles are checked: a damaged frame takes no buffer.
  const std::size_t needed = ConvertToBits == 16  ? 2 * n
                             : ConvertToBits == 8 ? n
                                                  : std::size_t(image.DataSize);
  if (allocateBuffer) {
    buffer.Allocate(needed);
  } else if (buffer.Size() < needed) {
    image.Loaded = false;
    throw IoError(Text(Msg::LoadLargerThanBuffer, name, needed, buffer.Size()));
  }

  // The samples in file order, a run of rows of one plane at a time.
  const std::size_t chunkRows = std::max<std::size_t>(1, (std::size_t(1) << 20) / W / bands);
  auto forEachChunk = [&](fitsfile* f, std::size_t firstRow, std::size_t endRow, auto&& use) {
    // The header's own scaling is left to the conversion, which knows the instrument rules.
    int st = 0;
    fits_set_bscale(f, 1.0, 0.0, &st);
    if (st != 0) throw IoError(CannotDecode(name, Reason(st)));
    std::vector<double> values(std::min(endRow - firstRow, chunkRows) * W);
    std::vector<char> nulls(values.size());
    for (std::size_t plane = 0; plane < C; ++plane) {
      for (std::size_t row = firstRow; row < endRow; row += chunkRows) {
        const std::size_t rows = std::min(chunkRows, endRow - row);
        LONGLONG first[3] = {1, LONGLONG(row + 1), LONGLONG(plane + 1)};
        int anyNull = 0;
        if (bitpix < 0) {
          // No null check: the library would take infinities for NaN; the rules clamp them.
          fits_read_pixll(f, TDOUBLE, first, LONGLONG(rows * W), nullptr, values.data(), &anyNull,
                          &st);
          for (std::size_t i = 0; i < rows * W; ++i) nulls[i] = std::isnan(values[i]) ? 1 : 0;
        } else {
          fits_read_pixnullll(f, TDOUBLE, first, LONGLONG(rows * W), values.data(), nulls.data(),
                              &anyNull, &st);
        }
        if (st != 0) throw IoError(CannotDecode(name, Reason(st)));
        use(plane, row, rows, values.data(), nulls.data());
      }
    }
  };

  SampleRule rule;
  rule.bitpix = bitpix;
  rule.bzero = image.BZero;
  rule.bscale = image.BScale;
  rule.offset = SignedSampleOffset(image);
  if (bitpix < 0) {
    // Floats that all lie in [0, 1] are fractions of the full range.
    std::vector<char> unitRange(bands, 1);
    inBands([&](fitsfile* f, std::size_t band, std::size_t firstRow, std::size_t endRow) {
      forEachChunk(
          f, firstRow, endRow,
          [&](std::size_t, std::size_t, std::size_t rows, const double* values, const char* nulls) {
            for (std::size_t i = 0; i < rows * W && unitRange[band]; ++i) {
              if (nulls[i]) continue;
              const double v = image.BZero + image.BScale * values[i];
              if (std::isfinite(v) && (v < 0.0 || v > 1.0)) unitRange[band] = 0;
            }
          });
    });
    if (std::all_of(unitRange.begin(), unitRange.end(), [](char u) { return u != 0; })) {
      rule.floatScale = 65535.0;
    }
  }

  std::uint8_t* out = buffer.Bytes();
  std::vector<std::int64_t> nullCounts(bands, 0);
  inBands([&](fitsfile* f, std::size_t band, std::size_t firstRow, std::size_t endRow) {
    std::int64_t& nullCount = nullCounts[band];
    forEachChunk(f, firstRow, endRow,
                 [&](std::size_t plane, std::size_t row, std::size_t rows, const double* values,
                     const char* nulls) {
                   for (std::size_t r = 0; r < rows; ++r) {
                     // The first row stored is the bottom row.
                     const std::size_t base = (H - 1 - (row + r)) * W * C + plane;
                     const double* in = values + r * W;
                     const char* isNull = nulls + r * W;
                     for (std::size_t x = 0; x < W; ++x) {
                       const std::size_t index = base + x * C;
                       if (isNull[x]) {
                         ++nullCount;
                         if (ConvertToBits == 0) {
                           StoreNative(out, index, bitpix, 0.0);
                         } else if (ConvertToBits == 8) {
                           out[index] = 0;
                         } else {
                           std::memset(out + 2 * index, 0, 2);
                         }
                         continue;
                       }
                       if (ConvertToBits == 0) {
                         StoreNative(out, index, bitpix, in[x]);
                         continue;
                       }
                       const std::uint16_t s = rule(in[x]);
                       if (ConvertToBits == 8 && bitpix == 8 && rule.bscale == 1.0) {
                         out[index] = std::uint8_t(s);  // bytes stay bytes
                       } else if (ConvertToBits == 8) {
                         out[index] = std::uint8_t(s >> 8);
                       } else {
                         std::memcpy(out + 2 * index, &s, 2);
                       }
                     }
                   }
                 });
  });
  std::int64_t nullCount = 0;
  for (auto c : nullCounts) nullCount += c;
  image.NullPixels = nullCount;
  if (ConvertToBits == 16) image.BytesPerPixel = int(2 * C);
  if (ConvertToBits == 8) image.BytesPerPixel = int(C);
}

}  // namespace

void ReadFITSLibraryPixels(TImgRec& image, PixelBuffer& buffer, int ConvertToBits,
                           bool allocateBuffer) {
  // Extension HDUs (every tile-compressed image among them) and gzip'd files decode in a
  // child; a plain primary image is read in place by the library. (Fuzzing keeps them all in
  // this process, where its sanitizers see them.)
  const bool untrusted = image.Hdu > 0 || EndsWith(UpperAscii(image.FileName), ".GZ");
#ifdef FRAMESTACK_DECODE_IN_PROCESS
  const bool inChild = false;
#else
  const bool inChild = untrusted && !InDecoderChild() && DecodersRunInChildren();
#endif
  const TypeRow* type = TypeOf(BitpixOf(image.FileDataType));
  if (!inChild || !type || image.Width <= 0 || image.Height <= 0 ||
      (image.Channels != 1 && image.Channels != 3)) {
    DecodeLibraryPixels(image, buffer, ConvertToBits, allocateBuffer);
    return;
  }
  const std::string name = BareName(image.FileName);
  const std::size_t n =
      std::size_t(image.Width) * std::size_t(image.Height) * std::size_t(image.Channels);
  const std::size_t needed = ConvertToBits == 16  ? 2 * n
                             : ConvertToBits == 8 ? n
                                                  : n * std::size_t(type->bytes);
  if (!allocateBuffer && buffer.Size() < needed) {
    image.Loaded = false;
    throw IoError(Text(Msg::LoadLargerThanBuffer, name, needed, buffer.Size()));
  }
  // The child may hold a few times the frame's samples as doubles (the decoded chunks, the
  // library's tiles, a gzip'd file inflated whole), and room for its threads.
  DecoderLimits limits;
  limits.memoryBytes = (std::int64_t(512) << 20) + std::int64_t(n) * 8 * 4 +
                       std::clamp<std::int64_t>(DeclaredInflatedBytes(image.FileName), 0,
                                                InflatedLimit(image.FileName));
  limits.seconds = int(std::clamp<std::int64_t>(60 + std::int64_t(n) / 250000, 60, 3600));
  try {
    DecodeInChild(
        image.FileName, needed, limits,
        [&](std::uint8_t* out, DecoderValues& values) {
          TImgRec decoded = image;
          PixelBuffer own;
          DecodeLibraryPixels(decoded, own, ConvertToBits, true);
          std::memcpy(out, own.Bytes(), needed);
          values.value[0] = decoded.NullPixels;
          values.value[1] = decoded.BytesPerPixel;
        },
        [&](const std::uint8_t* out, const DecoderValues& values) {
          if (allocateBuffer) buffer.Allocate(needed);
          std::memcpy(buffer.Bytes(), out, needed);
          image.NullPixels = values.value[0];
          image.BytesPerPixel = int(values.value[1]);
        });
  } catch (...) {
    image.Loaded = false;
    throw;
  }
}

}  // namespace framestack
