// Normalise with a smooth background model (normalise --background smooth): per frame and
// channel, sigma-clipped medians of a grid of cells, cells of stars and of a solar disk left
// out, fitted by a 2-D polynomial of degree 5 (a gradient and the vignetting of a lens); what
// the polynomial leaves in the cells and the cells' noise does not explain (a corona, a
// glow that falls off faster than the polynomial can) is added back as a bicubic surface
// through the cell centres. The model is subtracted and the documented level
// kBackgroundLevel added. No crop; TIFF or FITS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>


namespace framestack {

enum class NormalisedFormat { Tiff, Fits };

// Terms of the polynomial, in the order of BackgroundFit::Coefficients: x^i y^j, i + j <= 5.
constexpr int kSurfaceDegree = 5;
constexpr int kSurfaceTerms = (kSurfaceDegree + 1) * (kSurfaceDegree + 2) / 2;

struct BackgroundFit {
  double Coefficients[kSurfaceTerms] = {};  // in x, y scaled to -1 .. 1 over the frame
  int CellsUsed = 0;
  int Cells = 0;
  // The grid of cells (Columns x Rows, Side pixels; the last column and row take the rest)
  // and, per cell, what is added to the polynomial at its centre, rows one after the other.
  int Columns = 0, Rows = 0, Side = 1;
  std::vector<double> Residual;
};

// The model of one channel: samples holds width x height pixels of step samples, the channel
// at offset. Cells of a sixteenth of the shorter side, 8 to 64 pixels.
BackgroundFit FitSmoothBackground(const std::uint16_t* samples, int width, int height,
                                  std::size_t step, std::size_t offset);
// The model's value at pixel (x, y), and along row y (width values, no pow per pixel).
double SmoothBackgroundAt(const BackgroundFit& fit, int width, int height, int x, int y);
void SmoothBackgroundRow(const BackgroundFit& fit, int width, int height, int y, double* out);

// The normalised file of a frame: NormalisedFileName's for TIFF; for FITS the frame's bare
// name with its extension (if any) replaced by ".fits".
std::string SmoothNormalisedFileName(const std::string& frame, NormalisedFormat format);

}  // namespace framestack
