// BIF reader: to be written; until then BIF files do not load.
#include "core/image/IOGraphics.h"

namespace framestack {
void ReadBIFInfo(const std::string&, TImgRec& image, bool) { image.Loaded = false; }
}  // namespace framestack
