#include "core/io/fits/HeaderCards.h"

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
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (end == number.c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string> ReadFrameHeaderCards(const std::string& framePath) {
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
    if (naxis > 0) {
      imageHdu = i;
      break;
    }
  }
  if (imageHdu == 0) return {};
  std::vector<std::string> own;
  if (!CardsOfHdu(file, own)) return {};
  if (imageHdu == 1) return own;
  const std::optional<std::string> inherit = HeaderCardValue(own, "INHERIT");
  if (inherit && *inherit == "F") return own;
  std::vector<std::string> primary;
  int type = 0;
  int status = 0;
  if (fits_movabs_hdu(file, 1, &type, &status) != 0 || !CardsOfHdu(file, primary)) return {};
  // A keyword the image's own header sets is the image's: the primary's card of it goes.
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
    if (KeywordOf(card) == "CONTINUE") {
      if (lastKept) cards.push_back(card);
      continue;
    }
    lastKept = !valued(card) || ownKeywords.count(KeywordOf(card)) == 0;
    if (lastKept) cards.push_back(card);
  }
  cards.insert(cards.end(), own.begin(), own.end());
  return cards;
}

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
  if (kind == SampleKind::Byte && (inPlace || image.BScale == 1.0)) {
    zero = 0.0;
    scale = 1.0;
  } else if (kind == SampleKind::SmallInt && (inPlace || image.BScale == 1.0)) {
    zero = double(SignedSampleOffset(image));
    scale = 1.0;
  }
  units.Offset = zero - headerZero;
  units.ScaleDiffers = scale != headerScale;
  units.FloatSamples = kind == SampleKind::Single || kind == SampleKind::Double;
  return units;
}

}  // namespace framestack
