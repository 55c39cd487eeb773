// Makes a synthetic series of frames of one star field for the demo and the benchmarks:
// a sky gradient, stars, noise, hot pixels, cosmic-ray hits in random frames and one satellite
// trail in one frame. The frames stand for a dithered series already aligned on the stars, so
// the sensor's hot pixels land a few pixels elsewhere in every frame.
//
//   make_series OUTPUT_FOLDER [COUNT=12] [WIDTH=640] [HEIGHT=480] [FORMAT=tif] [SEED=1]
//
// FORMAT tif gives 16-bit RGB TIFF frames; fits gives 16-bit grey FITS frames (the green
// channel of the same field), as a monochrome camera delivers them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/io/frame/MyGlobal.h"
#include "core/write/TIFFWriter.h"
#include "lib/FrameWriters.h"

namespace {

using framestack::Rgb16;

struct Star {
  double X, Y, Peak, Sigma, R, G, B;
};
struct HotPixel {
  int X, Y;
  double R, G, B;
};

// The sky sits low in the tone band of the combine run (3000 .. 9000 mean brightness), so
// the stretched result shows a dark grey gradient with bright stars.
constexpr double kSkyLow = 3150.0;
constexpr double kSkyRise = 1000.0;
constexpr double kNoise = 140.0;

struct Canvas {
  int W, H;
  std::vector<double> R, G, B;
  Canvas(int w, int h) : W(w), H(h), R(std::size_t(w) * h), G(R.size()), B(R.size()) {}
  void Add(int x, int y, double r, double g, double b) {
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    std::size_t k = std::size_t(y) * W + x;
    R[k] += r;
    G[k] += g;
    B[k] += b;
  }
  void Set(int x, int y, double r, double g, double b) {
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    std::size_t k = std::size_t(y) * W + x;
    R[k] = std::max(R[k], r);
    G[k] = std::max(G[k], g);
    B[k] = std::max(B[k], b);
  }
};

std::uint16_t ToSample(double v) {
  return std::uint16_t(std::clamp(std::lround(v), 0L, 65535L));
}

int Usage() {
  std::fprintf(stderr,
               "usage: make_series OUTPUT_FOLDER [COUNT=12] [WIDTH=640] [HEIGHT=480] "
               "[FORMAT=tif|fits] [SEED=1]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 7) return Usage();
  const std::filesystem::path folder = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 12;
  const int W = argc > 3 ? std::atoi(argv[3]) : 640;
  const int H = argc > 4 ? std::atoi(argv[4]) : 480;
  const std::string format = argc > 5 ? argv[5] : "tif";
  const unsigned long seed = argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 1;
  if (count < 1 || W < 1 || H < 1) return Usage();
  if (format != "tif" && format != "fits") {
    std::fprintf(stderr, "make_series: the format is tif or fits\n");
    return 2;
  }

  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);

  // The field: the same stars in every frame, and the sensor's hot pixels.
  std::vector<Star> stars(std::max<std::size_t>(8, std::size_t(W) * H / 1500));
  for (Star& s : stars) {
    s.X = uniform(rng) * W;
    s.Y = uniform(rng) * H;
    s.Peak = 1200.0 * std::pow(40.0, uniform(rng) * uniform(rng) * 1.6);
    s.Sigma = 0.7 + 1.6 * uniform(rng) * uniform(rng);
    double t = uniform(rng);  // colour: reddish to bluish
    s.R = 1.15 - 0.3 * t;
    s.G = 1.0;
    s.B = 0.85 + 0.3 * t;
  }
  std::vector<HotPixel> hot(std::max<std::size_t>(4, std::size_t(W) * H / 6000));
  for (HotPixel& p : hot) {
    p.X = int(uniform(rng) * W);
    p.Y = int(uniform(rng) * H);
    bool red = uniform(rng) < 0.5;
    p.R = 65535.0;
    p.G = red ? 9000.0 : 65535.0;
    p.B = red ? 9000.0 : 65535.0;
  }
  const int trailFrame = count / 2;

  framestack::SetMessageHandler(
      [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "make_series: cannot create %s: %s\n", folder.c_str(),
                 ec.message().c_str());
    return 1;
  }

  std::vector<Rgb16> pixels(std::size_t(W) * H);
  std::vector<std::uint16_t> grey(format == "fits" ? pixels.size() : 0);
  for (int f = 0; f < count; ++f) {
    Canvas c(W, H);
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        double sky = kSkyLow + kSkyRise * (0.65 * x / W + 0.35 * y / H);
        c.Add(x, y, sky * 1.04, sky, sky * 0.93);
      }
    }
    for (const Star& s : stars) {
      int reach = int(std::ceil(4 * s.Sigma));
      for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
          int x = int(s.X) + dx, y = int(s.Y) + dy;
          double ex = x + 0.5 - s.X, ey = y + 0.5 - s.Y;
          double v = s.Peak * std::exp(-(ex * ex + ey * ey) / (2 * s.Sigma * s.Sigma));
          c.Add(x, y, v * s.R, v * s.G, v * s.B);
        }
      }
    }
    for (std::size_t k = 0; k < c.R.size(); ++k) {
      c.R[k] += kNoise * gauss(rng);
      c.G[k] += kNoise * gauss(rng);
      c.B[k] += kNoise * gauss(rng);
    }
    // Cosmic rays: a few short bright streaks in about half of the frames.
    if (uniform(rng) < 0.6) {
      int hits = 1 + int(uniform(rng) * 4);
      for (int h = 0; h < hits; ++h) {
        double x = uniform(rng) * W, y = uniform(rng) * H, angle = uniform(rng) * 6.2832;
        int length = 2 + int(uniform(rng) * 8);
        for (int t = 0; t < length; ++t)
          c.Set(int(x + t * std::cos(angle)), int(y + t * std::sin(angle)), 52000, 52000, 52000);
      }
    }
    // A satellite crosses the field in one frame.
    if (f == trailFrame) {
      double y0 = H * 0.2, y1 = H * 0.85;
      for (int x = 0; x < W; ++x) {
        double yc = y0 + (y1 - y0) * x / W;
        for (int y = int(yc) - 2; y <= int(yc) + 2; ++y) {
          double d = y + 0.5 - yc;
          double v = 14000.0 * std::exp(-d * d / 1.2);
          c.Add(x, y, v, v, v);
        }
      }
    }
    // The dither of this frame moves the sensor, and with it the hot pixels, against the sky.
    const int ditherX = int(uniform(rng) * 13) - 6, ditherY = int(uniform(rng) * 13) - 6;
    for (const HotPixel& p : hot) c.Set(p.X + ditherX, p.Y + ditherY, p.R, p.G, p.B);
    for (std::size_t k = 0; k < pixels.size(); ++k)
      pixels[k] = {ToSample(c.R[k]), ToSample(c.G[k]), ToSample(c.B[k])};
    char name[32];
    std::snprintf(name, sizeof name, "frame_%03d.%s", f + 1, format == "fits" ? "fit" : "tif");
    try {
      if (format == "fits") {
        for (std::size_t k = 0; k < pixels.size(); ++k) grey[k] = pixels[k].G;
        framestack::tools::WriteFITS16((folder / name).string(), W, H, 1, grey.data(), "");
      } else {
        framestack::SaveImageToTIFF(pixels.data(), W, H, (folder / name).string());
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "make_series: %s\n", e.what());
      return 1;
    }
  }
  std::printf("%d frames of %d x %d in %s (satellite trail in frame_%03d.%s)\n", count, W, H,
              folder.c_str(), trailFrame + 1, format == "fits" ? "fit" : "tif");
  return 0;
}
