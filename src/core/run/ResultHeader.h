// The part of a result's FITS header that comes from the frame whose grid the result is.
#pragma once

#include <string>

#include "core/io/frame/MyGlobal.h"
#include "core/write/FITSWriter.h"

namespace framestack {

// Takes over the header cards of the frame at path (as the loader described it: reference)
// and how its documented units relate to its physical values. A frame that is no FITS gives
// no cards and no offset.
void SetReferenceFrame(ResultFitsHeader& header, const std::string& path, const TImgRec& reference);

}  // namespace framestack
