// The one table of file formats: which extension goes to which reader, which frames are
// decoded whole into the strip cache, and the text that refuses an unknown extension.
// Adding a format is one row here and its reader.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

// A reader describes the file into the record; what it would tell is left in image.Refusals.
using FormatReader = void (*)(const std::string& fileName, TImgRec& image);
// Delivers the pixels of a described file into the buffer (DataSize bytes, rows top first,
// samples in machine byte order) in place of the loader's block read.
using FormatPixelStep = void (*)(TImgRec& image, PixelBuffer& buffer);

struct FormatRow {
  std::string_view Extension;  // upper case, dot included; may span several dots (".FITS.GZ")
  FormatReader Reader;
  bool DecodedWhole;  // the pixels come from a decoder, not from one block of the file
  bool Listed;        // part of the documented list of supported extensions
  // For DecodedWhole rows always; for the others only for a frame that a library path
  // described (DataOffset -1). nullptr: the format has no such path.
  FormatPixelStep Pixels;
  // Describes from the header alone, for the series checks of a decoded format, so that each
  // frame is decoded once per run; nullptr: Reader reads no pixels anyway.
  FormatReader Header = nullptr;
};

std::span<const FormatRow> FormatTable();

// The row whose extension is the longest one that the file name ends with (case aside);
// nullptr when none does. Only the name after the last '/' counts.
const FormatRow* FindFormat(const std::string& fileName);

// The documented list "*.BIF;*.FIT;...", built from the listed rows in their documented order.
const std::string& SupportedList();

// True when the documented rule lets the extension through: it occurs anywhere inside the
// supported list. An empty extension never does.
bool InsideSupportedList(const std::string& upperExtension);

// "File <name>: Files *<ext> are not supported." for a file the table has no row for.
std::string UnsupportedExtensionMessage(const std::string& fileName);

// Whether the frames of this file are decoded whole (PNG, BMP, JPEG): their pixels cannot
// be read a strip at a time from the file.
bool IsDecodedWhole(const std::string& fileName);

// Whether the TIFF reader reads the file (".TIF", ".TIFF", ".ACT").
bool IsTIFFFile(const std::string& fileName);

}  // namespace framestack
