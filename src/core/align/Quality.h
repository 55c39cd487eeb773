// Frame quality: how many stars a frame shows, how sharp and round they are, and its sky, so
// that the trailed, cloudy or defocused frames of a series can be told from the good ones.
#pragma once

#include <span>

#include "core/align/Align.h"

namespace framestack {

struct FrameQuality {
  int Stars = 0;            // detected (at most options.MaxStars)
  int Measured = 0;         // of those, fitted with a PSF and kept for the figures below
  double Fwhm = 0.0;        // median FWHM in px, the mean of the major and minor axes' (0: none)
  double Roundness = 0.0;   // median minor / major FWHM, 1 for round stars (0: none)
  double Background = 0.0;  // median sky level
  double Noise = 0.0;       // median sky noise (standard deviation)
};

// A 2-D elliptical Moffat profile fitted to a star: I = B + A (1 + Q)^-beta, Q the quadratic
// form of the offsets from (X, Y).
struct StarProfile {
  double X = 0, Y = 0, Background = 0, Amplitude = 0, Beta = 0;
  double MajorFwhm = 0, MinorFwhm = 0;
  bool Fitted = false;
};

// The sky level and noise of a frame: the median and the MAD's sigma of its pixels, clipped
// at three sigma until the stars are left out.
void SkyLevels(std::span<const float> luminance, int width, int height, double& level,
               double& noise);

// Fits the profile of the star near (x, y) of a width x height luminance image.
StarProfile FitStarProfile(std::span<const float> luminance, int width, int height, double x,
                           double y);

// The figures of one frame's luminance (as AlignSeries makes it). The star count uses
// options' detection; the brightest unsaturated stars (up to 40) are fitted.
FrameQuality MeasureQuality(std::span<const float> luminance, int width, int height,
                            const AlignOptions& options);

}  // namespace framestack
