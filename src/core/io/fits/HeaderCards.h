// The header of a FITS frame as its cards, for files written from the frame (a linear result,
// an aligned or normalised frame) to carry over; and how far the documented units of the
// frame lie from its physical values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

// The cards of the frame's image header, as stored (80 characters, trailing blanks removed),
// END left out, in file order. The image is the first HDU that holds one, as the loader takes
// it; when that is an extension that does not say INHERIT = F, the primary header's cards come
// first, less those of keywords the extension sets itself. A compressed image gives the cards of its table as stored (ZBITPIX, TFORM1, ...), for
// the copy to leave out. The file is opened as a plain disk file ("[" or "!" in the name mean
// themselves). A file the FITS library cannot read gives no cards.
std::vector<std::string> ReadFrameHeaderCards(const std::string& framePath);

// The value of the first card of a keyword, as the FITS library parses it (strings without
// their quotes, trailing blanks removed); none when absent or without a value.
std::optional<std::string> HeaderCardValue(const std::vector<std::string>& cards,
                                           const std::string& keyword);

// How a frame's documented 16-bit units relate to its physical values (BZERO + BSCALE x
// stored, as the header says), for a FITS frame the loader described (image) with its
// header cards.
struct DocumentedUnits {
  // Added to the physical value by the documented load (an instrument rule's BZERO, the
  // 8-bit load that ignores BZERO); 0 when none.
  double Offset = 0.0;
  // The documented load applies a BSCALE other than the header's (the instrument rules take
  // 1, 16-bit samples are read with their offset alone): Offset is then no whole story.
  bool ScaleDiffers = false;
  double HeaderScale = 1.0;
  // Float samples: a frame whose values all lie in [0, 1] is loaded times 65535.
  bool FloatSamples = false;
};
DocumentedUnits DocumentedUnitsOf(const TImgRec& image, const std::vector<std::string>& cards);

}  // namespace framestack
