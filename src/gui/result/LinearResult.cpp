/*
 * Holds a combine's float result with 16-bit samples and a histogram derived from it, tones those
 * samples for a given band, and writes toned pixels to disk. Load reads FITS planes and passes
 * interleaved rows to the constructor, which derives samples and histogram once; afterwards the
 * object is only read, so threads share it without a lock. Tone, ToneInto and ToneSampledInto all
 * go through ToneRows, which splits the rows over threads and hands each toned pixel to a
 * callback. SaveToned works on finished pixels and picks the writer by suffix.
 */
#include "gui/result/LinearResult.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <thread>

#include "core/io/fits/FitsFile.h"
#include "core/write/TIFFWriter.h"

namespace framestack::gui {

namespace {

std::uint16_t SampleOf(float v) {
  // The run rounds its statistic half to even (RoundedMeanOf); the float is the nearest one
  // to that statistic, so rounding it the same way gives the run's sample.
  if (!(v > 0.0f)) return 0;
  // Keeps the cast below in range: 65535.5 would round to 65536, which 16 bits cannot hold. NaN
  // has already gone to 0, as it fails the comparison above.
  if (v >= 65535.0f) return 65535;
  // In the default rounding mode ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
  return std::uint16_t(std::nearbyint(v));
}

// Splits rows over the processors: one fork and one join a re-tone.
template <typename Work>
void ForRowBands(int height, Work work) {
  // At least 16 rows a thread: 40 rows use at most 2 threads, fewer than 32 stay on the caller's.
  // An unknown processor count is reported as 0 and becomes 1.
  const int threads =
      std::clamp(int(std::thread::hardware_concurrency()), 1, std::max(1, height / 16));
  std::vector<std::thread> pool;
  pool.reserve(std::size_t(threads));
  // A band ends by the same formula the next one starts with, so no row is missed or done twice:
  // 100 rows on 3 threads split at 33 and 66.
  for (int t = 1; t < threads; ++t)
    pool.emplace_back([=] { work(height * t / threads, height * (t + 1) / threads); });
  work(0, height / threads);
  // work refers to locals of the caller, so no thread may outlive this call.
  for (std::thread& thread : pool) thread.join();
}

QString FitsStatusText(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  return QString::fromLatin1(text);
}

// CFITSIO calls do nothing once status is set, so the first error carries through to the end. On
// failure no file stays at path, not even one that was there before.
QString SaveFits(const std::vector<Rgb16>& pixels, int width, int height, const QString& path) {
  FitsLibraryLock lock;
  QFile::remove(path);
  fitsfile* file = nullptr;
  int status = 0;
  const QByteArray name = QFile::encodeName(path);
  // Takes the name literally, so brackets in a path are not read as CFITSIO's extended syntax; it
  // fails if the file exists, hence the removal above.
  fits_create_diskfile(&file, name.constData(), &status);
  long axes[3] = {width, height, 3};
  fits_create_img(file, USHORT_IMG, 3, axes, &status);
  // FITS software shows the first row at the bottom: the last row goes first.
  std::vector<std::uint16_t> row(static_cast<std::size_t>(width));
  for (int c = 0; c < 3 && status == 0; ++c) {
    for (int y = 0; y < height && status == 0; ++y) {
      const Rgb16* from = pixels.data() + std::size_t(y) * std::size_t(width);
      for (int x = 0; x < width; ++x)
        row[std::size_t(x)] = c == 0 ? from[x].R : c == 1 ? from[x].G : from[x].B;
      long first[3] = {1, long(height - y), long(c + 1)};
      fits_write_pix(file, TUSHORT, first, width, row.data(), &status);
    }
  }
  // Closing flushes buffered data and can fail by itself; its status counts only when no earlier
  // error explains the failure.
  int closing = 0;
  if (file) fits_close_file(file, &closing);
  fits_clear_errmsg();
  if (status == 0) status = closing;
  if (status != 0) {
    QFile::remove(path);
    return FitsStatusText(status);
  }
  return {};
}

}  // namespace

// linear must hold width * height * channels values, as nothing here checks its size.
TLinearResult::TLinearResult(int width, int height, int channels, std::vector<float> linear)
    : width_(width), height_(height), channels_(channels), linear_(std::move(linear)) {
  const std::size_t pixels = std::size_t(width_) * std::size_t(height_);
  samples_.resize(pixels * std::size_t(channels_));
  histogram_.assign(65536, 0);
  for (std::size_t k = 0; k < samples_.size(); ++k) samples_[k] = SampleOf(linear_[k]);
  if (channels_ == 1) {
    for (std::size_t p = 0; p < pixels; ++p) ++histogram_[samples_[p]];
  } else {
    for (std::size_t p = 0; p < pixels; ++p) {
      const std::uint16_t* v = samples_.data() + 3 * p;
      // Summed in 32 bits, then the fraction is dropped: 10, 11 and 13 fall in bin 11.
      ++histogram_[(std::uint32_t(v[0]) + v[1] + v[2]) / 3];
    }
  }
}

std::shared_ptr<const TLinearResult> TLinearResult::Load(const std::string& path, QString* error) {
  int width = 0, height = 0, channels = 0;
  std::vector<float> planes;
  {
    // Held for the library calls only; the reordering below runs without it.
    FitsLibraryLock lock;
    FitsFile file(path);
    int status = 0;
    if (!file.get()) status = FILE_NOT_OPENED;
    int bitpix = 0, naxis = 0;
    long axes[3] = {1, 1, 1};
    if (status == 0) fits_get_img_param(file.get(), 3, &bitpix, &naxis, axes, &status);
    if (status == 0 && (naxis < 2 || naxis > 3 || (naxis == 3 && axes[2] != 3 && axes[2] != 1))) {
      if (error) *error = QStringLiteral("not a linear result");
      return nullptr;
    }
    if (status == 0) {
      width = int(axes[0]);
      height = int(axes[1]);
      channels = naxis == 3 ? int(axes[2]) : 1;
      planes.resize(std::size_t(width) * std::size_t(height) * std::size_t(channels));
      long first[3] = {1, 1, 1};
      // A null value of 0 turns off CFITSIO's check for undefined pixels, so NaN is read as it
      // stands and SampleOf makes it 0.
      float nothing = 0.0f;
      int anyNull = 0;
      fits_read_pix(file.get(), TFLOAT, first, LONGLONG(planes.size()), &nothing, planes.data(),
                    &anyNull, &status);
    }
    if (status != 0) {
      if (error) *error = FitsStatusText(status);
      return nullptr;
    }
  }
  // Planes, bottom row first, into interleaved pixels, top row first.
  std::vector<float> linear(planes.size());
  const std::size_t plane = std::size_t(width) * std::size_t(height);
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < height; ++y) {
      const float* from = planes.data() + plane * c + std::size_t(height - 1 - y) * width;
      float* to = linear.data() + std::size_t(y) * width * channels + c;
      for (int x = 0; x < width; ++x) to[std::size_t(x) * channels] = from[x];
    }
  return std::make_shared<const TLinearResult>(width, height, channels, std::move(linear));
}

// out is called from several threads at once with the column and row of the stepped grid, so it
// may write only that pixel's place.
template <typename Out>
void TLinearResult::ToneRows(const ToneBand& band, int step, Out out) const {
  ToneTable table(band);
  // The grey table costs 65536 pixels' tone: worth it only for that many pixels or more.
  const std::size_t pixels = std::size_t(width_ / step) * std::size_t(height_ / step);
  const bool greyTable = channels_ == 1 && pixels >= 65536;
  // Must come before the fork, since the threads share this one table.
  if (greyTable) table.FillGrey();
  // Rounded up so a partial step still yields a pixel: width 1001 at step 4 gives 251 columns, the
  // last from column 1000.
  const int rows = (height_ + step - 1) / step;
  const int columns = (width_ + step - 1) / step;
  ForRowBands(rows, [&](int firstRow, int endRow) {
    for (int r = firstRow; r < endRow; ++r) {
      const std::uint16_t* v = samples_.data() + std::size_t(r) * step * width_ * channels_;
      const std::size_t advance = std::size_t(step) * channels_;
      if (greyTable) {
        for (int c = 0; c < columns; ++c, v += advance) out(c, r, table.ToneGrey(v[0]));
      } else if (channels_ == 1) {
        for (int c = 0; c < columns; ++c, v += advance) out(c, r, table.Tone(v[0], v[0], v[0]));
      } else {
        for (int c = 0; c < columns; ++c, v += advance) out(c, r, table.Tone(v[0], v[1], v[2]));
      }
    }
  });
}

std::vector<Rgb16> TLinearResult::Tone(const ToneBand& band) const {
  std::vector<Rgb16> pixels(std::size_t(width_) * std::size_t(height_));
  Rgb16* to = pixels.data();
  const std::size_t w = std::size_t(width_);
  ToneRows(band, 1, [to, w](int x, int y, Rgb16 p) { to[std::size_t(y) * w + std::size_t(x)] = p; });
  return pixels;
}

void TLinearResult::ToneInto(const ToneBand& band, QImage& picture) const {
  ToneSampledInto(band, 1, picture);
}

void TLinearResult::ToneSampledInto(const ToneBand& band, int step, QImage& picture) const {
  step = std::max(step, 1);
  const int columns = (width_ + step - 1) / step;
  const int rows = (height_ + step - 1) / step;
  if (picture.width() != columns || picture.height() != rows ||
      picture.format() != QImage::Format_BGR888)
    picture = QImage(columns, rows, QImage::Format_BGR888);
  // Rows are reached through bits() and the stride: scanLine() of a shared image may detach
  // it from another thread.
  uchar* bits = picture.bits();
  // QImage pads rows to 4 bytes: 5 columns take 15 bytes, but the stride is 16.
  const qsizetype stride = picture.bytesPerLine();
  ToneRows(band, step, [bits, stride](int x, int y, Rgb16 p) {
    uchar* at = bits + stride * y + 3 * x;
    at[0] = std::uint8_t(p.B >> 8);
    at[1] = std::uint8_t(p.G >> 8);
    at[2] = std::uint8_t(p.R >> 8);
  });
}

// The caller supplies the table, so one pixel does not cost building one; x and y must lie inside
// the image.
Rgb16 TLinearResult::TonePixel(const ToneTable& table, int x, int y) const {
  const std::size_t at = (std::size_t(y) * std::size_t(width_) + std::size_t(x)) * channels_;
  if (channels_ == 1) return table.Tone(samples_[at], samples_[at], samples_[at]);
  return table.Tone(samples_[at], samples_[at + 1], samples_[at + 2]);
}

// An unlisted suffix, or none, gives a TIFF.
QString SaveToned(const std::vector<Rgb16>& pixels, int width, int height, const QString& path) {
  const QString suffix = QFileInfo(path).suffix().toLower();
  if (suffix == QLatin1String("fits") || suffix == QLatin1String("fit") ||
      suffix == QLatin1String("fts"))
    return SaveFits(pixels, width, height, path);
  if (suffix == QLatin1String("png")) {
    QImage image(width, height, QImage::Format_RGBX64);
    for (int y = 0; y < height; ++y) {
      auto* to = reinterpret_cast<QRgba64*>(image.scanLine(y));
      const Rgb16* from = pixels.data() + std::size_t(y) * std::size_t(width);
      for (int x = 0; x < width; ++x)
        to[x] = QRgba64::fromRgba64(from[x].R, from[x].G, from[x].B, 65535);
    }
    return image.save(path, "PNG") ? QString() : QStringLiteral("the PNG could not be written");
  }
  try {
    SaveImageToTIFF(pixels.data(), width, height, QFile::encodeName(path).toStdString());
  } catch (const std::exception& error) {
    return QString::fromLocal8Bit(error.what());
  }
  return {};
}

}  // namespace framestack::gui
