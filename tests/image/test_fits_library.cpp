// FITS files that the documented reader refuses, read through the library: compressed
// tiles, extensions, 64-bit samples, gzip; the BSCALE and BLANK rules; refusals and damaged
// files; names the library must not reinterpret; the command line over mixed series.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/Messages.h"
#include "core/io/fits/FITSLibrary.h"
#include "core/io/IOGraphics.h"
#include "core/io/fits/NullMask.h"
#include "lib/FrameWriters.h"
#include "support/TestSupport.h"

// The library leaks buffers when a GZIP or HCOMPRESS tile fails to decode (a damaged file); the
// leak is the library's, once per damaged file, and not this program's to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:imcomp_decompress_tile\nleak:libcfitsio.so\n";
}

namespace framestack {
namespace {

using test::Fixture;
using test::TempDir;

std::string LibraryFixture(const std::string& name) {
  return Fixture("image/fixtures/fits_library/" + name);
}

struct Loaded {
  TImgRec image;
  std::vector<std::uint16_t> pixels;
  std::vector<std::string> messages;  // shown, then the text of an IoError if one was thrown
};

Loaded Load(const std::string& path, TImgRec image = {}) {
  Loaded out{std::move(image), {}, {}};
  PixelBuffer buffer;
  ScopedMessageCapture capture;
  try {
    LoadAndTransformImage(path, out.image, buffer, 16, true, true);
  } catch (const IoError& e) {
    out.image.Loaded = false;
    ShowMessage(e.what());
  }
  out.messages = capture.Messages();
  if (out.image.Loaded) {
    const std::size_t n = std::size_t(out.image.Width) * std::size_t(out.image.Height) *
                          std::size_t(out.image.Channels);
    out.pixels.assign(buffer.Words(), buffer.Words() + n);
  }
  return out;
}

// What the fixture script counted: BLANK or NaN samples of each file.
std::map<std::string, std::int64_t> NullCounts() {
  std::map<std::string, std::int64_t> counts;
  std::ifstream in(LibraryFixture("null_pixels.txt"));
  std::string name;
  std::int64_t count = 0;
  while (in >> name >> count) counts[name] = count;
  return counts;
}

struct Variant {
  const char* file;
  int channels;
  const char* storedType;
  int hdu;
  bool inPlace;  // the documented reader reads it where it lies
};

// Every file that loads, with what the record says of it.
const Variant kVariants[] = {
    {"rice_u16.fits", 1, "SMALLINT", 1, false},
    {"rice_noise_u16.fits", 1, "SMALLINT", 1, false},
    {"rice_i32.fits", 1, "INTEGER", 1, false},
    {"rice_u8.fits", 1, "BYTE", 1, false},
    {"gzip1_i32_scaled.fits", 1, "INTEGER", 1, false},
    {"gzip2_f32.fits", 1, "SINGLE", 1, false},
    {"hcompress_i16.fits", 1, "SMALLINT", 1, false},
    {"plio_i32.fits", 1, "INTEGER", 1, false},
    {"rice_rgb16.fits", 3, "SMALLINT", 1, false},
    {"rice_blank_i16.fits", 1, "SMALLINT", 1, false},
    {"ext_sdo_inherit.fits", 1, "SMALLINT", 1, false},
    {"ext_no_inherit.fits", 1, "SMALLINT", 1, false},
    {"double64_wide.fits", 1, "DOUBLE", 0, false},
    {"double64_unit.fits", 1, "DOUBLE", 0, false},
    {"int64_scaled.fits", 1, "COMP", 0, false},
    {"bscale16.fits", 1, "SMALLINT", 0, false},
    {"bscale8.fits", 1, "BYTE", 0, false},
    {"blank16.fits", 1, "SMALLINT", 0, true},
    {"gz_u16.fits.gz", 1, "SMALLINT", 0, false},
    {"gz_u16.fit.gz", 1, "SMALLINT", 0, false},
    {"gz_u16.fts.gz", 1, "SMALLINT", 0, false},
    {"gz_double64.fits.gz", 1, "DOUBLE", 0, false},
    {"fpack_rice.fits.fz", 1, "SMALLINT", 1, false},
    {"fpack_gzip2.fit.fz", 1, "SMALLINT", 1, false},
    {"fpack_hcompress.fz", 1, "SMALLINT", 1, false},
};

// Each file loads to the samples that its writer's own reading gives after this program's
// rules (fixtures/make_fits_library_fixtures.py), with its HDU and its null count.
TEST(FitsLibrary, LoadsToTheIndependentWritersPixels) {
  const auto nulls = NullCounts();
  ASSERT_FALSE(nulls.empty());
  for (const Variant& v : kVariants) {
    const std::string path = LibraryFixture(v.file);
    const Loaded r = Load(path);
    EXPECT_TRUE(r.messages.empty()) << v.file << ": " << (r.messages.empty() ? "" : r.messages[0]);
    ASSERT_TRUE(r.image.Loaded) << v.file;
    EXPECT_EQ(r.image.FileName, path) << v.file;
    EXPECT_EQ(r.image.Width, 40) << v.file;
    EXPECT_EQ(r.image.Height, 30) << v.file;
    EXPECT_EQ(r.image.Channels, v.channels) << v.file;
    EXPECT_EQ(r.image.FileDataType, v.storedType) << v.file;
    EXPECT_EQ(r.image.DataType, "WORD") << v.file;
    EXPECT_EQ(r.image.BytesPerPixel, 2 * v.channels) << v.file;
    EXPECT_EQ(r.image.Hdu, v.hdu) << v.file;
    EXPECT_EQ(r.image.DataOffset < 0, !v.inPlace) << v.file;
    ASSERT_EQ(nulls.count(v.file), 1u) << v.file;
    EXPECT_EQ(r.image.NullPixels, nulls.at(v.file)) << v.file;
    EXPECT_EQ(r.pixels, test::ReadSamples16(path + ".expected.raw")) << v.file;
  }
}

// Tall compressed images are decoded in bands of rows through several handles: the bands
// meet without a seam, nulls are counted in every band, and one sample beyond [0, 1] in the
// last band keeps the whole float image unscaled.
TEST(FitsLibrary, TallCompressedImagesDecodeInBandsLikeInOne) {
  const auto nulls = NullCounts();
  for (const char* file : {"rice_tall_i16.fits", "gzip2_tall_f32.fits"}) {
    const std::string path = LibraryFixture(file);
    const Loaded r = Load(path);
    ASSERT_TRUE(r.image.Loaded) << file;
    EXPECT_EQ(r.image.Height, 300) << file;
    EXPECT_EQ(r.image.NullPixels, nulls.at(file)) << file;
    EXPECT_EQ(r.pixels, test::ReadSamples16(path + ".expected.raw")) << file;
  }
  EXPECT_EQ(nulls.at("rice_tall_i16.fits"), 4);
}

TEST(FitsLibrary, NaNSamplesOfTheDocumentedReaderAreCounted) {
  const Loaded r = Load(Fixture("image/fixtures/fits/float32_wide.fits"));
  ASSERT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.NullPixels, 1);
  EXPECT_EQ(r.image.Hdu, 0);
}

TEST(FitsLibrary, ExtensionTakesTheObservationKeywordsOfThePrimaryUnlessItDoesNotInherit) {
  Loaded r = Load(LibraryFixture("ext_sdo_inherit.fits"));
  ASSERT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.Telescope, "SDO");  // cut at the "/" as the documented reader cuts it
  EXPECT_EQ(r.image.Instrument, "AIA_4");
  EXPECT_EQ(r.image.Wavelength, 304);
  EXPECT_EQ(r.image.DateObs, "2012-08-31T19:49:20.12");
  EXPECT_EQ(r.image.BZero, 100.0);
  EXPECT_EQ(r.image.InstrumentOffset, 100);

  TImgRec stale;
  stale.InstrumentOffset = -1;
  r = Load(LibraryFixture("ext_no_inherit.fits"), stale);
  ASSERT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.Telescope, "");
  EXPECT_EQ(r.image.BZero, 32768.0);
  EXPECT_EQ(r.image.InstrumentOffset, 0) << "an offset of an earlier load does not stay";
}

TEST(FitsLibrary, DocumentedLoadAfterALibraryLoadResetsTheLibraryFields) {
  TImgRec image = Load(LibraryFixture("rice_blank_i16.fits")).image;
  ASSERT_EQ(image.Hdu, 1);
  ASSERT_EQ(image.NullPixels, 4);
  const Loaded r = Load(Fixture("image/fixtures/fits/grey16_bzero32768.fits"), image);
  ASSERT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.Hdu, 0);
  EXPECT_EQ(r.image.NullPixels, 0);
  EXPECT_EQ(r.image.DataOffset, 2880);
}

TEST(FitsLibrary, BScaleOfOneChangesNothing) {
  // The documented reader's 16-bit files stay where they lie whatever else the header says.
  const Loaded r = Load(Fixture("image/fixtures/fits/grey16_bzero32768.fits"));
  ASSERT_TRUE(r.image.Loaded);
  EXPECT_EQ(r.image.BScale, 1.0);
  EXPECT_EQ(r.image.DataOffset, 2880);
}

// Bytes of a fixture, changed by edit.
std::vector<std::uint8_t> Edited(const std::string& fixture,
                                 const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  auto bytes = test::ReadBytes(LibraryFixture(fixture));
  edit(bytes);
  return bytes;
}

void ReplaceCard(std::vector<std::uint8_t>& bytes, const std::string& keyword,
                 const std::string& card) {
  std::string padded = card;
  padded.resize(80, ' ');
  for (std::size_t at = 0; at + 80 <= bytes.size(); at += 80) {
    if (std::string(bytes.begin() + long(at), bytes.begin() + long(at + keyword.size())) ==
        keyword) {
      std::copy(padded.begin(), padded.end(), bytes.begin() + long(at));
      return;
    }
  }
  FAIL() << keyword;
}

// Byte position of the data of the second HDU: the block after its header's END card.
std::size_t SecondDataStart(const std::vector<std::uint8_t>& bytes) {
  int ends = 0;
  for (std::size_t at = 0; at + 80 <= bytes.size(); at += 80) {
    if (std::string(bytes.begin() + long(at), bytes.begin() + long(at + 8)) == "END     " &&
        ++ends == 2) {
      return (at / 2880 + 1) * 2880;
    }
  }
  ADD_FAILURE() << "no second header";
  return 0;
}

std::vector<std::uint8_t> Text(const std::string& text) {
  return {text.begin(), text.end()};
}

struct RefusedCase {
  const char* label;
  const char* fileName;
  std::function<std::vector<std::uint8_t>()> bytes;
  std::vector<std::string> messages;  // exact texts; a text ending in "*" is a prefix
};

// Files that neither reader loads: each refused with a message naming the file and the reason,
// nothing allocated for what a lying header claims.
TEST(FitsLibrary, RefusedFilesNameTheFileAndTheReason) {
  const std::vector<RefusedCase> cases = {
      {"cube of five planes",
       "cube5.fits",
       [] { return test::ReadBytes(LibraryFixture("cube5.fits")); },
       {"FITS file cube5.fits holds 5 planes of 40 x 30; only 2-D images and 3-plane colour images "
        "are read."}},
      {"no image in any HDU",
       "table_only.fits",
       [] { return test::ReadBytes(LibraryFixture("table_only.fits")); },
       {"FITS file table_only.fits holds no image in any of its header-data units!"}},
      {"not FITS at all: the documented messages",
       "text.fits",
       [] { return Text(std::string(160, 'x')); },
       {"FITS file text.fits is not a correct image file!",
        "FITS file text.fits has unsupported pixel format!",
        "FITS file text.fits has incorrect file size!"}},
      {"primary image cut short: the documented size message",
       "short.fits",
       [] {
         auto b = test::ReadBytes(LibraryFixture("double64_wide.fits"));
         b.resize(b.size() - 2880);
         return b;
       },
       {"FITS file short.fits has unsupported pixel format!",
        "FITS file short.fits has incorrect file size!"}},
      {"extension image cut short",
       "short_ext.fits",
       [] {
         auto b = test::ReadBytes(LibraryFixture("ext_no_inherit.fits"));
         b.resize(b.size() - 2880);
         return b;
       },
       {"File short_ext.fits cannot be decoded: the file ends inside the image data"}},
      {"damaged compressed tiles",
       "damaged.fits",
       [] {
         return Edited("gzip1_i32_scaled.fits", [](auto& b) {
           for (std::size_t i = 2880 * 3 + 200; i < b.size(); ++i) b[i] = std::uint8_t(i * 37);
         });
       },
       {"File damaged.fits cannot be decoded: *"}},
      {"a RICE tile whose stream ends too soon (found by fuzzing)",
       "rice.fits",
       [] { return test::ReadBytes(LibraryFixture("damaged_rice_tile.fits")); },
       {"File rice.fits cannot be decoded: a compressed tile is damaged"}},
      {"a GZIP tile that never ends inflating (found by fuzzing)",
       "endless.fits",
       [] { return test::ReadBytes(LibraryFixture("damaged_gzip_tile.fits")); },
       {"File endless.fits cannot be decoded: a compressed tile is damaged"}},
      {"truncated gzip",
       "cut.fits.gz",
       [] {
         auto b = test::ReadBytes(LibraryFixture("gz_u16.fits.gz"));
         b.resize(b.size() / 2);
         return b;
       },
       {"File cut.fits.gz cannot be decoded: *"}},
      {"gzip name, other bytes",
       "plain.fits.gz",
       [] { return Text(std::string(2880, ' ')); },
       {"File plain.fits.gz cannot be decoded: *"}},
      {"compressed HDU with a lying ZNAXIS1",
       "wide.fits",
       [] {
         return Edited("rice_u16.fits", [](auto& b) {
           ReplaceCard(b, "ZNAXIS1 ", "ZNAXIS1 =              1000000");
         });
       },
       {"File wide.fits cannot be decoded: *"}},
      {"compressed HDU with a lying ZNAXIS2",
       "tall.fits",
       [] {
         return Edited("rice_u16.fits", [](auto& b) {
           ReplaceCard(b, "ZNAXIS2 ", "ZNAXIS2 =                   31");
         });
       },
       {"File tall.fits cannot be decoded: *"}},
      {"a tile's bytes claimed beyond the table's heap",
       "heap.fits",
       [] {
         return Edited("rice_u16.fits", [](auto& b) {
           const std::size_t at = SecondDataStart(b);
           for (std::size_t i = 0; i < 4; ++i) b[at + i] = ' ';  // the first tile's length
         });
       },
       {"File heap.fits cannot be decoded: the compressed image's tiles do not match its size or "
        "its "
        "table"}},
      {"compressed HDU with a huge ZNAXIS and tiles to match",
       "huge.fits",
       [] {
         return Edited("rice_u16.fits", [](auto& b) {
           ReplaceCard(b, "ZNAXIS1 ", "ZNAXIS1 =               2000000000");
           ReplaceCard(b, "ZTILE1  ", "ZTILE1  =               2000000000");
         });
       },
       {"File huge.fits cannot be decoded: the header declares 2000000000 x 30 pixels, more than "
        "the file can hold"}},
  };
  for (const RefusedCase& c : cases) {
    TempDir dir;
    const std::string path = dir.File(c.fileName);
    test::WriteBytes(path, c.bytes());
    PixelBuffer buffer;
    TImgRec image;
    std::vector<std::string> told;
    {
      ScopedMessageCapture capture;
      try {
        LoadAndTransformImage(path, image, buffer, 16, true, true);
      } catch (const IoError& e) {
        ShowMessage(e.what());
      }
      told = capture.Messages();
    }
    EXPECT_FALSE(image.Loaded) << c.label;
    EXPECT_LE(buffer.Size(), 40u * 30u * 2u) << c.label;
    ASSERT_EQ(told.size(), c.messages.size()) << c.label << ": " << (told.empty() ? "" : told[0]);
    for (std::size_t i = 0; i < told.size(); ++i) {
      const std::string& want = c.messages[i];
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(told[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << c.label;
        EXPECT_GT(told[i].size(), want.size()) << c.label << ": the library's reason is given";
      } else {
        EXPECT_EQ(told[i], want) << c.label;
      }
    }
  }
}

// A damaged HCOMPRESS tile (found by fuzzing) that the library still decodes, to values
// beyond 16 bits: they are clamped, at every target depth (the sanitizers watch the casts).
TEST(FitsLibrary, TileDecodingBeyondItsTypeIsClamped) {
  const std::string path = LibraryFixture("damaged_hcompress_i16.fits");
  for (int bits : {16, 8, 0}) {
    PixelBuffer buffer;
    TImgRec image;
    LoadAndTransformImage(path, image, buffer, bits, true, false);
    ASSERT_TRUE(image.Loaded) << bits;
    EXPECT_EQ(image.FileDataType, "SMALLINT") << bits;
  }
}

// A damaged HCOMPRESS tile (found by fuzzing) that the library fails on: an error naming the
// file, whatever the library leaves behind.
TEST(FitsLibrary, DamagedHcompressTileIsAnErrorNamingTheFile) {
  TempDir dir;
  const std::string path = dir.File("h.fits");
  test::WriteBytes(path, test::ReadBytes(LibraryFixture("damaged_hcompress_leak.fits")));
  const Loaded r = Load(path);
  EXPECT_FALSE(r.image.Loaded);
  ASSERT_FALSE(r.messages.empty());
  EXPECT_EQ(r.messages[0].rfind("File h.fits cannot be decoded: ", 0), 0u) << r.messages[0];
}

TEST(FitsLibrary, RefusalsAreSilentWithoutShowMessages) {
  TempDir dir;
  const std::string path = dir.File("cube5.fits");
  test::WriteBytes(path, test::ReadBytes(LibraryFixture("cube5.fits")));
  TImgRec image;
  ScopedMessageCapture capture;
  ReadFITSInfoWithFallback(path, image);
  EXPECT_FALSE(image.Loaded);
  EXPECT_TRUE(capture.Messages().empty()) << "a reader never shows its refusal itself";
  EXPECT_EQ(image.Refusals.size(), 1u) << "it leaves it for the loader";
}

// The library's own file-name syntax ("[1]" for an extension, "(...)" for a template, a
// leading "-" or "mem://" for other sources) never changes which file is read.
TEST(FitsLibrary, NamesAreTheFilesTheUserChose) {
  TempDir dir;
  test::ScopedCurrentDir here(dir.Path());
  std::filesystem::create_directories(dir.Path() / "mem:");
  const auto bytes = test::ReadBytes(LibraryFixture("rice_u16.fits"));
  const auto expected = test::ReadSamples16(LibraryFixture("rice_u16.fits.expected.raw"));
  for (const char* name : {"frame[1].fits", "-frame.fits", "+frame.fits", "mem://frame.fits",
                           "frame(2).fits", "stdin.fits", "frame[bin 2].fits.fz"}) {
    test::WriteBytes(name, bytes);
    const Loaded r = Load(name);
    ASSERT_TRUE(r.image.Loaded) << name;
    EXPECT_EQ(r.pixels, expected) << name;
  }
  // "frame.fits[1]" names no file here, though the library would read it as frame.fits's
  // first extension.
  test::WriteBytes("frame.fits", bytes);
  TImgRec image;
  PixelBuffer buffer;
  ScopedMessageCapture capture;
  LoadAndTransformImage("frame.fits[1]", image, buffer, 16, true, true);
  EXPECT_FALSE(image.Loaded);
  EXPECT_TRUE(capture.Messages().empty());
}

TEST(FitsLibrary, OtherTargetDepths) {
  const std::string path = LibraryFixture("double64_wide.fits");
  const auto words = test::ReadSamples16(path + ".expected.raw");
  PixelBuffer buffer;
  TImgRec image;
  LoadAndTransformImage(path, image, buffer, 8, true, false);
  ASSERT_TRUE(image.Loaded);
  EXPECT_EQ(image.DataType, "BYTE");
  EXPECT_EQ(image.BytesPerPixel, 1);
  for (std::size_t i = 0; i < words.size(); ++i) ASSERT_EQ(buffer.Bytes()[i], words[i] >> 8) << i;

  LoadAndTransformImage(path, image, buffer, 0, true, false);
  ASSERT_TRUE(image.Loaded);
  EXPECT_EQ(image.DataType, "DOUBLE");
  EXPECT_EQ(image.BytesPerPixel, 8);
  ASSERT_EQ(buffer.Size(), 40u * 30u * 8u);
  double topLeft = 0;  // the top row is the last one stored
  std::memcpy(&topLeft, buffer.Bytes() + 29 * 40 * 8, 8);
  EXPECT_EQ(topLeft, -5.0);

  // Bytes stay bytes at 8 bits when no scale is declared.
  LoadAndTransformImage(LibraryFixture("gz_u16.fits.gz"), image, buffer, 8, true, false);
  ASSERT_TRUE(image.Loaded);
  const auto gz = test::ReadSamples16(LibraryFixture("gz_u16.fits.gz.expected.raw"));
  EXPECT_EQ(buffer.Bytes()[0], gz[0] >> 8);
}

TEST(FitsLibrary, ReusedBufferRefusesALargerFrame) {
  PixelBuffer buffer;
  buffer.Allocate(100);
  TImgRec image;
  EXPECT_THROW(
      LoadAndTransformImage(LibraryFixture("rice_u16.fits"), image, buffer, 16, false, false),
      IoError);
  EXPECT_FALSE(image.Loaded);
  EXPECT_EQ(buffer.Size(), 100u);
}

// Runs load frames from several threads at once.
TEST(FitsLibrary, ConcurrentLoadsDeliverTheSamePixels) {
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 5; ++round) {
        for (const Variant& v : kVariants) {
          const std::string path = LibraryFixture(v.file);
          PixelBuffer buffer;
          TImgRec image;
          LoadAndTransformImage(path, image, buffer, 16, true, false);
          const std::size_t n =
              std::size_t(image.Width) * std::size_t(image.Height) * std::size_t(image.Channels);
          std::vector<std::uint16_t> pixels(buffer.Words(),
                                            buffer.Words() + (image.Loaded ? n : 0));
          if (!image.Loaded || pixels != test::ReadSamples16(path + ".expected.raw"))
            ++failures[std::size_t(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(FitsLibrary, InfoShowsTheHduAndTheNullPixels) {
  std::string out;
  ASSERT_EQ(test::RunCli({"info", "--json", LibraryFixture("rice_blank_i16.fits")}, &out), 0)
      << out;
  const auto record = nlohmann::json::parse(out.substr(0, out.find('\n')));
  EXPECT_EQ(record["Hdu"], 1);
  EXPECT_EQ(record["NullPixels"], 4);
  ASSERT_EQ(test::RunCli({"info", LibraryFixture("double64_unit.fits")}, &out), 0) << out;
  EXPECT_NE(out.find("  NullPixels       1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Hdu              0\n"), std::string::npos) << out;
}

// The null pixels (BLANK or NaN) of library, which the combine leaves out, made BLANK in its
// plain copy too: a stored value that no sample of the image loads as.
void MarkNullPixelsAlike(const std::string& library, const std::string& plain,
                         const std::vector<std::uint16_t>& samples) {
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(library, image, buffer, 16, true, false);
  std::vector<std::uint8_t> mask;
  if (ReadNullMask(image, mask) == 0) return;
  std::vector<bool> used(65536, false);
  for (std::uint16_t v : samples) used[v] = true;
  unsigned short unused = 1;
  while (used[unused]) ++unused;
  fitsfile* file = nullptr;
  int status = 0;
  fits_open_diskfile(&file, plain.c_str(), READWRITE, &status);
  long blank = long(unused) - 32768;
  fits_write_key(file, TLONG, "BLANK", &blank, "", &status);
  const long W = image.Width, H = image.Height;
  for (long plane = 1; plane <= image.Channels; ++plane)
    for (long y = 0; y < H; ++y)
      for (long x = 0; x < W; ++x)
        if (mask[std::size_t(y * W + x)]) {
          long first[3] = {x + 1, H - y, plane};
          fits_write_pix(file, TUSHORT, first, 1, &unused, &status);
        }
  fits_close_file(file, &status);
  ASSERT_EQ(status, 0) << plain;
}

// A series mixing documented-reader frames with each library variant combines to the result
// of the same images stored plainly.
TEST(FitsLibrary, MixedSeriesCombineLikeTheSameImagesStoredPlainly) {
  TempDir dir;
  std::vector<std::uint16_t> grey(40 * 30), colour(40 * 30 * 3);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = std::uint16_t((i * 2654435761u) >> 16);
  for (std::size_t i = 0; i < colour.size(); ++i) colour[i] = std::uint16_t((i * 40503u) & 0xffff);
  const std::string plainGrey = dir.File("plain_grey.fits");
  const std::string plainColour = dir.File("plain_colour.fits");
  tools::WriteFITS16(plainGrey, 40, 30, 1, grey.data(), "");
  tools::WriteFITS16(plainColour, 40, 30, 3, colour.data(), "");

  std::vector<std::string> library = {plainGrey, plainColour};
  std::vector<std::string> plain = {plainGrey, plainColour};
  int index = 0;
  for (const Variant& v : kVariants) {
    const std::string path = LibraryFixture(v.file);
    const auto samples = test::ReadSamples16(path + ".expected.raw");
    const std::string stored = dir.File("stored_" + std::to_string(index++) + ".fits");
    tools::WriteFITS16(stored, 40, 30, v.channels, samples.data(), "");
    MarkNullPixelsAlike(path, stored, samples);
    library.push_back(path);
    plain.push_back(stored);
  }
  for (const char* op : {"average", "median", "sigma-clipping"}) {
    const std::string outLibrary = dir.File(std::string("lib_") + op);
    const std::string outPlain = dir.File(std::string("plain_") + op);
    std::vector<std::string> args = {op, "--quiet", "-o", outLibrary};
    args.insert(args.end(), library.begin(), library.end());
    std::string out;
    ASSERT_EQ(test::RunCli(args, &out), 0) << op << ": " << out;
    args = {op, "--quiet", "-o", outPlain};
    args.insert(args.end(), plain.begin(), plain.end());
    ASSERT_EQ(test::RunCli(args, &out), 0) << op << ": " << out;
    std::vector<std::string> results;
    for (const auto& e : std::filesystem::directory_iterator(outPlain))
      results.push_back(e.path().filename());
    ASSERT_EQ(results.size(), 1u) << op;
    EXPECT_EQ(test::ReadBytes(outLibrary + "/" + results[0]),
              test::ReadBytes(outPlain + "/" + results[0]))
        << op;
  }
}

}  // namespace
}  // namespace framestack
