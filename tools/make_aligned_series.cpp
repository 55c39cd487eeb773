// Makes series with known transforms, to measure how well alignment recovers them.
//
//   make_aligned_series stars OUTPUT_FOLDER [COUNT=10] [WIDTH=3000] [HEIGHT=2000] [STARS=300]
//                       [SEED=1]
//     One star field seen through COUNT frames: frame 1 is the reference; the others are
//     shifted by up to 10 % of the width, rotated anywhere in 0 .. 360 degrees (frame 2 by
//     exactly 180), scaled by 0.98 .. 1.02, and frame 3 is mirrored. Noise, the sensor's hot
//     pixels (fixed on the sensor, not on the sky) and a satellite trail in frame 4. STARS is
//     the number of stars in a frame's area.
//   make_aligned_series disk OUTPUT_FOLDER [COUNT=10] [SIZE=512] [SEED=1]
//     A solar disk with limb darkening and granulation-like texture, shifted by known
//     sub-pixel amounts (up to 5 % of the size).
//
// Writes frame_NNN.tif (16-bit RGB) and truth.json: one object per frame in order,
// {"frame": file name, "matrix": [[a, b, tx], [c, d, ty]]}, the matrix mapping a position of
// the reference frame to the same sky position in the frame (x right, y down, (0, 0) the
// centre of the top-left pixel).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/io/frame/MyGlobal.h"
#include "core/write/TIFFWriter.h"

namespace {

using framestack::Rgb16;

struct Matrix {
  double a = 1, b = 0, tx = 0, c = 0, d = 1, ty = 0;
};

struct SkyStar {
  double x, y, peak, sigma;
};

std::uint16_t ToSample(double v) {
  return std::uint16_t(std::clamp(std::lround(v), 0L, 65535L));
}

bool Save(const std::vector<double>& plane, int w, int h, const std::filesystem::path& path) {
  std::vector<Rgb16> pixels(plane.size());
  for (std::size_t k = 0; k < plane.size(); ++k) {
    std::uint16_t v = ToSample(plane[k]);
    pixels[k] = {v, v, v};
  }
  try {
    framestack::SaveImageToTIFF(pixels.data(), w, h, path.string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_aligned_series: %s\n", e.what());
    return false;
  }
  return true;
}

void WriteTruth(const std::filesystem::path& folder, const std::vector<Matrix>& matrices) {
  std::ofstream out(folder / "truth.json");
  out << "[\n";
  for (std::size_t f = 0; f < matrices.size(); ++f) {
    const Matrix& m = matrices[f];
    char line[512];
    std::snprintf(line, sizeof line,
                  "  {\"frame\": \"frame_%03zu.tif\", \"matrix\": [[%.17g, %.17g, %.17g], "
                  "[%.17g, %.17g, %.17g]]}%s\n",
                  f + 1, m.a, m.b, m.tx, m.c, m.d, m.ty, f + 1 < matrices.size() ? "," : "");
    out << line;
  }
  out << "]\n";
}

std::string FrameName(int f) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%03d.tif", f + 1);
  return name;
}

int Stars(const std::filesystem::path& folder, int count, int W, int H, int density,
          unsigned long seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
  // Stars over a square that every rotated and shifted frame stays inside.
  const double reach = std::hypot(W, H) / 2.0 + 0.12 * W + 20.0;
  const int skyStars = int(std::lround(density * (4.0 * reach * reach) / (double(W) * H)));
  std::vector<SkyStar> sky(skyStars);
  for (SkyStar& s : sky) {
    s.x = cx + (2 * uniform(rng) - 1) * reach;
    s.y = cy + (2 * uniform(rng) - 1) * reach;
    // Many faint stars, few bright ones.
    s.peak = 1500.0 * std::pow(30.0, uniform(rng) * uniform(rng) * 1.5);
    s.sigma = 1.0 + 0.8 * uniform(rng);
  }
  std::vector<std::pair<int, int>> hot(std::max(4, W * H / 20000));
  for (auto& p : hot) p = {int(uniform(rng) * W), int(uniform(rng) * H)};

  std::vector<Matrix> matrices(count);
  for (int f = 1; f < count; ++f) {
    double angle = f == 1 ? std::numbers::pi : uniform(rng) * 2 * std::numbers::pi;
    double scale = 0.98 + 0.04 * uniform(rng);
    double shiftX = (2 * uniform(rng) - 1) * 0.1 * W, shiftY = (2 * uniform(rng) - 1) * 0.1 * W;
    double mirror = f == 2 ? -1.0 : 1.0;
    // frame = centre + shift + scale R(angle) diag(mirror, 1) (p - centre)
    Matrix& m = matrices[f];
    double co = scale * std::cos(angle), si = scale * std::sin(angle);
    m.a = co * mirror;
    m.b = -si;
    m.c = si * mirror;
    m.d = co;
    m.tx = cx + shiftX - (m.a * cx + m.b * cy);
    m.ty = cy + shiftY - (m.c * cx + m.d * cy);
  }

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::vector<double> plane(std::size_t(W) * H);
  for (int f = 0; f < count; ++f) {
    const Matrix& m = matrices[f];
    double scale = std::sqrt(std::abs(m.a * m.d - m.b * m.c));
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        plane[std::size_t(y) * W + x] = 1200.0 + 300.0 * x / W + 150.0 * y / H;
    for (const SkyStar& s : sky) {
      double u = m.a * s.x + m.b * s.y + m.tx, v = m.c * s.x + m.d * s.y + m.ty;
      double sigma = s.sigma * scale;
      int r = int(std::ceil(4.5 * sigma));
      if (u < -r || v < -r || u > W + r || v > H + r) continue;
      for (int y = int(v) - r; y <= int(v) + r; ++y) {
        if (y < 0 || y >= H) continue;
        for (int x = int(u) - r; x <= int(u) + r; ++x) {
          if (x < 0 || x >= W) continue;
          double dx = x - u, dy = y - v;
          plane[std::size_t(y) * W + x] +=
              s.peak * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
        }
      }
    }
    if (f == 3) {
      // A satellite crosses the frame.
      for (int x = 0; x < W; ++x) {
        double yc = H * 0.15 + 0.6 * H * x / W;
        for (int y = int(yc) - 3; y <= int(yc) + 3; ++y) {
          if (y < 0 || y >= H) continue;
          double d = y - yc;
          plane[std::size_t(y) * W + x] += 9000.0 * std::exp(-d * d / 1.5);
        }
      }
    }
    for (double& p : plane) p += 40.0 * gauss(rng);
    for (const auto& p : hot) plane[std::size_t(p.second) * W + p.first] = 60000.0;
    if (!Save(plane, W, H, folder / FrameName(f))) return 1;
  }
  WriteTruth(folder, matrices);
  std::printf("%d frames of %d x %d with about %d stars each in %s\n", count, W, H, density,
              folder.c_str());
  return 0;
}

int Disk(const std::filesystem::path& folder, int count, int size, unsigned long seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double radius = 0.36 * size, centre = (size - 1) / 2.0;
  // Granulation-like texture: plane waves of cell-sized periods, fixed on the Sun.
  struct Wave {
    double fx, fy, phase, amplitude;
  };
  std::vector<Wave> waves(48);
  for (Wave& w : waves) {
    double period = 4.0 + 10.0 * uniform(rng), angle = uniform(rng) * 2 * std::numbers::pi;
    w = {std::cos(angle) / period, std::sin(angle) / period, uniform(rng) * 2 * std::numbers::pi,
         0.012 + 0.01 * uniform(rng)};
  }
  std::vector<Matrix> matrices(count);
  for (int f = 1; f < count; ++f) {
    matrices[f].tx = (2 * uniform(rng) - 1) * 0.05 * size;
    matrices[f].ty = (2 * uniform(rng) - 1) * 0.05 * size;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::vector<double> plane(std::size_t(size) * size);
  for (int f = 0; f < count; ++f) {
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // The point of the Sun this pixel shows.
        double sx = x - matrices[f].tx - centre, sy = y - matrices[f].ty - centre;
        double r = std::hypot(sx, sy) / radius;
        double mu = std::sqrt(std::max(0.0, 1.0 - r * r));
        double texture = 1.0;
        for (const Wave& w : waves)
          texture +=
              w.amplitude * std::cos(2 * std::numbers::pi * (w.fx * sx + w.fy * sy) + w.phase);
        // A limb about a pixel wide, so that a sub-pixel shift moves it smoothly.
        double edge = 0.5 * std::erfc((r - 1.0) * radius / 0.7);
        double disk = 42000.0 * (1.0 - 0.6 * (1.0 - mu)) * texture * edge;
        plane[std::size_t(y) * size + x] = 800.0 + disk + 60.0 * gauss(rng);
      }
    }
    if (!Save(plane, size, size, folder / FrameName(f))) return 1;
  }
  WriteTruth(folder, matrices);
  std::printf("%d disk frames of %d x %d in %s\n", count, size, size, folder.c_str());
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: make_aligned_series stars OUTPUT_FOLDER [COUNT=10] [WIDTH=3000] "
               "[HEIGHT=2000] [STARS=300] [SEED=1]\n"
               "       make_aligned_series disk OUTPUT_FOLDER [COUNT=10] [SIZE=512] [SEED=1]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string kind = argv[1];
  const std::filesystem::path folder = argv[2];
  auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  framestack::SetMessageHandler(
      [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  if (kind == "stars" && argc <= 8) {
    int count = int(arg(3, 10)), w = int(arg(4, 3000)), h = int(arg(5, 2000)),
        stars = int(arg(6, 300));
    if (count < 1 || w < 16 || h < 16 || stars < 1) return Usage();
    return Stars(folder, count, w, h, stars, std::strtoul(argc > 7 ? argv[7] : "1", nullptr, 10));
  }
  if (kind == "disk" && argc <= 6) {
    int count = int(arg(3, 10)), size = int(arg(4, 512));
    if (count < 1 || size < 32) return Usage();
    return Disk(folder, count, size, std::strtoul(argc > 5 ? argv[5] : "1", nullptr, 10));
  }
  return Usage();
}
