#include "core/io/fits/HeaderChecks.h"

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/base/Paths.h"

namespace framestack {
namespace {

// Extensions are looked through one by one; a damaged file may claim endless ones.
constexpr int kMaxHdus = 1000;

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

}  // namespace

std::int64_t FileBytes(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : std::int64_t(size);
}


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
      // The library finds a keyword whatever its letters' case (ZTILe1 is its ZTILE1).
      const std::string name = UpperAscii(keyword.substr(0, keyword.find(' ')));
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
  // Deflate's best ratio is 1032:1, but no real frame compresses half as well: past 256 MiB a
  // file may inflate to 512 times its size, as a decoded frame may (the loader's bomb rule).
  const std::int64_t bytes = FileBytes(path);
  std::int64_t limit = std::max(bytes * 512, std::int64_t(256) << 20);
  limit = std::min(limit, bytes * 1032 + (std::int64_t(1) << 16));
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) limit = std::min(limit, std::int64_t(pages) * pageSize / 4);
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    limit = std::min(limit, std::int64_t(as.rlim_cur / 4));
  }
  return limit;
}

}  // namespace framestack
