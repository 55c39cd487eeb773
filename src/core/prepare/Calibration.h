// Calibration of light frames by master bias, dark and flat frames, and the correction of hot
// and cold pixels, on float samples in physical units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/io/frame/Bayer.h"

namespace framestack {

// A frame in physical units: Width x Height pixels of Channels samples each (interleaved),
// NaN for a missing sample. Pattern: the Bayer pattern of a one-channel mosaic, if it is one.
struct FloatFrame {
  int Width = 0;
  int Height = 0;
  int Channels = 1;
  std::vector<float> Samples;
  std::optional<BayerCell> Pattern;
  double Exposure = 0.0;  // seconds; 0: not known
  std::size_t Pixels() const { return std::size_t(Width) * std::size_t(Height); }
};

// The colour class a sample belongs to for per-colour statistics: its CFA colour for a mosaic
// (0 red, 1 green, 2 blue), its channel otherwise.
int ColourClassOf(const FloatFrame& frame, std::size_t pixel, int channel);
int ColourClasses(const FloatFrame& frame);

// Scales a master flat so each colour class (CFA colour of a mosaic, channel of a colour
// frame) has a mean of 1 over its present samples. False when a class has no positive mean.
bool NormaliseFlat(FloatFrame& flat);

enum class DarkScaling { None, Exposure, Auto };

struct CalibrationMasters {
  const FloatFrame* Bias = nullptr;
  const FloatFrame* Dark = nullptr;  // as combined: it still holds the bias unless DarkIsBiasFree
  bool DarkIsBiasFree = false;
  const FloatFrame* Flat = nullptr;  // normalised (NormaliseFlat)
  DarkScaling Scaling = DarkScaling::None;
  // A flat sample at or below this makes the calibrated sample missing.
  float FlatFloor = 0.05f;
};

struct CalibrationReport {
  double DarkFactor = 1.0;         // the factor the bias-free dark was taken with
  std::uint64_t FlatMissing = 0;   // samples made missing by the flat's floor
};

// light = (light - bias - factor x (dark - bias)) / flat, sample by sample. The masters must
// have the light's size and channels (checked by the caller). factor: 1 (None), the ratio of
// exposures (Exposure: the light's and the dark's Exposure must be known), or the factor that
// leaves the least noise in the calibrated light (Auto).
CalibrationReport Calibrate(FloatFrame& light, const CalibrationMasters& masters);

// Calibrate's arithmetic, with the dark taken factor times, on n samples of a light that lie
// from sample first on (its samples counted as the masters hold theirs): the same bits as
// Calibrate gives them. Returns how many the flat made missing.
std::uint64_t CalibrateSamples(float* values, std::size_t first, std::size_t n,
                               const CalibrationMasters& masters, float factor);

// The masters of a run that calibrates each light as its rows are read: loaded once and held
// (the flat normalised), with the factor each light's dark is taken with, by file name.
struct HeldCalibration {
  std::optional<FloatFrame> Bias, Dark, Flat;
  bool DarkIsBiasFree = false;
  std::vector<std::pair<std::string, double>> DarkFactors;  // 1 for a light not listed
  // Lines of a result's HISTORY that say what was applied.
  std::vector<std::string> History;
  CalibrationMasters Masters() const;
  double DarkFactorOf(const std::string& light) const;
  // The masters' shape: Width, Height, Channels (of the first held).
  const FloatFrame& Shape() const;
};

// The factor k in [0, 4] for which light - bias - k x darkCurrent has the least noise, noise
// measured as the robust spread of differences of neighbouring same-colour samples.
double OptimalDarkFactor(const FloatFrame& light, const FloatFrame* bias,
                         const FloatFrame& darkCurrent);

// Pixels (indices into the frame's pixels) that are hot in the master dark (more than kHot
// robust deviations above the median of their same-colour neighbours) or cold in the master
// flat (more than kCold below it), in increasing order; the deviation is that of those
// differences over the frame, per colour class.
std::vector<std::uint32_t> FindBadPixels(const FloatFrame& dark, const FloatFrame* flat,
                                         double kHot = 5.0, double kCold = 5.0);
// Replaces every sample of the listed pixels by the median of the nearest pixels of the same
// colour (two photosites away in a mosaic) that are not listed themselves.
void CorrectBadPixels(FloatFrame& frame, const std::vector<std::uint32_t>& bad);

}  // namespace framestack
