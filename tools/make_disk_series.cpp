// Makes a small series of frames of a faint solar disk, as real instruments and small cameras
// record it: a limb-darkened disk with sunspots and brighter active regions on a dark
// background, noise in every frame and a satellite trail in one frame. The levels are real
// ones, far below the combine run's documented brightness band (3000 .. 9000), which shows
// every such result as one flat grey; the band taken from the image shows the disk.
//
//   make_disk_series OUTPUT_FOLDER [COUNT=8] [SIZE=256] [FORMAT=png|fits] [SEED=1]
//
// png:  8-bit RGB frames disk_NN.png, the disk centre near level 120 of 255.
// fits: BITPIX 16 grey frames disk_NN.fits with EIT-like counts (background about 20, disk
//       centre about 1500, active regions up to about 2400) and a solar header: TELESCOP,
//       INSTRUME, WAVELNTH, DATE-OBS, EXPTIME, BUNIT and a helioprojective WCS.
#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cli/PreviewPng.h"
#include "core/base/Messages.h"

namespace {

struct Spot {
  double X, Y, Radius;  // in units of the disk radius, from the disk centre
};
struct ActiveRegion {
  double X, Y, Radius, Gain;
};

// The disk's brightness at (x, y), 0 outside, 1 at the centre of a clean disk.
struct Disk {
  double CX, CY, R;
  std::vector<Spot> Spots;
  std::vector<ActiveRegion> Regions;

  double At(double x, double y) const {
    const double dx = (x - CX) / R, dy = (y - CY) / R;
    const double rr = dx * dx + dy * dy;
    if (rr >= 1.0) return 0.0;
    // Limb darkening: 1 - u (1 - mu), mu the cosine of the angle from the disk centre.
    const double mu = std::sqrt(1.0 - rr);
    double v = 1.0 - 0.6 * (1.0 - mu);
    for (const ActiveRegion& a : Regions) {
      const double ex = dx - a.X, ey = dy - a.Y;
      v *= 1.0 + a.Gain * std::exp(-(ex * ex + ey * ey) / (2 * a.Radius * a.Radius));
    }
    for (const Spot& s : Spots) {
      const double d = std::hypot(dx - s.X, dy - s.Y) / s.Radius;
      if (d < 0.45) {
        v *= 0.25;  // umbra
      } else if (d < 1.0) {
        v *= 0.7;  // penumbra
      }
    }
    return v;
  }
};

int Usage() {
  std::fprintf(stderr,
               "usage: make_disk_series OUTPUT_FOLDER [COUNT=8] [SIZE=256] [FORMAT=png|fits] "
               "[SEED=1]\n");
  return 2;
}

bool WriteFitsFrame(const std::string& path, int size, const std::vector<double>& levels,
                    int index) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  fitsfile* file = nullptr;
  int status = 0;
  fits_create_diskfile(&file, path.c_str(), &status);
  long axes[2] = {size, size};
  fits_create_img(file, SHORT_IMG, 2, axes, &status);
  const double pixel = 2.63 * 1024.0 / size;  // arcsec: the full disk as a 1024-pixel frame
  double crpix = size / 2.0 + 0.5, zero = 0.0, exptime = 12.6;
  int wavelength = 195;
  char date[32];
  std::snprintf(date, sizeof date, "2011-06-07T%02d:%02d:00.000", 6 + index * 12 / 60,
                index * 12 % 60);
  fits_update_key_str(file, "TELESCOP", "SOHO", "", &status);
  fits_update_key_str(file, "INSTRUME", "EIT", "", &status);
  fits_update_key_lng(file, "WAVELNTH", wavelength, "[Angstrom]", &status);
  fits_update_key_str(file, "DATE-OBS", date, "", &status);
  fits_update_key_dbl(file, "EXPTIME", exptime, -6, "[s]", &status);
  fits_update_key_str(file, "BUNIT", "DN", "", &status);
  fits_update_key_str(file, "CTYPE1", "HPLN-TAN", "", &status);
  fits_update_key_str(file, "CTYPE2", "HPLT-TAN", "", &status);
  fits_update_key_dbl(file, "CRPIX1", crpix, -10, "", &status);
  fits_update_key_dbl(file, "CRPIX2", crpix, -10, "", &status);
  fits_update_key_dbl(file, "CRVAL1", zero, -10, "", &status);
  fits_update_key_dbl(file, "CRVAL2", zero, -10, "", &status);
  fits_update_key_dbl(file, "CDELT1", pixel, -10, "[arcsec]", &status);
  fits_update_key_dbl(file, "CDELT2", pixel, -10, "[arcsec]", &status);
  fits_update_key_dbl(file, "CROTA2", zero, -10, "", &status);
  std::vector<short> row(static_cast<std::size_t>(size));
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      row[std::size_t(x)] =
          short(std::clamp(std::lround(levels[std::size_t(y * size + x)]), 0L, 32767L));
    }
    // FITS keeps the bottom row first.
    long first[2] = {1, long(size - y)};
    fits_write_pix(file, TSHORT, first, size, row.data(), &status);
  }
  fits_close_file(file, &status);
  if (status != 0) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    std::fprintf(stderr, "make_disk_series: cannot write %s: %s\n", path.c_str(), text);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 6) return Usage();
  const std::filesystem::path folder = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 8;
  const int size = argc > 3 ? std::atoi(argv[3]) : 256;
  const std::string format = argc > 4 ? argv[4] : "png";
  const unsigned long seed = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1;
  if (count < 1 || size < 16 || size > 8192 || (format != "png" && format != "fits")) {
    return Usage();
  }
  const bool fits = format == "fits";
  // Levels: background, disk centre and noise, as the two kinds of camera give them.
  const double background = fits ? 20.0 : 6.0;
  const double centre = fits ? 1500.0 : 120.0;
  const double trail = fits ? 8000.0 : 255.0;

  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);

  Disk disk{size / 2.0, size / 2.0, size * 0.4, {}, {}};
  for (int i = 0; i < 4; ++i) {
    const double lat = (uniform(rng) - 0.5) * 0.7, lon = (uniform(rng) - 0.5) * 1.2;
    disk.Spots.push_back({lon, lat, 0.03 + 0.04 * uniform(rng)});
    disk.Regions.push_back(
        {lon + 0.05, lat - 0.03, 0.08 + 0.05 * uniform(rng), 0.4 + 0.3 * uniform(rng)});
  }

  framestack::SetMessageHandler(
      [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "make_disk_series: cannot create %s: %s\n", folder.c_str(),
                 ec.message().c_str());
    return 1;
  }

  const std::size_t pixels = std::size_t(size) * std::size_t(size);
  std::vector<double> levels(pixels);
  for (int f = 0; f < count; ++f) {
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const double clean = background + (centre - background) * disk.At(x + 0.5, y + 0.5);
        // Shot noise grows with the level; the background has read noise of its own.
        const double sigma = (fits ? 3.0 : 1.2) + 0.02 * clean;
        levels[std::size_t(y) * std::size_t(size) + std::size_t(x)] = clean + sigma * gauss(rng);
      }
    }
    if (f == count / 2) {
      // A satellite crosses this frame: a bright line corner to corner, two pixels wide.
      for (int x = 0; x < size; ++x) {
        const int y = int(0.15 * size + 0.6 * x);
        for (int dy = 0; dy < 2 && y + dy < size; ++dy)
          levels[std::size_t(y + dy) * size + x] = trail;
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "disk_%02d.%s", f + 1, format.c_str());
    const std::string path = (folder / name).string();
    if (fits) {
      if (!WriteFitsFrame(path, size, levels, f)) return 1;
    } else {
      std::vector<std::uint8_t> rgb(pixels * 3);
      for (std::size_t k = 0; k < pixels; ++k) {
        const auto v = std::uint8_t(std::clamp(std::lround(levels[k]), 0L, 255L));
        rgb[3 * k] = v;
        rgb[3 * k + 1] = v;
        rgb[3 * k + 2] = v;
      }
      if (!framestack::cli::WritePreviewPng(path, rgb, size, size)) return 1;
    }
  }
  return 0;
}
