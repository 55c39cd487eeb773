// A combine run's result before its tone step, held so the result window can re-tone it as
// often as the user moves the band, without combining again.
#pragma once

#include <QImage>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/Rgb16.h"
#include "core/stats/ToneTable.h"

namespace framestack::gui {

class TLinearResult {
 public:
  // Reads the 32-bit float FITS a run wrote (LinearFile): bottom row first in the file, held
  // top row first as the run held it. Null, with why in error, when it cannot be read.
  static std::shared_ptr<const TLinearResult> Load(const std::string& path, QString* error = nullptr);
  // Builds one from interleaved values (channels 1 or 3 a pixel), top row first.
  TLinearResult(int width, int height, int channels, std::vector<float> linear);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Channels() const { return channels_; }
  // The linear value of channel c at (x, y).
  float Linear(int x, int y, int c) const {
    return linear_[(std::size_t(y) * std::size_t(width_) + std::size_t(x)) * channels_ + c];
  }
  // The 16-bit sample the tone step receives at (x, y): the statistic rounded half to even,
  // as the combine rounds it.
  std::uint16_t Sample(int x, int y, int c) const {
    return samples_[(std::size_t(y) * std::size_t(width_) + std::size_t(x)) * channels_ + c];
  }
  // Pixels by the integer part of their mean brightness, as the band from the image counts
  // them (65536 bins).
  const std::vector<std::uint64_t>& Histogram() const { return histogram_; }

  // The tone step of the run for band over the whole result, on all processors.
  std::vector<Rgb16> Tone(const ToneBand& band) const;
  // The same, straight into a 24-bit picture (8 high bits of each channel) for the window.
  void ToneInto(const ToneBand& band, QImage& picture) const;
  // Every step-th pixel of every step-th row toned, for the view while the band is dragged
  // over a large result shown smaller than its size.
  void ToneSampledInto(const ToneBand& band, int step, QImage& picture) const;
  // One pixel's toned value.
  Rgb16 TonePixel(const ToneTable& table, int x, int y) const;

 private:
  template <typename Out>
  void ToneRows(const ToneBand& band, int step, Out out) const;

  int width_ = 0;
  int height_ = 0;
  int channels_ = 1;
  std::vector<float> linear_;
  std::vector<std::uint16_t> samples_;
  std::vector<std::uint64_t> histogram_;
};

// The toned result written as a 16-bit RGB TIFF (the run's own format), a 16-bit FITS (three
// planes, bottom row first) or a 16-bit PNG, by the path's suffix. Empty, or why it failed.
QString SaveToned(const std::vector<Rgb16>& pixels, int width, int height, const QString& path);

}  // namespace framestack::gui
