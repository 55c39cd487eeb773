// The two fixed-size Fourier transforms of Normalise, over FFTW in single precision.
#pragma once

#include <cstdint>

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

}  // namespace framestack
