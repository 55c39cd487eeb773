// Helper of bench/normalise.sh.
//   normalise_bench frames DIR COUNT SIZE grey|rgb
//       writes COUNT frames SIZE x SIZE (16-bit TIFF: grey written here, RGB by the program's
//       writer) with a sloping, uneven background, noise and a few stars.
//   normalise_bench floor OUTDIR FRAME...
//       the floor Normalise is measured against: three 3600 x 3600 inverse transforms, one
//       read of every frame and one write of every frame's output size. Prints seconds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "core/io/frame/MyGlobal.h"
#include "core/fft/FFT.h"
#include "core/write/TIFFWriter.h"

using namespace framestack;

namespace {

// Appends the low byte first whatever the host's order, as the II mark in the header demands: 42
// becomes 2a 00.
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v & 0xff));
  out.push_back(std::uint8_t(v >> 8));
}
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  PutU16(out, std::uint16_t(v & 0xffff));
  PutU16(out, std::uint16_t(v >> 16));
}

// Builds the header in memory, then writes it and the samples as one uncompressed strip. The
// samples go out in memory order, which agrees with the II mark on a little-endian host. The
// caller must pass size x size samples, since the directory's figures come from size and the
// strip's bytes from the vector.
void WriteGreyTiff(const std::string& path, int size, const std::vector<std::uint16_t>& samples) {
  std::vector<std::uint8_t> header{'I', 'I'};
  PutU16(header, 42);
  PutU32(header, 8);
  const std::uint16_t entries = 8;
  PutU16(header, entries);
  // The count is fixed at one, so the value sits in the entry itself. A 16-bit value (type 3)
  // written as 32 bits, low byte first, still lands in the field's first two bytes, where a reader
  // looks for it.
  auto entry = [&header](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    PutU16(header, tag);
    PutU16(header, type);
    PutU32(header, 1);
    PutU32(header, value);
  };
  const std::uint32_t pixels = std::uint32_t(size) * std::uint32_t(size);
  // TIFF wants the tags in ascending order, and their number must equal entries, which also fixes
  // where the samples begin.
  entry(256, 4, std::uint32_t(size));
  entry(257, 4, std::uint32_t(size));
  entry(258, 3, 16);
  entry(259, 3, 1);
  entry(262, 3, 1);
  // 8 bytes of file header, 2 of entry count, 8 x 12 of entries and 4 of next-directory offset put
  // the first sample at byte 110.
  entry(273, 4, 8 + 2 + entries * 12 + 4);
  entry(277, 3, 1);
  entry(279, 4, pixels * 2);
  // A zero offset ends the chain of directories.
  PutU32(header, 0);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
  file.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
  if (!file) throw IoError("cannot write " + path);
}

// The background slopes up in x and y under a wave whose phase moves one radian a frame. noise is
// the generator's state, carried by the caller from pixel to pixel, so a frame's content depends
// on the order of the calls. Frame 0 starts from 17: the first step gives 1042201148, its top byte
// 62 adds -66, and the first pixel is 1934.
std::uint16_t Level(int x, int y, int size, int frame, std::uint32_t& noise) {
  const double u = double(x) / size, v = double(y) / size;
  double level = 2000.0 + 3000.0 * u + 1500.0 * v * v + 800.0 * std::sin(6.0 * u + 2.0 * v + frame);
  noise = noise * 1664525u + 1013904223u;
  level += double(noise >> 24) - 128.0;
  // Hits about one pixel in 20011. The background stays below 7500, so a star stays below 37500
  // and is not clipped.
  if ((noise >> 8) % 20011 == 0) level += 30000.0;  // a star
  return std::uint16_t(std::clamp(level, 0.0, 65535.0));
}

int Frames(const std::string& dir, int count, int size, bool rgb) {
  std::filesystem::create_directories(dir);
  for (int f = 0; f < count; ++f) {
    // The seed depends on the frame number alone, so a rerun writes the same pixels while the
    // noise differs between frames.
    std::uint32_t noise = 17u + std::uint32_t(f);
    char name[32];
    std::snprintf(name, sizeof name, "frame_%02d.tif", f + 1);
    const std::string path = (std::filesystem::path(dir) / name).string();
    if (rgb) {
      std::vector<Rgb16> pixels(std::size_t(size) * size);
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
          const std::uint16_t g = Level(x, y, size, f, noise);
          // Gain and offset differ by channel, so the three backgrounds do too: a level of 2000
          // gives 1500, 2000 and 2500.
          pixels[std::size_t(y) * size + x] =
              Rgb16{std::uint16_t(g / 2 + 500), g, std::uint16_t(std::min(65535, g + g / 4))};
        }
      SaveImageToTIFF(pixels.data(), size, size, path);
    } else {
      std::vector<std::uint16_t> samples(std::size_t(size) * size);
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
          samples[std::size_t(y) * size + x] = Level(x, y, size, f, noise);
      WriteGreyTiff(path, size, samples);
    }
  }
  return 0;
}

int Floor(const std::string& outDir, const std::vector<std::string>& frames) {
  const auto start = std::chrono::steady_clock::now();
  // Three inverse transforms of a grid like Normalise's: a 10 x 10 spectrum in the corner.
  {
    std::vector<ComplexSingle> grid(std::size_t(kMapSize) * kMapSize);
    std::vector<std::uint16_t> map(std::size_t(kMapSize) * kMapSize);
    for (int channel = 0; channel < 3; ++channel) {
      std::uint16_t medians[100];
      for (int i = 0; i < 100; ++i) medians[i] = std::uint16_t(2000 + 30 * i + 500 * channel);
      ComplexSingle spectrum[100];
      ForwardFFT10x10(medians, spectrum);
      // Row k of the spectrum goes to the start of grid row k, hence the stride of kMapSize on one
      // side and 10 on the other.
      for (int k = 0; k < 10; ++k)
        for (int l = 0; l < 10; ++l) grid[std::size_t(k) * kMapSize + l] = spectrum[k * 10 + l];
      InverseFFT3600x3600(grid.data(), map.data());
    }
  }
  const auto transformed = std::chrono::steady_clock::now();
  // Runs after the first clock reading, so making the directory counts as io.
  std::filesystem::create_directories(outDir);
  TImgRec image;
  PixelBuffer buffer;
  std::vector<Rgb16> out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    LoadAndTransformImage(frames[i], image, buffer, 16, i == 0, true);
    if (!image.Loaded) return 1;
    // Rounds down to whole tens: 3604 x 2409 gives 3600 x 2400.
    const int w = image.Width / 10 * 10, h = image.Height / 10 * 10;
    // The loaded pixels are not copied into out; the frame decides just the size of what is
    // written.
    out.resize(std::size_t(w) * h);
    SaveImageToTIFF(out.data(), w, h,
                    (std::filesystem::path(outDir) / BareName(frames[i])).string());
  }
  const auto end = std::chrono::steady_clock::now();
  std::printf("transforms %.3f\nio %.3f\ntotal %.3f\n",
              std::chrono::duration<double>(transformed - start).count(),
              std::chrono::duration<double>(end - transformed).count(),
              std::chrono::duration<double>(end - start).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    // A count or size that is not a number makes stoi throw, which ends below with status 1; a
    // wrong mode or number of arguments falls through to the usage text and status 2.
    if (mode == "frames" && argc == 6)
      return Frames(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), std::string(argv[5]) == "rgb");
    if (mode == "floor" && argc >= 4)
      return Floor(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: normalise_bench frames DIR COUNT SIZE grey|rgb\n"
               "       normalise_bench floor OUTDIR FRAME...\n");
  return 2;
}
