// PNG reader over the loadpng functions.
#include "core/io/png/PNGformat.h"

#include <string>

#include "core/base/Messages.h"
#include "core/io/frame/ReaderSupport.h"
#include "core/io/frame/SampleConversion.h"
#include "core/io/png/loadpng.h"

namespace framestack {
// Asks the library for the header alone and fills the record from it. A refused file does not
// return early or throw: the record is still completed, with width and height left at 0.
void ReadPNGInfo(const std::string& fileName, TImgRec& image) {
  image.Loaded = true;
  image.ErrorText.clear();
  int width = 0;
  int height = 0;
  int bitDepth = 0;
  int channels = 0;
  const std::string name = fileName;  // the library takes a zero-terminated copy
  if (get_png_info(name.c_str(), &width, &height, &bitDepth, &channels) != 1) {
    image.Loaded = false;
    image.ErrorText = Text(Msg::PngNotCorrect, BareName(fileName));
    AddRefusal(image, image.ErrorText);
  }
  image.FileName = fileName;
  image.Width = width;
  image.Height = height;
  // Grey with alpha (2 channels) counts as 3 too, so it is decoded as R, G, B with the grey
  // repeated and the alpha dropped.
  image.Channels = channels == 1 ? 1 : 3;
  if (bitDepth == 8) {
    image.FileDataType = SampleKindText(SampleKind::Byte);
    image.BytesPerPixel = image.Channels;
  } else if (bitDepth == 16) {
    image.FileDataType = SampleKindText(SampleKind::Word);
    image.BytesPerPixel = 2 * image.Channels;
  }
  SetPixelsFromStep(image);
  image.DataSize = ImageDataSize(image.Width, image.Height, image.BytesPerPixel);
  // The loaders deliver 16-bit samples in host byte order already.
  image.SwapBytes = false;
  SetRasterNeutralFields(image);
  image.Bitmap.reset();
}

// Picks the loader from the Channels and BytesPerPixel that ReadPNGInfo set: 3 channels at 6 bytes
// means 16-bit colour.
void ReadPNGPixels(TImgRec& image, PixelBuffer& buffer) {
  using LoadFunction = int (*)(const char*, void**, int*, int*, int);
  LoadFunction load = nullptr;
  if (image.Channels == 1 && image.BytesPerPixel == 1) load = load_png_gray8;
  if (image.Channels == 1 && image.BytesPerPixel == 2) load = load_png_gray16;
  if (image.Channels == 3 && image.BytesPerPixel == 3) load = load_png_rgb8;
  if (image.Channels == 3 && image.BytesPerPixel == 6) load = load_png_rgb16;
  if (load == nullptr) return;

  const std::string bareName = BareName(image.FileName);
  // The loader is given no buffer length, so the size must be checked here. The negative test
  // comes first, because the cast would turn such a size into a huge one.
  if (image.DataSize < 0 || buffer.Size() < std::uint64_t(image.DataSize) ||
      (image.DataSize > 0 && buffer.Bytes() == nullptr)) {
    image.Loaded = false;
    image.ErrorText = Text(Msg::LoadCannotDecode, bareName, Text(Msg::ReasonBufferTooSmall));
    throw IoError(image.ErrorText);
  }
  if (image.DataSize == 0) return;
  const std::string name = image.FileName;
  void* data = buffer.Bytes();
  // The size the buffer was made for: the library refuses a file that has changed since.
  int width = image.Width;
  int height = image.Height;
  if (load(name.c_str(), &data, &width, &height, 0) != 1) {
    // Whatever reached the buffer is not a picture: the load has failed.
    image.Loaded = false;
    // The reason is kept per thread, so it has to be fetched on the thread that ran the load.
    image.ErrorText = Text(Msg::LoadCannotDecode, bareName, loadpng_last_error());
    throw IoError(image.ErrorText);
  }
}

}  // namespace framestack
