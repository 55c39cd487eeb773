// Frames for the combine tests: TIFF files of every layout the TIFF reader accepts, and
// random series whose stacks hold many equal samples and a few outliers.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/io/frame/MyGlobal.h"

namespace framestack::test {

struct TiffLayout {
  int Channels = 3;  // 1 or 3
  int Bits = 16;     // 8 or 16
  bool BigEndian = false;
};

// Writes samples (W x H x Channels, top row first) as an uncompressed TIFF of that layout.
void WriteTiffFrame(const std::string& path, std::int32_t W, std::int32_t H,
                    const TiffLayout& layout, const std::vector<std::uint16_t>& samples);

// A random series: per pixel a level shared by the frames, small noise drawn from a few
// values (so that stacks hold many equal samples) and rare outliers. Returns the paths.
std::vector<std::string> WriteRandomSeries(const std::string& folder, const std::string& prefix,
                                           std::size_t frames, std::int32_t W, std::int32_t H,
                                           const TiffLayout& layout, std::mt19937& rng);

// Records what a run reports; asks for a cancel after cancelAfterStrips strips (-1: never).
class RecordingObserver : public RunObserver {
 public:
  explicit RecordingObserver(int cancelAfterStrips = -1) : cancelAfter_(cancelAfterStrips) {}
  void RunStarted(std::int32_t width, std::int32_t height) override {
    Width = width;
    Height = height;
    ++Starts;
  }
  void Progress(int percent) override { Gauge.push_back(percent); }
  void StripFinished(const ResultStrip& strip) override {
    StripRows.push_back({strip.FirstRow, strip.Rows});
    Display.insert(Display.end(), strip.DisplayRGB.begin(), strip.DisplayRGB.end());
    Pixels.insert(Pixels.end(), strip.Pixels.begin(), strip.Pixels.end());
  }
  bool CancelRequested() override {
    return cancelAfter_ >= 0 && int(StripRows.size()) >= cancelAfter_;
  }

  int Starts = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::vector<int> Gauge;
  std::vector<std::pair<std::int32_t, std::int32_t>> StripRows;
  std::vector<std::uint8_t> Display;
  std::vector<Rgb16> Pixels;

 private:
  int cancelAfter_;
};

}  // namespace framestack::test
