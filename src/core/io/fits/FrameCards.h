// The header cards of a FITS frame worth carrying into a result made from it.
#pragma once

#include <string>
#include <vector>

namespace framestack {

// Every card of the frame's first header but the structure of its data (SIMPLE, BITPIX,
// NAXIS*, EXTEND, BZERO, BSCALE, BLANK, CHECKSUM, DATASUM, PCOUNT, GCOUNT, END, DATE); nothing
// when it is no FITS file the library reads.
std::vector<std::string> FrameCards(const std::string& frame);

}  // namespace framestack
