// The PNG decoding layer: five functions over libpng that describe and decode a PNG file.
// Every function returns 1 on success and 0 on failure; after a failure
// loadpng_last_error() gives the reason. Nothing here prints, exits or throws.
#pragma once

namespace framestack {

// Width and height in pixels, bit depth of a sample (8 or 16: palette and 1, 2, 4-bit files
// are reported as 8, since they are decoded expanded to 8 bits) and the channel count as the
// file stores it after palette expansion (1 grey, 2 grey + alpha, 3 colour, 4 colour + alpha).
// Only the header is read; a file that claims more pixels than its size can hold fails.
int get_png_info(const char* fileName, int* width, int* height, int* bitDepth, int* channels);

// Decode the whole file into *buffer: Width x Height pixels, top row first, no row padding,
// alpha and transparency dropped. gray: one sample a pixel (colour converted to grey);
// rgb: R, G, B (grey repeated). 16-bit samples are in host byte order.
// On entry *width and *height, when both are positive, are the size the caller sized the
// buffer for: a file of another size fails without writing. On return they hold the size.
// flags is reserved and must be 0.
int load_png_gray8(const char* fileName, void** buffer, int* width, int* height, int flags);
int load_png_gray16(const char* fileName, void** buffer, int* width, int* height, int flags);
int load_png_rgb8(const char* fileName, void** buffer, int* width, int* height, int flags);
int load_png_rgb16(const char* fileName, void** buffer, int* width, int* height, int flags);

// Reason of the last failure of one of the functions above on this thread.
const char* loadpng_last_error();

}  // namespace framestack
