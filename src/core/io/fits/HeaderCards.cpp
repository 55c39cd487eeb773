/*
 * Reads the header cards of a frame's first image with at least one axis, and looks values up in
 * them. Names ending in .gz are streamed through zlib block by block; other names go through
 * CFITSIO under its lock. Both paths walk the HDUs in order, and for an image in an extension they
 * merge in the primary header unless INHERIT is F. An empty list stands for failure as well as for
 * no image. The cards then feed HeaderCardValue, on which the number lookups and the unit
 * comparison at the end are built.
 */
#include "core/io/fits/HeaderCards.h"

#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "core/io/fits/FitsFile.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {

namespace {

// As many HDUs as the loader looks through for the image.
constexpr int kMaxHdus = 1000;

// The cards of the current HDU; false when one cannot be read.
bool CardsOfHdu(fitsfile* file, std::vector<std::string>& cards) {
  // The count leaves out the END card, and records are numbered from 1. On failure the cards read
  // so far stay in the vector, so callers drop it.
  int status = 0;
  int keys = 0;
  if (fits_get_hdrspace(file, &keys, nullptr, &status) != 0) return false;
  for (int k = 1; k <= keys; ++k) {
    char record[FLEN_CARD] = {};
    if (fits_read_record(file, k, record, &status) != 0) return false;
    std::string text(record, std::min<std::size_t>(std::strlen(record), 80));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    cards.push_back(std::move(text));
  }
  return true;
}

// The keyword fills the first eight columns, padded with blanks: "NAXIS1  = 100" gives "NAXIS1".
std::string KeywordOf(const std::string& card) {
  std::string keyword = card.substr(0, std::min<std::size_t>(card.size(), 8));
  while (!keyword.empty() && keyword.back() == ' ') keyword.pop_back();
  return keyword;
}

std::optional<double> NumberCard(const std::vector<std::string>& cards, const char* keyword) {
  const std::optional<std::string> text = HeaderCardValue(cards, keyword);
  if (!text) return std::nullopt;
  // FITS allows a D exponent.
  std::string number = *text;
  for (char& c : number) {
    if (c == 'D' || c == 'd') c = 'E';
  }
  // The whole text must be one finite number: "1.5D3" becomes "1.5E3" and gives 1500, while "12 m"
  // gives nothing.
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (end == number.c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The primary header's cards, less those of keywords the extension sets itself, then the
// extension's.
std::vector<std::string> MergedCards(const std::vector<std::string>& primary,
                                     const std::vector<std::string>& own) {
  // Cards lose their trailing blanks on reading, so one that ends at its "=" has nine characters
  // and doesn't count as setting its keyword; the primary's card then survives.
  auto valued = [](const std::string& card) {
    return card.size() >= 10 && card.compare(8, 2, "= ") == 0;
  };
  std::set<std::string> ownKeywords;
  for (const std::string& card : own) {
    if (valued(card)) ownKeywords.insert(KeywordOf(card));
  }
  std::vector<std::string> cards;
  bool lastKept = true;
  for (const std::string& card : primary) {
    // A CONTINUE card carries on the string of the card before it, so it is kept or dropped with
    // that card; alone it would extend the wrong string.
    if (KeywordOf(card) == "CONTINUE") {
      if (lastKept) cards.push_back(card);
      continue;
    }
    // HeaderCardValue takes the first match and the primary's cards come first, so a primary card
    // left in here would hide the extension's value. COMMENT and HISTORY cards set no value and
    // stay from both headers.
    lastKept = !valued(card) || ownKeywords.count(KeywordOf(card)) == 0;
    if (lastKept) cards.push_back(card);
  }
  cards.insert(cards.end(), own.begin(), own.end());
  return cards;
}

bool EndsWithGz(const std::string& path) {
  if (path.size() < 3) return false;
  const std::string tail = path.substr(path.size() - 3);
  return tail == ".gz" || tail == ".GZ" || tail == ".Gz" || tail == ".gZ";
}

// Whole decimal integers only: "2" is read, "2.0" gives nothing.
std::optional<long long> IntegerCard(const std::vector<std::string>& cards, const char* keyword) {
  const std::optional<std::string> text = HeaderCardValue(cards, keyword);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0') return std::nullopt;
  return value;
}

// The image headers of a gzip'd frame, streamed: the library would inflate the whole file
// into memory to show a header. HDUs before the image are skipped by their declared size.
std::vector<std::string> GzipHeaderCards(const std::string& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return {};
  std::vector<std::string> primary, image;
  // A FITS block, 36 cards of 80 characters. Headers and data both fill whole blocks, so each HDU
  // starts on a block boundary.
  std::vector<char> block(2880);
  bool failed = false;
  int imageHdu = 0;
  for (int hdu = 1; hdu <= kMaxHdus && imageHdu == 0 && !failed; ++hdu) {
    std::vector<std::string> cards;
    bool ended = false;
    while (!ended) {
      // A short read also marks the end of the file, so a file without an image leaves the loop
      // here and yields no cards.
      if (gzread(in, block.data(), unsigned(block.size())) != int(block.size())) {
        failed = true;
        break;
      }
      for (std::size_t at = 0; at < block.size() && !ended; at += 80) {
        std::string card(block.data() + at, 80);
        while (!card.empty() && card.back() == ' ') card.pop_back();
        if (card == "END") {
          ended = true;
        } else {
          cards.push_back(std::move(card));
        }
      }
    }
    if (failed) break;
    const long long naxis = IntegerCard(cards, "NAXIS").value_or(0);
    const bool compressed = HeaderCardValue(cards, "ZIMAGE") == std::optional<std::string>("T");
    if (hdu == 1) primary = cards;
    if ((naxis > 0 && !HeaderCardValue(cards, "XTENSION")) ||
        (HeaderCardValue(cards, "XTENSION") == std::optional<std::string>("IMAGE") && naxis > 0) ||
        compressed) {
      image = cards;
      imageHdu = hdu;
      break;
    }
    // On past this HDU's data, padded to whole blocks.
    long long elements = naxis > 0 ? 1 : 0;
    for (long long a = 1; a <= naxis; ++a) {
      const long long length = IntegerCard(cards, ("NAXIS" + std::to_string(a)).c_str()).value_or(0);
      if (length < 0 || (length > 0 && elements > (1LL << 50) / length)) return {};
      elements *= length;
    }
    // For 16-bit samples, 100 x 50, without PCOUNT or GCOUNT: 2 * 1 * (0 + 5000) = 10000 bytes,
    // rounded up below to 4 blocks or 11520. An HDU without data stays at 0.
    const long long bytes =
        std::llabs(IntegerCard(cards, "BITPIX").value_or(8)) / 8 *
        IntegerCard(cards, "GCOUNT").value_or(1) * (IntegerCard(cards, "PCOUNT").value_or(0) + elements);
    long long left = (bytes + 2879) / 2880 * 2880;
    while (left > 0 && !failed) {
      const int step = int(std::min<long long>(left, (long long)block.size()));
      if (gzread(in, block.data(), unsigned(step)) != step) failed = true;
      left -= step;
    }
  }
  gzclose(in);
  if (failed || imageHdu == 0) return {};
  if (imageHdu == 1) return image;
  // The extension's own keywords win over the primary's, as for plain files.
  const std::optional<std::string> inherit = HeaderCardValue(image, "INHERIT");
  if (inherit && *inherit == "F") return image;
  return MergedCards(primary, image);
}

}  // namespace

std::vector<std::string> ReadFrameHeaderCards(const std::string& framePath) {
  if (EndsWithGz(framePath)) return GzipHeaderCards(framePath);
  // Declared before the handle, so it is released after it and the file is closed while the lock
  // is still held.
  FitsLibraryLock lock;
  FitsFile handle(framePath);
  fitsfile* file = handle.get();
  if (file == nullptr) return {};
  int imageHdu = 0;
  for (int i = 1; i <= kMaxHdus; ++i) {
    int type = 0;
    int status = 0;
    if (fits_movabs_hdu(file, i, &type, &status) != 0) return {};
    const bool compressed = fits_is_compressed_image(file, &status) != 0;
    if (type != IMAGE_HDU && !compressed) continue;
    int naxis = 0;
    if (fits_get_img_dim(file, &naxis, &status) != 0) return {};
    // A primary HDU without axes is passed over, as in files that keep their image in an
    // extension.
    if (naxis > 0) {
      imageHdu = i;
      break;
    }
  }
  if (imageHdu == 0) return {};
  // CardsOfHdu reads the current HDU, so the image's cards are taken before the move back to HDU
  // 1.
  std::vector<std::string> own;
  if (!CardsOfHdu(file, own)) return {};
  if (imageHdu == 1) return own;
  const std::optional<std::string> inherit = HeaderCardValue(own, "INHERIT");
  if (inherit && *inherit == "F") return own;
  std::vector<std::string> primary;
  int type = 0;
  int status = 0;
  if (fits_movabs_hdu(file, 1, &type, &status) != 0 || !CardsOfHdu(file, primary)) return {};
  return MergedCards(primary, own);
}

// The first card that has the keyword and a value indicator decides, even when its value is empty
// or can't be parsed: the result is then nothing, and later duplicates aren't tried.
std::optional<std::string> HeaderCardValue(const std::vector<std::string>& cards,
                                           const std::string& keyword) {
  for (const std::string& card : cards) {
    if (KeywordOf(card) != keyword || card.size() < 10 || card.compare(8, 2, "= ") != 0)
      continue;
    char copy[FLEN_CARD] = {};
    std::memcpy(copy, card.data(), std::min<std::size_t>(card.size(), 80));
    char value[FLEN_VALUE] = {};
    char comment[FLEN_COMMENT] = {};
    int status = 0;
    if (fits_parse_value(copy, value, comment, &status) != 0 || value[0] == '\0') {
      fits_clear_errmsg();
      return std::nullopt;
    }
    std::string text = value;
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
      // A quoted string: '' stands for one quote; trailing blanks are no part of it.
      std::string unquoted;
      // Stops before the closing quote and skips the second of a doubled pair: 'a''b' gives a'b.
      for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        unquoted += text[i];
        if (text[i] == '\'' && text[i + 1] == '\'') ++i;
      }
      while (!unquoted.empty() && unquoted.back() == ' ') unquoted.pop_back();
      text = unquoted;
    }
    return text;
  }
  return std::nullopt;
}

// Compares the zero and scale that the load applies with those the header states. For in-place
// bytes under BZERO 10 and BSCALE 2, the load uses 0 and 1, so Offset is -10, HeaderScale 2 and
// ScaleDiffers true.
DocumentedUnits DocumentedUnitsOf(const TImgRec& image, const std::vector<std::string>& cards) {
  DocumentedUnits units;
  const double headerZero = NumberCard(cards, "BZERO").value_or(0.0);
  const double headerScale = NumberCard(cards, "BSCALE").value_or(1.0);
  units.HeaderScale = headerScale;
  // The documented load: stored x scale + zero, as each sample type is converted.
  const SampleKind kind = SampleKindOf(image.FileDataType);
  const bool inPlace = image.DataOffset >= 0;
  double zero = image.BZero;
  double scale = image.BScale;
  // Bytes read in place, or with a scale of 1, are taken as stored, so the record's BZero has no
  // part in them. Other scales keep the record's pair.
  if (kind == SampleKind::Byte && (inPlace || image.BScale == 1.0)) {
    zero = 0.0;
    scale = 1.0;
  } else if (kind == SampleKind::SmallInt && (inPlace || image.BScale == 1.0)) {
    // 16-bit samples take their zero from SignedSampleOffset instead of the record's BZero.
    zero = double(SignedSampleOffset(image));
    scale = 1.0;
  }
  units.Offset = zero - headerZero;
  units.ScaleDiffers = scale != headerScale;
  units.FloatSamples = kind == SampleKind::Single || kind == SampleKind::Double;
  return units;
}

}  // namespace framestack
