// PNG reader: to be written; until then PNG files do not load.
#include "core/image/PNGformat.h"

namespace framestack {
void ReadPNGInfo(const std::string&, TImgRec& image, bool) { image.Loaded = false; }
void ReadPNGPixels(TImgRec&, PixelBuffer&) {}
}  // namespace framestack
