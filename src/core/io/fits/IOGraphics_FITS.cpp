// FITS reader: the primary header's 80-byte cards, up to the END card, describe the data
// array that starts at the next 2880-byte block. Samples are big-endian, bottom row first.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/io/fits/FITSLibrary.h"
#include "core/base/FileIO.h"
#include "core/io/fits/FITSReader.h"
#include "core/io/fits/FITSTypes.h"
#include "core/io/frame/Bayer.h"
#include "core/io/frame/ReaderSupport.h"
#include "core/io/frame/SampleConversion.h"
#include "core/io/frame/SampleOps.h"

namespace framestack {

namespace {

constexpr int CardLength = 80;
constexpr int CardsPerBlock = 36;
constexpr std::int64_t BlockLength = CardLength * CardsPerBlock;

// Turns a card into a keyword line: the equals sign goes, and from column 11 on the
// apostrophes of a text value and everything from the first "/" (the comment) go too.
std::string PrepareCard(const std::array<char, CardLength>& raw) {
  std::string card(raw.data(), raw.size());
  card[8] = ' ';
  bool inComment = false;
  for (std::size_t i = 10; i < card.size(); ++i) {
    if (card[i] == '/') inComment = true;
    if (inComment || card[i] == '\'') card[i] = ' ';
  }
  return card;
}

bool IsEndCard(const std::array<char, CardLength>& card) {
  return std::string(card.data(), 8) == "END     ";
}

// The BLANK value of the header that ends before dataOffset, if the header has one.
bool ReadBlankValue(const std::string& path, std::int64_t dataOffset, std::int32_t& blank) {
  InputFile file(path);
  const std::int64_t end = std::min(dataOffset, file.Size());
  std::vector<char> header(std::size_t(std::max<std::int64_t>(end, 0)));
  file.ReadAt(0, header.data(), header.size());
  bool found = false;
  std::array<char, CardLength> raw{};
  for (std::size_t at = 0; at + CardLength <= header.size(); at += CardLength) {
    std::copy_n(header.data() + at, CardLength, raw.data());
    const std::string card = PrepareCard(raw);
    std::string text;
    ReadStringKeyword(card, "BLANK", text);
    if (!text.empty()) {
      ReadIntegerKeyword(card, "BLANK", blank);
      found = true;
    }
    if (IsEndCard(raw)) break;
  }
  return found;
}

}  // namespace

std::string PrepareFITSCard(const char* card80) {
  std::array<char, CardLength> raw{};
  std::copy_n(card80, CardLength, raw.data());
  return PrepareCard(raw);
}

void ReadObservationKeywords(const std::string& card, TImgRec& image) {
  ReadRealKeyword(card, "CRPIX1", image.CRPix1);
  ReadRealKeyword(card, "CRPIX2", image.CRPix2);
  ReadRealKeyword(card, "CROTA2", image.CRota2);
  ReadRealKeyword(card, "CDELT1", image.CDelt1);
  ReadRealKeyword(card, "CDELT2", image.CDelt2);
  ReadRealKeyword(card, "R_SUN", image.RSun);
  ReadIntegerKeyword(card, "WAVELNTH", image.Wavelength);
  ReadStringKeyword(card, "DATE-OBS", image.DateObs);
  ReadStringKeyword(card, "TELESCOP", image.Telescope);
  ReadStringKeyword(card, "INSTRUME", image.Instrument);
  ReadStringKeyword(card, "BAYERPAT", image.BayerCards.Pattern);
  ReadIntegerKeyword(card, "XBAYROFF", image.BayerCards.XOffset);
  ReadIntegerKeyword(card, "YBAYROFF", image.BayerCards.YOffset);
  ReadStringKeyword(card, "ROWORDER", image.BayerCards.RowOrder);
}

void ResolveFITSBayerPattern(TImgRec& image) {
  image.BayerPattern.clear();
  if (image.Channels != 1) return;
  const auto& cards = image.BayerCards;
  image.BayerPattern = LoadedBayerPattern(cards.Pattern, cards.XOffset, cards.YOffset,
                                          cards.RowOrder, image.Height, image.FlipRows);
}

void ResetFITSHeaderValues(TImgRec& image) {
  image.BZero = 0.0;
  image.BScale = 1.0;
  image.DataMin = 1.0;
  image.DataMax = -1.0;
  image.CRPix1 = -1.0;
  image.CRPix2 = -1.0;
  image.CRota2 = 0.0;
  image.RSun = -1.0;
  image.Wavelength = 0;
  image.DateObs.clear();
  image.Telescope.clear();
  image.Instrument.clear();
  image.BayerCards = {};
  image.CDelt1 = 0.0;
  image.CDelt2 = 0.0;
}

void ApplyFITSInstrumentRule(TImgRec& image) {
  // Solar instruments store their samples with fixed offsets of their own.
  if (image.Telescope.find("SDO") != std::string::npos) {
    image.BZero = 100.0;
    image.BScale = 1.0;
    image.InstrumentOffset = 100;
  }
  if (image.Telescope.find("PROBA2") != std::string::npos) {
    image.BZero = 32768.0;
    image.BScale = 1.0;
    image.InstrumentOffset = 0;
  }
}

void CountFITSNullPixels(TImgRec& image, const std::uint8_t* stored, std::size_t samples) {
  // Only the FITS reader marks its records HasBZero.
  if (!IsFITS(image)) return;
  image.NullPixels = 0;
  std::int64_t count = 0;
  const SampleKind kind = SampleKindOf(image.FileDataType);
  if (kind == SampleKind::Single) {
    for (std::size_t i = 0; i < samples; ++i) {
      const std::uint32_t bits = LoadLong(stored + 4 * i, true);
      // NaN: all exponent bits set and a non-zero fraction.
      if ((bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0) ++count;
    }
  } else if (kind == SampleKind::Byte || kind == SampleKind::SmallInt ||
             kind == SampleKind::Integer) {
    std::int32_t blank = 0;
    if (!ReadBlankValue(image.FileName, image.DataOffset, blank)) return;
    for (std::size_t i = 0; i < samples; ++i) {
      std::int32_t v;
      if (kind == SampleKind::Byte) {
        v = stored[i];
      } else if (kind == SampleKind::SmallInt) {
        v = std::int16_t(LoadWord(stored + 2 * i, true));
      } else {
        v = std::int32_t(LoadLong(stored + 4 * i, true));
      }
      if (v == blank) ++count;
    }
  }
  image.NullPixels = count;
}

void ReadFITSInfo(const std::string& fileName, TImgRec& image) {
  const std::string name = BareName(fileName);
  auto fail = [&](std::string message) {
    image.Loaded = false;
    AddRefusal(image, std::move(message));
  };

  auto file = std::make_unique<InputFile>(fileName);
  const std::int64_t fileSize = file->Size();

  std::int32_t axes = 0;
  std::int32_t thirdAxis = 0;
  std::int32_t bitpix = 0;
  ResetFITSHeaderValues(image);
  // A header without the size of an axis must not borrow it from the previous load.
  image.Width = 0;
  image.Height = 0;
  image.NullPixels = 0;
  image.Hdu = 0;

  std::int64_t cards = 0;
  std::int64_t position = 0;
  bool endsInsideCard = false;
  std::array<char, CardLength> raw{};
  // Read a block of cards at a time: a header without an END card runs to the end of the file.
  std::vector<char> block;
  std::size_t inBlock = 0;
  while (position < fileSize) {
    if (fileSize - position < CardLength) {
      endsInsideCard = true;
      break;
    }
    if (inBlock == block.size()) {
      const std::int64_t wholeCards = (fileSize - position) / CardLength * CardLength;
      block.resize(std::size_t(std::min<std::int64_t>(BlockLength * 16, wholeCards)));
      file->ReadAt(position, block.data(), block.size());
      inBlock = 0;
    }
    std::copy_n(block.data() + inBlock, CardLength, raw.data());
    inBlock += CardLength;
    position += CardLength;
    const std::string card = PrepareCard(raw);
    ReadIntegerKeyword(card, "NAXIS", axes);
    ReadIntegerKeyword(card, "NAXIS1", image.Width);
    ReadIntegerKeyword(card, "NAXIS2", image.Height);
    ReadIntegerKeyword(card, "NAXIS3", thirdAxis);
    ReadIntegerKeyword(card, "BITPIX", bitpix);
    ReadRealKeyword(card, "BZERO", image.BZero);
    ReadRealKeyword(card, "BSCALE", image.BScale);
    ReadRealKeyword(card, "DATAMIN", image.DataMin);
    ReadRealKeyword(card, "DATAMAX", image.DataMax);
    ReadObservationKeywords(card, image);
    ++cards;
    if (IsEndCard(raw)) break;
  }
  file.reset();

  image.Loaded = true;
  image.FileName = fileName;
  image.HasBZero = true;

  ApplyFITSInstrumentRule(image);

  const bool colour = axes == 3 && thirdAxis == 3;
  if (axes == 2) {
    image.Channels = 1;
  } else if (colour) {
    image.Channels = 3;
  }
  if ((axes != 2 && !colour) || image.Width <= 0 || image.Height <= 0) {
    fail(Text(Msg::FitsNotCorrect, name));
  }
  // Planes only where there are three of them: a stray NAXIS3 card in a grey header must
  // not make its one plane look like three.
  image.ColourPlanes = colour;

  int sampleBytes = 0;
  if (const SampleKind kind = FitsSampleKind(bitpix); kind != SampleKind::Unknown) {
    image.FileDataType = SampleKindText(kind);
    sampleBytes = StoredSampleBytes(kind);
  }
  if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != -32) {
    fail(Text(Msg::FitsUnsupportedPixelFormat, name));
  }

  // Channels may still hold whatever an earlier load of the record left there.
  const std::int64_t bytesPerPixel = std::int64_t(image.Channels) * sampleBytes;
  if (sampleBytes != 0 && bytesPerPixel >= std::numeric_limits<std::int32_t>::min() &&
      bytesPerPixel <= std::numeric_limits<std::int32_t>::max()) {
    image.BytesPerPixel = std::int32_t(bytesPerPixel);
  }
  // Hostile sizes must not overflow: a product that does not fit is larger than any file.
  image.DataSize = ImageDataSize(image.Width, image.Height, image.BytesPerPixel);
  const bool sizeFits = image.DataSize != std::numeric_limits<std::int64_t>::max();
  image.SwapBytes = true;
  image.FlipRows = true;

  image.DataOffset = BlockLength * (cards / CardsPerBlock);
  if (cards % CardsPerBlock != 0) image.DataOffset += BlockLength;

  if (endsInsideCard || !sizeFits || fileSize - image.DataOffset - image.DataSize < 0) {
    fail(Text(Msg::FitsIncorrectFileSize, name));
  }
  // A scale on 8 or 16-bit samples is more than an offset: such a frame is decoded whole,
  // by the pixel step of the library path, instead of being read in place.
  if (image.Loaded && (bitpix == 8 || bitpix == 16) && image.BScale != 1.0)
    SetPixelsFromStep(image);
  ResolveFITSBayerPattern(image);
}

}  // namespace framestack
