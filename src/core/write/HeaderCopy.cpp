/*
 * Sorts FITS header cards into groups by keyword and picks those a derived file may carry.
 * GroupOfCard decides the group with three regex tables; Select applies one common filter plus a
 * choice of groups, which CopiedHeaderCards and ResampledHeaderCards supply. MovedGridCards stands
 * apart: it filters out no group but rewrites the pixel positions among the Grid cards for a
 * shifted origin.
 */
#include "core/write/HeaderCopy.h"

#include <fitsio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace framestack {

namespace {

bool Matches(const std::string& keyword, const std::regex& pattern) {
  // The whole keyword must match, not a part of it, so DATE in the structural pattern does not
  // catch DATE-OBS.
  return std::regex_match(keyword, pattern);
}

bool IsStructural(const std::string& keyword) {
  static const std::regex pattern(
      "SIMPLE|XTENSION|BITPIX|NAXIS[0-9]*|EXTEND|PCOUNT|GCOUNT|GROUPS|BZERO|BSCALE|BLANK|"
      "DATAMIN|DATAMAX|CHECKSUM|DATASUM|END|INHERIT|EXTNAME|EXTVER|EXTLEVEL|DATE|"
      // a table's own cards, as a compressed image's header holds them
      "TFIELDS|THEAP|T(FORM|TYPE|UNIT|NULL|SCAL|ZERO|DISP|DIM|BCOL|LMIN|LMAX|DMIN|DMAX)[0-9]+|"
      // tile compression
      "ZIMAGE|ZCMPTYPE|ZBITPIX|ZNAXIS[0-9]*|ZTILE[0-9]+|ZNAME[0-9]+|ZVAL[0-9]+|ZMASKCMP|"
      "ZSIMPLE|ZTENSION|ZEXTEND|ZBLOCKED|ZPCOUNT|ZGCOUNT|ZHECKSUM|ZDATASUM|ZQUANTIZ|"
      "ZDITHER0|ZBLANK|ZSCALE|ZZERO");
  return Matches(keyword, pattern);
}

bool IsGrid(const std::string& keyword) {
  // The optional last letter takes in alternate systems: CRPIX1 and CRPIX1A both match, as do
  // CD1_2 and CD1_2A.
  static const std::regex pattern(
      // the WCS, primary and alternate ([A-Z] suffix)
      "(CRPIX|CRVAL|CDELT|CTYPE|CUNIT|CRDER|CSYER|CROTA|CNAME)[0-9]+[A-Z]?|"
      "(PC|CD|PV|PS)[0-9]+_[0-9]+[A-Z]?|"
      "(WCSAXES|LONPOLE|LATPOLE|RADESYS|EQUINOX|WCSNAME|RESTFRQ|RESTWAV|SPECSYS|SSYSOBS|"
      "VELOSYS|MJDREF)[A-Z]?|RADECSYS|EPOCH|RESTFREQ|"
      // SIP and the lookup-table distortions
      "(A|B|AP|BP)_(ORDER|DMAX|[0-9]+_[0-9]+)|(CPDIS|CQDIS|CPERR|CQERR|DP|DQ|D2IMDIS|D2IMERR)"
      "[0-9]+|D2IMEXT|NPOLEXT|"
      // the observer the coordinates are seen from
      "(HGLN|HGLT|CRLN|CRLT|DSUN|RSUN|HEEX|HEEY|HEEZ|HEQX|HEQY|HEQZ|HCIX|HCIY|HCIZ|HAEX|HAEY|"
      "HAEZ|GAEX|GAEY|GAEZ|GEIX|GEIY|GEIZ|GSEX|GSEY|GSEZ)_OBS|OBS_V[RWN]|RSUN_REF|DSUN_REF|"
      "SOLAR_B0|SOLAR_P|SOLAR_P0|CAR_ROT|OBSGEO-[XYZLBH]|"
      // the Sun's place on the pixel grid
      "X0_MP|Y0_MP|X0_LF|Y0_LF|R_SUN|SOLAR_R|SOLAR_X|SOLAR_Y|CENTER_X|CENTER_Y");
  return Matches(keyword, pattern);
}

bool IsPixelValues(const std::string& keyword) {
  static const std::regex pattern(
      "DATA(MEAN|MEDN|RMS|SKEW|KURT|VALS|AVG|SDEV)|DATAP[0-9][0-9]|MISSVALS|TOTVALS|PERCENTD|"
      "NSATPIX");
  return Matches(keyword, pattern);
}

// The two cards the FITS library puts into every primary header it creates.
bool IsLibraryComment(const std::string& card) {
  return card.rfind("COMMENT   FITS (Flexible Image Transport System) format is", 0) == 0 ||
         card.rfind("COMMENT   and Astrophysics', volume 376, page 359", 0) == 0;
}

// A header holds printable ASCII alone; a damaged card is not passed on.
bool IsPrintable(const std::string& card) {
  return std::all_of(card.begin(), card.end(),
                     [](char c) { return c >= 32 && c <= 126; });
}

// The cards of groups wanted, CONTINUE cards with the card they continue.
template <typename Wanted>
std::vector<std::string> Select(const std::vector<std::string>& cards,
                                const std::vector<std::string>& ownKeywords, Wanted wanted) {
  std::vector<std::string> out;
  bool lastKept = false;
  for (const std::string& card : cards) {
    const std::string keyword = CardKeyword(card);
    if (keyword == "CONTINUE") {
      // lastKept starts false, so a CONTINUE card with nothing before it is dropped. One dropped
      // for its bytes also ends the chain, since later pieces would otherwise attach to the wrong
      // text.
      lastKept = lastKept && IsPrintable(card);
      if (lastKept) out.push_back(card);
      continue;
    }
    const CardGroup group = GroupOfCard(card);
    // Structural and PixelValues are refused whatever wanted says, so no caller can let them
    // through. The result is remembered for CONTINUE cards that may follow.
    lastKept = group != CardGroup::Structural && group != CardGroup::PixelValues &&
               !IsLibraryComment(card) && IsPrintable(card) && wanted(group) &&
               std::find(ownKeywords.begin(), ownKeywords.end(), keyword) == ownKeywords.end();
    if (lastKept) out.push_back(card);
  }
  return out;
}

}  // namespace

std::string CardKeyword(const std::string& card) {
  std::string keyword = card.substr(0, std::min<std::size_t>(card.size(), 8));
  while (!keyword.empty() && keyword.back() == ' ') keyword.pop_back();
  return keyword;
}

CardGroup GroupOfCard(const std::string& card) {
  const std::string keyword = CardKeyword(card);
  // Commentary cards and HIERARCH ones describe no array and no grid.
  const bool valued = card.size() >= 10 && card.compare(8, 2, "= ") == 0;
  // END carries no "= ", so the structural pattern below would not get to see it and it needs its
  // own test here.
  if (!valued) return keyword == "END" ? CardGroup::Structural : CardGroup::Other;
  if (IsStructural(keyword)) return CardGroup::Structural;
  if (IsGrid(keyword)) return CardGroup::Grid;
  if (IsPixelValues(keyword)) return CardGroup::PixelValues;
  return CardGroup::Other;
}

std::vector<std::string> CopiedHeaderCards(const std::vector<std::string>& cards,
                                           const std::vector<std::string>& ownKeywords) {
  return Select(cards, ownKeywords, [](CardGroup) { return true; });
}

std::vector<std::string> ResampledHeaderCards(const std::vector<std::string>& frameCards,
                                              const std::vector<std::string>& referenceCards,
                                              const std::vector<std::string>& ownKeywords) {
  // The two selections are complementary: a CRVAL1 in frameCards is dropped, and the one in
  // referenceCards is appended after the frame's other cards, so grid cards come from the
  // reference alone.
  std::vector<std::string> out =
      Select(frameCards, ownKeywords, [](CardGroup g) { return g != CardGroup::Grid; });
  const std::vector<std::string> grid =
      Select(referenceCards, ownKeywords, [](CardGroup g) { return g == CardGroup::Grid; });
  out.insert(out.end(), grid.begin(), grid.end());
  return out;
}

std::vector<std::string> MovedGridCards(const std::vector<std::string>& cards, double dx,
                                        double dy) {
  static const std::regex alongX("CRPIX1[A-Z]?|X0_MP|X0_LF|SOLAR_X|CENTER_X");
  static const std::regex alongY("CRPIX2[A-Z]?|Y0_MP|Y0_LF|SOLAR_Y|CENTER_Y");
  std::vector<std::string> out;
  for (const std::string& card : cards) {
    const std::string keyword = CardKeyword(card);
    const bool x = Matches(keyword, alongX), y = !x && Matches(keyword, alongY);
    const double by = x ? dx : dy;
    // A zero shift returns the card untouched, so its number keeps its spelling. The group test
    // passes through a card whose keyword fits but which has no value indicator.
    if ((!x && !y) || by == 0.0 || GroupOfCard(card) != CardGroup::Grid) {
      out.push_back(card);
      continue;
    }
    char copy[FLEN_CARD] = {};
    // The buffer is zeroed and longer than the 80 bytes copied at most, so the text stays
    // terminated.
    std::memcpy(copy, card.data(), std::min<std::size_t>(card.size(), 80));
    char value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
    int status = 0;
    fits_parse_value(copy, value, comment, &status);
    std::string number = value;
    // FITS allows D as an exponent letter but strtod does not read it: 5.125D2 becomes 5.125E2,
    // which is 512.5.
    for (char& c : number) {
      if (c == 'D' || c == 'd') c = 'E';
    }
    char* end = nullptr;
    const double position = std::strtod(number.c_str(), &end);
    // An empty value needs its own test, because strtod then stops at the terminator just as it
    // does after a full number. A quoted string stops at its quote and is dropped as well.
    if (status != 0 || number.empty() || *end != '\0') {
      // Not a number: the card cannot say the moved position, so it goes.
      fits_clear_errmsg();
      continue;
    }
    // The shortest text that reads back as the moved position.
    const double target = position + by;
    char moved[FLEN_VALUE] = {};
    // Seventeen significant digits bring back every finite double, so the loop finds a faithful
    // text there at the latest. A position of 512.5 moved by -100 gives 412.5 at the first try,
    // with 15 digits.
    for (int digits = 15; digits <= 17; ++digits) {
      std::snprintf(moved, sizeof moved, "%.*G", digits, target);
      if (std::strtod(moved, nullptr) == target) break;
    }
    // A whole result such as 412 becomes "412." so that the card still holds a floating-point
    // value.
    if (std::strpbrk(moved, ".E") == nullptr) std::strcat(moved, ".");
    char made[FLEN_CARD] = {};
    fits_make_key(keyword.c_str(), moved, comment, made, &status);
    if (status != 0) {
      fits_clear_errmsg();
      continue;
    }
    std::string text = made;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.push_back(text);
  }
  return out;
}

}  // namespace framestack
