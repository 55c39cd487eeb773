// The Fourier transforms of the program, over FFTW in single precision: the two fixed-size
// ones of Normalise and the 2-D transforms of any size that phase correlation needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace framestack {

struct ComplexSingle {
  float Re = 0.0f;
  float Im = 0.0f;
};
static_assert(sizeof(ComplexSingle) == 8);

constexpr int kMapSize = 3600;

// Values: 10 x 10, row-major. Spectrum: 10 x 10. Forward, unnormalised, of Values / 100.
void ForwardFFT10x10(const std::uint16_t* Values, ComplexSingle* Spectrum);
// Grid: 3600 x 3600 (unchanged). Map: 3600 x 3600 rounded real parts of the backward,
// unnormalised transform. Throws IoError when FFTW cannot make a plan.
// Real parts outside 0..65535 are clamped. Calls take turns on the one work buffer.
void InverseFFT3600x3600(const ComplexSingle* Grid, std::uint16_t* Map);

// Threads FFTW may use for the 3600 x 3600 transform (0: the default). The result does not
// depend on it; tests and benchmarks use it to show so.
void SetFFTThreads(int threads);

// A rows x columns row-major array of ComplexSingle in FFTW's own aligned memory, so that
// every transform of one size takes the same code path and gives the same bits. Zeroed.
class ComplexGrid {
 public:
  ComplexGrid(int rows, int columns);
  int Rows() const { return rows_; }
  int Columns() const { return columns_; }
  std::size_t Size() const { return std::size_t(rows_) * std::size_t(columns_); }
  ComplexSingle* Data() { return data_.get(); }
  const ComplexSingle* Data() const { return data_.get(); }

 private:
  struct Free {
    void operator()(ComplexSingle* p) const;
  };
  int rows_ = 0;
  int columns_ = 0;
  std::unique_ptr<ComplexSingle, Free> data_;
};

// Unnormalised 2-D transforms of the grid in place, on the caller's thread (one FFTW
// thread, so the result does not depend on the machine). Forward: exp(-2 pi i ...);
// inverse: exp(+2 pi i ...), not divided by the number of points. Throws IoError when FFTW
// cannot make a plan. Safe to call from several threads at once on different grids.
void ForwardFFT2D(ComplexGrid& grid);
void InverseFFT2D(ComplexGrid& grid);

// Smallest size >= n whose only prime factors are 2, 3, 5 and 7 (FFTW is fastest there).
int GoodFFTSize(int n);

}  // namespace framestack
