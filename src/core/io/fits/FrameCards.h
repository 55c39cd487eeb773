// The header cards of a FITS frame worth carrying into a result made from it.
#pragma once

#include <string>
#include <vector>

namespace framestack {

// The cards of the frame's image header (ReadFrameHeaderCards: a compressed image's and an
// extension's included); the writers keep those CopiedHeaderCards (write/HeaderCopy.h) keeps,
// so the structure of the frame's data is never copied. Nothing when it is no FITS file the
// library reads.
std::vector<std::string> FrameCards(const std::string& frame);

}  // namespace framestack
