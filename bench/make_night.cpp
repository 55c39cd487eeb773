// A synthetic night of 16-bit FITS frames for the calibration benchmarks: bias frames with a
// column pattern, darks with dark current, amp glow and hot pixels, flats through a vignetted
// optical path with dust rings, dark flats, and lights of a star field dithered by a few
// pixels, each with Gaussian read noise and the photon noise of its signal.
//
//   make_night [--bayer PATTERN] DIR WIDTH HEIGHT [BIAS DARKS FLATS DARKFLATS LIGHTS [SEED]]
//
// writes DIR/{biases,darks,flats,darkflats,lights}/NAME_NNN.fit (defaults 20 20 20 0 50, seed
// 1), with IMAGETYP, EXPTIME, CCD-TEMP and GAIN in each header. With --bayer (RGGB, BGGR, GRBG
// or GBRG) the frames are a colour camera's mosaic: every photosite sees the light through its
// colour filter (red 0.7, green 1, blue 0.55 of the green's response), the pattern counted from
// the first sample of the file, and the headers say BAYERPAT and ROWORDER = 'TOP-DOWN'. The frames are written
// directly (one header block and big-endian samples), so the program needs nothing but the C++
// library.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Model {
  int W = 0, H = 0;
  std::vector<float> bias, current, flat;  // ADU, ADU per second, relative response
  struct Star {
    double X, Y, Peak;
  };
  std::vector<Star> stars;
  std::string Bayer;  // empty: a grey sensor
  // The filter's response at a photosite, by its place in the file (x, and the row counted
  // from the first row written).
  double Response(int x, int fileRow) const {
    if (Bayer.empty()) return 1.0;
    switch (Bayer[std::size_t((fileRow % 2) * 2 + (x % 2))]) {
      case 'R': return 0.7;
      case 'B': return 0.55;
      default: return 1.0;
    }
  }
};

Model MakeModel(int w, int h, unsigned seed) {
  Model m;
  m.W = w;
  m.H = h;
  const std::size_t n = std::size_t(w) * h;
  m.bias.resize(n);
  m.current.resize(n);
  m.flat.resize(n);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  struct Ring {
    double X, Y, R;
  };
  std::vector<Ring> rings;
  for (int k = 0; k < 6; ++k) rings.push_back({u(rng) * w, u(rng) * h, 15 + 30 * u(rng)});
  const double cx = w / 2.0, cy = h / 2.0, corner = cx * cx + cy * cy;
  const double glowScale = 0.08 * w;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t i = std::size_t(y) * w + x;
      m.bias[i] = float(500 + 4 * std::sin(x * 0.05) + 3 * ((x % 16) < 2) + 2 * std::sin(y * 0.013));
      m.current[i] = float(0.02 + 2.0 * std::exp(-(x + y) / glowScale));
      double f = 1 - 0.5 * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / corner;
      for (const Ring& r : rings) {
        const double d = std::hypot(x - r.X, y - r.Y);
        if (std::fabs(d - r.R) < 3) f *= 0.9;
      }
      m.flat[i] = float(f);
    }
  // Hot pixels: 0.05 % of the sensor.
  std::uniform_int_distribution<std::size_t> pixel(0, n - 1);
  for (std::size_t k = 0; k < n / 2000; ++k) m.current[pixel(rng)] += float(5 + 45 * u(rng));
  for (int k = 0; k < 400; ++k) m.stars.push_back({u(rng) * w, u(rng) * h, 300 + 20000 * std::pow(u(rng), 3)});
  return m;
}

// One frame: bias + current x exposure + signal x flat, with noise; signal is the sky plus the
// stars shifted by (dx, dy) for a light.
void WriteFrame(const Model& m, const fs::path& path, const std::string& type, double exposure,
                double flatLevel, double sky, bool stars, int dx, int dy, unsigned seed) {
  const std::size_t n = std::size_t(m.W) * m.H;
  std::vector<float> signal(n, float(sky + flatLevel));
  if (stars)
    for (const Model::Star& s : m.stars) {
      const double sx = s.X + dx, sy = s.Y + dy, sigma = 1.6;
      for (int y = std::max(0, int(sy) - 8); y < std::min(m.H, int(sy) + 9); ++y)
        for (int x = std::max(0, int(sx) - 8); x < std::min(m.W, int(sx) + 9); ++x) {
          const double r2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
          signal[std::size_t(y) * m.W + x] += float(s.Peak * std::exp(-r2 / (2 * sigma * sigma)));
        }
    }
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  constexpr double kReadNoise = 5.0;
  std::vector<std::uint8_t> data(n * 2);
  // FITS stores the bottom row first; rows here are written in that order.
  for (int y = 0; y < m.H; ++y)
    for (int x = 0; x < m.W; ++x) {
      const std::size_t i = std::size_t(y) * m.W + x;
      const double photons =
          signal[i] * m.flat[i] * m.Response(x, m.H - 1 - y) + m.current[i] * exposure;
      const double v = m.bias[i] + photons +
                       gauss(rng) * std::sqrt(kReadNoise * kReadNoise + std::max(photons, 0.0));
      const long q = std::clamp(std::lround(v), 0l, 65535l) - 32768;
      const std::uint16_t word = std::uint16_t(std::int16_t(q));
      const std::size_t at = (std::size_t(m.H - 1 - y) * m.W + x) * 2;
      data[at] = std::uint8_t(word >> 8);
      data[at + 1] = std::uint8_t(word & 0xff);
    }
  std::string header;
  const auto card = [&header](const std::string& text) {
    std::string c = text;
    c.resize(80, ' ');
    header += c;
  };
  char text[96];
  card("SIMPLE  =                    T");
  card("BITPIX  =                   16");
  card("NAXIS   =                    2");
  std::snprintf(text, sizeof text, "NAXIS1  = %20d", m.W);
  card(text);
  std::snprintf(text, sizeof text, "NAXIS2  = %20d", m.H);
  card(text);
  card("BZERO   =                32768");
  card("BSCALE  =                    1");
  std::snprintf(text, sizeof text, "IMAGETYP= '%-8s'", type.c_str());
  card(text);
  std::snprintf(text, sizeof text, "EXPTIME = %20.3f", exposure);
  card(text);
  card("CCD-TEMP=                -10.0");
  card("GAIN    =                  120");
  if (!m.Bayer.empty()) {
    std::snprintf(text, sizeof text, "BAYERPAT= '%-8s'", m.Bayer.c_str());
    card(text);
    card("ROWORDER= 'TOP-DOWN'");
  }
  card("END");
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');
  data.resize((data.size() + 2879) / 2880 * 2880, 0);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(header.data(), 1, header.size(), f) != header.size() ||
      std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string bayer;
  if (argc > 2 && std::string(argv[1]) == "--bayer") {
    bayer = argv[2];
    if (bayer != "RGGB" && bayer != "BGGR" && bayer != "GRBG" && bayer != "GBRG") {
      std::fprintf(stderr, "make_night: --bayer takes RGGB, BGGR, GRBG or GBRG\n");
      return 2;
    }
    argv += 2;
    argc -= 2;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: make_night [--bayer PATTERN] DIR WIDTH HEIGHT [BIAS DARKS FLATS DARKFLATS LIGHTS [SEED]]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  const int counts[5] = {argc > 4 ? std::atoi(argv[4]) : 20, argc > 5 ? std::atoi(argv[5]) : 20,
                         argc > 6 ? std::atoi(argv[6]) : 20, argc > 7 ? std::atoi(argv[7]) : 0,
                         argc > 8 ? std::atoi(argv[8]) : 50};
  const unsigned seed = argc > 9 ? unsigned(std::atoi(argv[9])) : 1u;
  Model model = MakeModel(w, h, seed);
  model.Bayer = bayer;
  struct Job {
    fs::path Path;
    std::string Type;
    double Exposure, FlatLevel, Sky;
    bool Stars;
    int Dx, Dy;
  };
  std::vector<Job> jobs;
  const char* folders[5] = {"biases", "darks", "flats", "darkflats", "lights"};
  const char* stems[5] = {"bias", "dark", "flat", "darkflat", "light"};
  std::mt19937 dither(seed + 7);
  std::uniform_int_distribution<int> shift(-8, 8);
  for (int k = 0; k < 5; ++k) {
    if (counts[k] == 0) continue;
    fs::create_directories(dir / folders[k]);
    for (int i = 1; i <= counts[k]; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s_%03d.fit", stems[k], i);
      Job j{dir / folders[k] / name, "", 0, 0, 0, false, 0, 0};
      switch (k) {
        case 0: j.Type = "Bias"; break;
        case 1: j.Type = "Dark"; j.Exposure = 120; break;
        case 2: j.Type = "Flat"; j.Exposure = 2; j.FlatLevel = 25000; break;
        case 3: j.Type = "DarkFlat"; j.Exposure = 2; break;
        case 4: j.Type = "Light"; j.Exposure = 120; j.Sky = 800; j.Stars = true; j.Dx = shift(dither); j.Dy = shift(dither); break;
      }
      jobs.push_back(j);
    }
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < workers; ++t)
    threads.emplace_back([&] {
      for (std::size_t k = next++; k < jobs.size(); k = next++) {
        const Job& j = jobs[k];
        WriteFrame(model, j.Path, j.Type, j.Exposure, j.FlatLevel, j.Sky, j.Stars, j.Dx, j.Dy,
                   seed * 100003u + unsigned(k));
      }
    });
  for (std::thread& t : threads) t.join();
  std::printf("%zu frames of %d x %d in %s\n", jobs.size(), w, h, dir.c_str());
  return 0;
}
