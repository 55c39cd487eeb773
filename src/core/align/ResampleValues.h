// Resampling a frame's physical values (32-bit floats) onto the reference grid, for the runs
// that combine or write physical values: the positions, footprint, Lanczos-3 weights and order
// of operations of the 16-bit resampler (Align.h), without its rounding to 16-bit samples.
#pragma once

#include <cstddef>
#include <span>

#include "core/align/Align.h"

namespace framestack {

class WorkerPool;

// Fills out (width x height pixels of channels samples, 1 or 3, interleaved) with the frame
// (frameWidth x frameHeight pixels of as many samples, rows top first) resampled onto the
// reference grid: result pixel (x, y) takes the frame at matrix(x, y). A position off the frame
// (beyond half a pixel of its outer pixel centres) gives NaN: no sample. Lanczos-3 is clamped
// to the four nearest pixels' range; for values that are 16-bit integers, Lanczos-3 and nearest
// rounded to even give ResampleSamples' bits. Where the taps hold a missing (NaN) or infinite
// value, which they would spread over six pixels, a pixel takes its nearest frame pixel's value
// instead, so an identity or whole-pixel shift still copies every value exactly. pool: the
// threads to use (nullptr: the calling thread); the same bits at any thread count.
void ResampleValues(const float* frame, std::size_t frameSamples, int frameWidth,
                    int frameHeight, int channels, const AffineMatrix& matrix,
                    Interpolation interpolation, int width, int height, std::span<float> out,
                    WorkerPool* pool = nullptr);

// A part of what ResampleValues gives, from the frame rows the part needs: the rectangle
// [x0, x0 + columns) x [y0, y0 + rows) of the width x height result from window, the frame's
// rows [firstRow, firstRow + windowRows), which must hold the rows ResampleWindowRows names;
// out: rows x columns pixels. The same bits as the whole frame's resample gives those pixels.
// Throws std::invalid_argument when the window lacks a row or the rectangle leaves the result.
void ResampleValuesWindow(const float* window, int firstRow, int windowRows, int frameWidth,
                          int frameHeight, int channels, const AffineMatrix& matrix,
                          Interpolation interpolation, int width, int height, int x0, int y0,
                          int columns, int rows, std::span<float> out);

}  // namespace framestack
