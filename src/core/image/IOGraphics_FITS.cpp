// FITS reader: to be written; until then FITS files do not load.
#include "core/image/IOGraphics.h"

namespace framestack {
void ReadFITSInfo(const std::string&, TImgRec& image, bool) { image.Loaded = false; }
}  // namespace framestack
