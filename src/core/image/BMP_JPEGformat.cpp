// BMP and JPEG reader: to be written; until then these files do not load.
#include "core/image/BMP_JPEGformat.h"

namespace framestack {
void ReadBitmapInfo(const std::string&, TImgRec& image, bool) { image.Loaded = false; }
void ReadBitmapPixels(TImgRec&, PixelBuffer&) {}
}  // namespace framestack
