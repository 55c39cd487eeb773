#include "core/io/fits/FrameCards.h"

#include <fitsio.h>

#include <algorithm>
#include <cstring>

namespace framestack {

std::vector<std::string> FrameCards(const std::string& frame) {
  std::vector<std::string> cards;
  fitsfile* file = nullptr;
  int status = 0;
  if (fits_open_diskfile(&file, frame.c_str(), READONLY, &status) != 0) {
    fits_clear_errmsg();
    return cards;
  }
  int count = 0, more = 0;
  fits_get_hdrspace(file, &count, &more, &status);
  static const char* const kStructure[] = {"SIMPLE", "BITPIX", "NAXIS",    "EXTEND", "BZERO",
                                           "BSCALE", "BLANK",  "CHECKSUM", "DATASUM", "PCOUNT",
                                           "GCOUNT", "END",    "DATE"};
  for (int k = 1; k <= count && status == 0; ++k) {
    char card[FLEN_CARD] = {};
    if (fits_read_record(file, k, card, &status) != 0) break;
    std::string keyword(card, std::min<std::size_t>(8, std::strlen(card)));
    keyword.erase(keyword.find_last_not_of(' ') + 1);
    bool structure = false;
    for (const char* s : kStructure)
      if (keyword == s || (std::strcmp(s, "NAXIS") == 0 && keyword.rfind("NAXIS", 0) == 0))
        structure = true;
    if (!structure) cards.emplace_back(card);
  }
  int closeStatus = 0;
  fits_close_file(file, &closeStatus);
  fits_clear_errmsg();
  return cards;
}

}  // namespace framestack
