// The CFITSIO path behind the documented FITS reader. Files are opened as plain disk files
// (never through the library's extended file-name syntax), so a name holding "[", "(", a
// leading "-" or "mem://" still means the file that the user chose.
#include "core/io/fits/FITSLibrary.h"

#include <fitsio.h>
#include <zlib.h>

#include <algorithm>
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
#include "core/io/frame/ReaderSupport.h"
#include "core/io/frame/SampleConversion.h"
#include "core/io/frame/SampleOps.h"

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

// A library built without its own locks is used by one thread at a time.
class LibraryLock {
 public:
  LibraryLock() {
    if (!fits_is_reentrant()) lock_ = std::unique_lock<std::mutex>(Mutex());
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  std::unique_lock<std::mutex> lock_;
};

std::string Reason(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  return text;
}

class FitsHandle {
 public:
  FitsHandle() = default;
  ~FitsHandle() {
    if (file_) {
      int status = 0;
      fits_close_file(file_, &status);
    }
  }
  FitsHandle(const FitsHandle&) = delete;
  FitsHandle& operator=(const FitsHandle&) = delete;
  // 0 or the library's status.
  int Open(const std::string& path) {
    int status = 0;
    fits_open_diskfile(&file_, path.c_str(), READONLY, &status);
    if (status != 0) file_ = nullptr;
    return status;
  }
  fitsfile* get() const { return file_; }

 private:
  fitsfile* file_ = nullptr;
};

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

// Every RICE_1, GZIP and PLIO_1 tile of the current (compressed) HDU, by RiceTileIsSound,
// GzipTileIsSound and PlioTileIsSound.
bool CompressedTilesAreSound(fitsfile* file, const std::vector<LONGLONG>& axes, std::size_t band,
                             std::size_t bands, int& status) {
  char method[FLEN_VALUE] = {};
  int keyStatus = 0;
  fits_read_key(file, TSTRING, "ZCMPTYPE", method, nullptr, &keyStatus);
  const std::string compression = keyStatus == 0 ? std::string(method) : "";
  const bool rice = compression == "RICE_1";
  const bool gzip = compression == "GZIP_1" || compression == "GZIP_2";
  const bool plio = compression == "PLIO_1";
  if (!rice && !gzip && !plio) return true;
  int blockSize = 32;
  int bytePix = 4;
  for (int k = 1; k < 10; ++k) {
    char name[FLEN_VALUE] = {};
    int v = 0;
    keyStatus = 0;
    fits_read_key(file, TSTRING, ("ZNAME" + std::to_string(k)).c_str(), name, nullptr, &keyStatus);
    if (keyStatus != 0) break;
    fits_read_key(file, TINT, ("ZVAL" + std::to_string(k)).c_str(), &v, nullptr, &keyStatus);
    if (keyStatus != 0) break;
    if (UpperAscii(name) == "BLOCKSIZE") blockSize = v;
    if (UpperAscii(name) == "BYTEPIX") bytePix = v;
  }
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
    LONGLONG rest = row - 1;
    for (std::size_t i = 0; i < axes.size(); ++i) {
      const LONGLONG along = (axes[i] + tile[i] - 1) / tile[i];
      const LONGLONG index = rest % along;
      rest /= along;
      pixels *= std::min(tile[i], axes[i] - index * tile[i]);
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
  }
  return status == 0;
}

// The cards that give an HDU its structure, each a plain integer in a sane range. The
// library's own header parser has been seen to act on an unset value after such a card
// failed to parse; a file whose structure cards are not plain is refused before it meets that
// parser. (Gzip'd files are only seen through the library.)
bool StructureCardsArePlain(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::int64_t position = 0;
  const std::int64_t size = FileBytes(path);
  for (int hdu = 0; hdu < kMaxHdus && position < size; ++hdu) {
    std::int64_t bitpix = 0, naxis = 0, pcount = 0, gcount = 1;
    std::vector<std::int64_t> axes;
    char card[80];
    for (;;) {
      in.seekg(position);
      if (!in.read(card, 80)) return hdu > 0;  // what follows the last HDU is not ours to judge
      position += 80;
      const std::string keyword(card, 8);
      if (keyword == "END     ") break;
      const std::string name = keyword.substr(0, keyword.find(' '));
      const bool axis = name.rfind("NAXIS", 0) == 0 && name.size() > 5;
      if (name != "BITPIX" && name != "NAXIS" && name != "PCOUNT" && name != "GCOUNT" &&
          name != "TFIELDS" && !axis) {
        continue;
      }
      if (card[8] != '=') return false;
      std::string value(card + 10, 70);
      value = value.substr(0, value.find('/'));
      const auto first = value.find_first_not_of(' ');
      const auto last = value.find_last_not_of(' ');
      if (first == std::string::npos) return false;
      value = value.substr(first, last - first + 1);
      const std::size_t sign = value[0] == '-' || value[0] == '+' ? 1 : 0;
      if (sign == value.size() || value.size() > 18) return false;
      for (std::size_t i = sign; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return false;
      }
      const std::int64_t v = std::stoll(value);
      if (name == "BITPIX") bitpix = v;
      if (name == "NAXIS") naxis = v;
      if (name == "PCOUNT") pcount = v;
      if (name == "GCOUNT") gcount = v;
      if (axis) axes.push_back(v);
      if ((name == "NAXIS" || name == "TFIELDS") && (v < 0 || v > 999)) return false;
      if ((axis || name == "PCOUNT" || name == "GCOUNT") && v < 0) return false;
    }
    // On to the next HDU: the data, padded to whole blocks.
    position = (position + 2879) / 2880 * 2880;
    std::int64_t elements = naxis > 0 ? 1 : 0;
    for (std::int64_t a = 0; a < naxis && a < std::int64_t(axes.size()); ++a) {
      if (__builtin_mul_overflow(elements, axes[std::size_t(a)], &elements)) return false;
    }
    const std::int64_t sampleBytes = std::max<std::int64_t>(bitpix < 0 ? -bitpix : bitpix, 8) / 8;
    std::int64_t bytes = 0;
    if (__builtin_add_overflow(elements, pcount, &bytes) ||
        __builtin_mul_overflow(bytes, gcount, &bytes) ||
        __builtin_mul_overflow(bytes, sampleBytes, &bytes) || bytes > size ||
        __builtin_add_overflow(position, (bytes + 2879) / 2880 * 2880, &position)) {
      return false;
    }
  }
  return true;
}

Description DescribeWithLibrary(const std::string& fileName, TImgRec& image) {
  const std::string name = BareName(fileName);
  LibraryLock lock;
  FitsHandle handle;
  if (!EndsWith(UpperAscii(fileName), ".GZ") && !StructureCardsArePlain(fileName)) {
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

void ReadFITSLibraryPixels(TImgRec& image, PixelBuffer& buffer, int ConvertToBits,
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

  LibraryLock lock;
  FitsHandle handle;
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

  const std::size_t needed = ConvertToBits == 16  ? 2 * n
                             : ConvertToBits == 8 ? n
                                                  : std::size_t(image.DataSize);
  if (allocateBuffer) {
    buffer.Allocate(needed);
  } else if (buffer.Size() < needed) {
    image.Loaded = false;
    throw IoError(Text(Msg::LoadLargerThanBuffer, name, needed, buffer.Size()));
  }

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
        FitsHandle own;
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

}  // namespace framestack
