/*
 * Subtracts a fitted smooth background from each channel of each frame, adds a fixed level and
 * writes one TIFF or FITS per frame. Sizes, output budget, output paths and pixel data are checked
 * for the whole list before the first frame is processed. Frames then go through one at a time,
 * with the threads sharing first the channels of the fit and then the rows of the subtraction.
 * Files already written stay when a later frame fails or the run is cancelled.
 */
#include "core/run/SmoothNormaliseRun.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>

#include "core/prepare/PreparedFrames.h"
#include "core/base/Messages.h"
#include "core/base/Rounding.h"
#include "core/base/WorkerPool.h"
#include "core/io/IOGraphics.h"
#include "core/io/fits/FrameCards.h"
#include "core/io/frame/MyGlobal.h"
#include "core/normalise/Normalise.h"
#include "core/normalise/SmoothBackground.h"
#include "core/run/FrameChecks.h"
#include "core/run/NormaliseRun.h"
#include "core/run/OutputPaths.h"
#include "core/stats/AutoBand.h"
#include "core/stats/RobustStretch.h"
#include "core/write/FloatFITSWriter.h"
#include "core/write/TIFFWriter.h"

namespace framestack {
namespace {

RunOutcome Run(const std::vector<std::string>& frames, const std::filesystem::path& folder,
               RunObserver& observer, NormalisedFormat format, const OutputBudget& budget) {
  observer.Progress(0);
  if (frames.size() < 2) {
    ShowMessage(Text(Msg::RunTooFewTwo));
    return RunOutcome::Refused;
  }
  // The middle frame sets the size for the run: index 2 for both 4 and 5 frames.
  const std::size_t reference = frames.size() / 2;
  std::vector<TImgRec> described;
  if (!CheckSeries(frames, reference, described)) return RunOutcome::Refused;
  const auto cancelRequested = [&observer] { return observer.CancelRequested(); };
  if (cancelRequested()) return RunOutcome::Cancelled;
  const int W = described[reference].Width;
  const int H = described[reference].Height;
  // The product is taken in 64 bits, since 30000 x 30000 x 6 = 5,400,000,000 would overflow 32
  // bits and slip past the limit.
  if (format == NormalisedFormat::Tiff &&
      std::uint64_t(W) * std::uint64_t(H) * 6 >= (std::uint64_t(1) << 32)) {
    ShowMessage(Text(Msg::RunResultTooLarge, W, H));
    return RunOutcome::Refused;
  }
  // The declared sizes against the budget, before a frame is decoded: 16-bit RGB TIFF, or
  // float32 FITS planes (grey frames one plane).
  const std::uint64_t pixels = std::uint64_t(W) * std::uint64_t(H);
  // For 1000 x 1000 pixels this is 6,000,000 bytes as TIFF, 4,000,000 as grey FITS and 12,000,000
  // as colour FITS.
  const std::uint64_t perFrame =
      format == NormalisedFormat::Tiff ? pixels * 6
                                       : pixels * 4 * (described[reference].Channels == 1 ? 1 : 3);
  if (!CheckOutputBudget(frames, perFrame, W, H, budget)) return RunOutcome::Refused;
  // Outputs are added in list order, because the loop below finds frame i's path at Outputs()[i].
  // The plan lives until Run returns, so its clean-up of empty folders comes after the last write.
  OutputPlan plan;
  for (const std::string& frame : frames)
    plan.Add((folder / SmoothNormalisedFileName(frame, format)).lexically_normal(),
             OutputRole::NormalisedFrame);
  if (const OutputPlan::Verdict verdict = plan.Check(frames, described, cancelRequested);
      verdict != OutputPlan::Verdict::Passed)
    return StoppedRunOutcome(verdict);
  switch (CheckPixelData(frames, described, cancelRequested)) {
    case PixelCheck::Passed:
      break;
    case PixelCheck::Cancelled:
      return RunOutcome::Cancelled;
    case PixelCheck::Failed:
      return RunOutcome::Refused;
  }
  observer.RunStarted(W, H);
  WorkerPool pool(AvailableProcessors());
  std::vector<Rgb16> tiff;
  std::vector<float> planes;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    TImgRec image;
    PixelBuffer buffer;
    LoadPreparedFrame(frames[i], image, buffer, 16, true, true);
    // The file is read anew here and may have changed since the checks. W and H index every buffer
    // below, so another size would misplace samples or run past them.
    if (!image.Loaded || image.Width != W || image.Height != H) {
      if (image.Loaded) ShowMessage(Text(Msg::FrameChanged, frames[i]));
      return RunOutcome::Failed;
    }
    const int channels = image.Channels >= 3 ? 3 : 1;
    // The step spans all channels stored per pixel, even those not used: a four-channel frame has
    // step 4 and uses three, a two-channel frame has step 2 and uses one.
    const std::size_t step = std::size_t(std::max(image.Channels, 1));
    const std::uint16_t* samples = buffer.Words();
    std::vector<BackgroundFit> fits(static_cast<std::size_t>(channels));
    pool.ParallelFor(channels, 1, channels, [&](std::int64_t begin, std::int64_t end, int) {
      for (std::int64_t c = begin; c < end; ++c)
        fits[std::size_t(c)] = FitSmoothBackground(samples, W, H, step, std::size_t(c));
    });
    if (format == NormalisedFormat::Tiff) tiff.assign(std::size_t(W) * H, Rgb16{});
    else planes.assign(std::size_t(W) * H * std::size_t(channels), 0.0f);
    // Each thread writes only its own rows of the shared output and has its own model buffer, so
    // no lock is needed.
    pool.ParallelFor(H, 16, pool.Threads(), [&](std::int64_t begin, std::int64_t end, int) {
      std::vector<double> model(std::size_t(W) * std::size_t(channels));
      for (int y = int(begin); y < int(end); ++y) {
        for (int c = 0; c < channels; ++c)
          SmoothBackgroundRow(fits[std::size_t(c)], W, H, y, model.data() + std::size_t(c) * W);
        for (int x = 0; x < W; ++x) {
          // Samples are interleaved: with W = 100 and step 3, the pixel at y = 2, x = 5 starts at
          // 205 x 3 = 615.
          const std::size_t p = (std::size_t(y) * W + x) * step;
          double v[3] = {0.0, 0.0, 0.0};
          // With the level of 3500 that the history names, a sample of 5000 over a model of 4200
          // becomes 4300, and one of 300 becomes -400, which FITS keeps as it is.
          for (int c = 0; c < channels; ++c)
            v[c] = double(samples[p + std::size_t(c)]) - model[std::size_t(c) * W + x] +
                   double(kBackgroundLevel);
          if (format == NormalisedFormat::Tiff) {
            Rgb16& out = tiff[std::size_t(y) * W + x];
            // A grey frame's one value goes into all three colours, since the TIFF is RGB.
            out.R = RoundToSample(v[0]);
            out.G = RoundToSample(v[channels == 3 ? 1 : 0]);
            out.B = RoundToSample(v[channels == 3 ? 2 : 0]);
          } else {
            // FITS data is stored plane after plane, unlike the interleaved input: with W = 100
            // and H = 50, channel 1 at y = 2, x = 5 is element 5205.
            for (int c = 0; c < channels; ++c)
              planes[(std::size_t(c) * H + y) * std::size_t(W) + x] = float(v[c]);
          }
        }
      }
    });
    const std::string path = plan.Outputs()[i].Path.string();
    if (format == NormalisedFormat::Tiff) {
      SaveImageToTIFF(tiff.data(), W, H, path);
    } else {
      const std::vector<std::string> history = {
          "framestack normalise --background smooth: per channel, sigma-clipped",
          "medians of a grid of cells (stars and a disk left out) fitted by a",
          "2-D polynomial of degree 5 and a bicubic surface through what it leaves",
          "in the cells, subtracted, and 3500 added; values in the",
          "16-bit sample units of the loaded frame. Rows bottom row first.",
          "Frame: " + BareName(frames[i])};
      WriteFloatFits(path, W, H, channels, planes, FrameCards(frames[i]), history);
    }
    observer.Progress(int(RoundHalfEven(double(i + 1) / double(frames.size()) * 100.0)));
    // After the last frame a cancel is no longer asked for: every file is written and the run
    // counts as done.
    if (i + 1 < frames.size() && observer.CancelRequested()) return RunOutcome::Cancelled;
  }
  return RunOutcome::Done;
}

}  // namespace

RunOutcome SmoothNormaliseRun(const std::vector<std::string>& frames,
                              const std::filesystem::path& folder, RunObserver& observer,
                              NormalisedFormat format, const OutputBudget& budget) {
  // bad_alloc derives from std::exception, so its handler must come first to give its own message.
  try {
    return Run(frames, folder, observer, format, budget);
  } catch (const std::bad_alloc&) {
    ShowMessage(Text(Msg::RunNoMemoryForNormalise));
  } catch (const std::exception& e) {
    ShowMessage(e.what());
  }
  return RunOutcome::Failed;
}

}  // namespace framestack
