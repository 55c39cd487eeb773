// Where four neighbouring output pixels fall on a frame for Lanczos-3, four at a time with
// AVX2: both resamplers' vector rows (the 16-bit and the float one) take their positions here.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "core/align/Align.h"
#include "core/align/LanczosWeights.h"

namespace framestack {

// Output pixels x .. x + 3 of row y: frame position matrix(x, y), each one's offset into the
// frame block (frame pixel (blockX, blockY) first, rows stride apart) of the top left of its
// 6 x 6 taps, and its x and y phases in steps of 1 / kSteps px. False when any of the four
// lies where its taps would leave the frame (those go one by one, by the scalar path). The
// same positions and phases as AffineMatrix::X / Y, Floor and the scalar rounding give.
__attribute__((target("avx2"), always_inline)) inline bool FourLanczosPositions(
    const AffineMatrix& m, int y, int x, int frameWidth, int frameHeight, int blockX, int blockY,
    int stride, std::int32_t* offsets, std::int32_t* qx, std::int32_t* qy) {
  const __m256d yy = _mm256_set1_pd(double(y));
  const __m256d by = _mm256_mul_pd(_mm256_set1_pd(m.B), yy);
  const __m256d dy = _mm256_mul_pd(_mm256_set1_pd(m.D), yy);
  const __m256d lowU = _mm256_set1_pd(1.5), highU = _mm256_set1_pd(double(frameWidth) - 3.0),
                highV = _mm256_set1_pd(double(frameHeight) - 3.0);
  const __m256d one = _mm256_set1_pd(1.0), steps = _mm256_set1_pd(double(LanczosTable::kSteps)),
                half = _mm256_set1_pd(0.5);
  const __m128i ones = _mm_set1_epi32(1), two = _mm_set1_epi32(2);
  const __m128i lastX = _mm_set1_epi32(frameWidth - 4), lastY = _mm_set1_epi32(frameHeight - 4);
  const __m256d xs = _mm256_add_pd(_mm256_set1_pd(double(x)), _mm256_setr_pd(0, 1, 2, 3));
  // A * x + B * y + Tx, as AffineMatrix::X groups it.
  const __m256d u =
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(m.A), xs), by), _mm256_set1_pd(m.Tx));
  const __m256d v =
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(m.C), xs), dy), _mm256_set1_pd(m.Ty));
  const __m256d inside =
      _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(u, lowU, _CMP_GE_OQ),
                                  _mm256_cmp_pd(v, lowU, _CMP_GE_OQ)),
                    _mm256_and_pd(_mm256_cmp_pd(u, highU, _CMP_LT_OQ),
                                  _mm256_cmp_pd(v, highV, _CMP_LT_OQ)));
  if (_mm256_movemask_pd(inside) != 15) return false;
  // Floor as int(u + 1) - 1; the fraction's step rounded by adding a half and truncating.
  const __m128i ix = _mm_sub_epi32(_mm256_cvttpd_epi32(_mm256_add_pd(u, one)), ones);
  const __m128i iy = _mm_sub_epi32(_mm256_cvttpd_epi32(_mm256_add_pd(v, one)), ones);
  const __m128i edges =
      _mm_or_si128(_mm_or_si128(_mm_cmplt_epi32(ix, two), _mm_cmplt_epi32(iy, two)),
                   _mm_or_si128(_mm_cmpgt_epi32(ix, lastX), _mm_cmpgt_epi32(iy, lastY)));
  if (!_mm_testz_si128(edges, edges)) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(qx),
                   _mm256_cvttpd_epi32(_mm256_add_pd(
                       _mm256_mul_pd(_mm256_sub_pd(u, _mm256_cvtepi32_pd(ix)), steps), half)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(qy),
                   _mm256_cvttpd_epi32(_mm256_add_pd(
                       _mm256_mul_pd(_mm256_sub_pd(v, _mm256_cvtepi32_pd(iy)), steps), half)));
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(offsets),
      _mm_add_epi32(_mm_mullo_epi32(_mm_sub_epi32(iy, _mm_set1_epi32(2 + blockY)),
                                    _mm_set1_epi32(stride)),
                    _mm_sub_epi32(ix, _mm_set1_epi32(2 + blockX))));
  return true;
}

}  // namespace framestack
