/*
 * Answers which reader handles a file name, and what follows from that choice, out of one constant
 * table. FindFormat searches it by the end of the name, and the questions about whole decoding and
 * TIFF files go through that lookup. The supported list is text made from the rows marked Listed,
 * so a format can have a reader yet be absent from the list. Nothing here opens a file: the name
 * alone decides.
 */
#include "core/io/Formats.h"

#include "core/base/Catalogue.h"
#include "core/base/Paths.h"

#include "core/io/bmp/BMP_JPEGformat.h"
#include "core/io/raw/RawReader.h"
#include "core/io/fits/FITSLibrary.h"
#include "core/io/IOGraphics.h"
#include "core/io/png/PNGformat.h"
#include "core/io/tiff/TIFFLibrary.h"
#include "core/io/tiff/TIFformat.h"

namespace framestack {

namespace {

// Listed rows in the order of the documented list. The compressed FITS names are read by the
// FITS reader's library path; they are outside the documented list.
constexpr FormatRow kFormats[] = {
    {".BIF", ReadBIFInfo, false, true, nullptr},
    {".FIT", ReadFITSInfoWithFallback, false, true, nullptr},
    {".FTS", ReadFITSInfoWithFallback, false, true, nullptr},
    {".FITS", ReadFITSInfoWithFallback, false, true, nullptr},
    {".TIF", ReadTIFFInfo, false, true, ReadTIFFLibraryPixels},
    {".TIFF", ReadTIFFInfo, false, true, ReadTIFFLibraryPixels},
    {".PNG", ReadPNGInfo, true, true, ReadPNGPixels},
    {".BMP", ReadBitmapInfo, true, true, ReadBitmapPixels, ReadBitmapHeader},
    {".JPG", ReadBitmapInfo, true, true, ReadBitmapPixels, ReadBitmapHeader},
    {".JPEG", ReadBitmapInfo, true, true, ReadBitmapPixels, ReadBitmapHeader},
    {".ACT", ReadTIFFInfo, false, true, ReadTIFFLibraryPixels},
    {".FITS.GZ", ReadFITSInfoWithFallback, false, false, nullptr},
    {".FIT.GZ", ReadFITSInfoWithFallback, false, false, nullptr},
    {".FTS.GZ", ReadFITSInfoWithFallback, false, false, nullptr},
    {".FZ", ReadFITSInfoWithFallback, false, false, nullptr},
    {".FITS.FZ", ReadFITSInfoWithFallback, false, false, nullptr},
    // Camera raw files, decoded by LibRaw.
    {".CR2", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".CR3", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".CRW", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".NEF", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".NRW", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".ARW", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".SR2", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".RAF", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".ORF", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".RW2", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".PEF", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".DNG", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".SRW", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".3FR", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".ERF", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".MRW", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".IIQ", ReadRawInfo, true, false, ReadRawPixels, ReadRawHeader},
    {".FIT.FZ", ReadFITSInfoWithFallback, false, false, nullptr},
};

// Folds the case of the name alone, so table extensions must be upper case or they never match.
bool EndsWithUpper(const std::string& name, std::string_view suffix) {
  if (suffix.size() > name.size()) return false;
  const std::size_t start = name.size() - suffix.size();
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (UpperAscii(name[start + i]) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::span<const FormatRow> FormatTable() {
  return kFormats;
}

const FormatRow* FindFormat(const std::string& fileName) {
  const std::string name = BareName(fileName);
  const FormatRow* best = nullptr;
  for (const FormatRow& row : kFormats) {
    // Several rows can fit one name: "m31.fits.fz" ends with both ".FZ" and ".FITS.FZ", and the
    // longer one wins wherever it stands in the table, since a match has to be strictly longer to
    // replace the best so far.
    if (EndsWithUpper(name, row.Extension) &&
        (!best || row.Extension.size() > best->Extension.size())) {
      best = &row;
    }
  }
  return best;
}

// Built on the first call and kept, so the returned reference stays valid for later calls. Its
// text follows row order, so moving a listed row changes the list.
const std::string& SupportedList() {
  static const std::string list = [] {
    std::string text;
    for (const FormatRow& row : kFormats) {
      if (!row.Listed) continue;
      if (!text.empty()) text += ';';
      text += '*';
      text += row.Extension;
    }
    return text;
  }();
  return list;
}

bool InsideSupportedList(const std::string& upperExtension) {
  // The empty string is ruled out first because find would locate it at position 0. ".FI" counts
  // as inside although no row carries it, while ".CR2" does not.
  return !upperExtension.empty() && SupportedList().find(upperExtension) != std::string::npos;
}

std::string UnsupportedExtensionMessage(const std::string& fileName) {
  return Text(Msg::LoadUnsupportedExtension, BareName(fileName), UpperExtension(fileName));
}

// A name without a row gives false; camera raw rows give true like PNG, BMP and JPEG.
bool IsDecodedWhole(const std::string& fileName) {
  const FormatRow* row = FindFormat(fileName);
  return row && row->DecodedWhole;
}

bool IsTIFFFile(const std::string& fileName) {
  const FormatRow* row = FindFormat(fileName);
  // Comparing the reader covers each extension routed to it, so a new row with this reader needs
  // no change here.
  return row && row->Reader == ReadTIFFInfo;
}

}  // namespace framestack
