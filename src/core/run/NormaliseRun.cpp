#include "core/run/NormaliseRun.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "core/prepare/PreparedFrames.h"
#include "core/base/Messages.h"
#include "core/base/Rounding.h"
#include "core/base/WorkerPool.h"
#include "core/fft/FFT.h"
#include "core/io/IOGraphics.h"
#include "core/io/frame/MyGlobal.h"
#include "core/normalise/Normalise.h"
#include "core/run/FrameChecks.h"
#include "core/run/OutputPaths.h"
#include "core/io/fits/HeaderCards.h"
#include "core/normalise/SmoothBackground.h"
#include "core/write/FloatFITSWriter.h"
#include "core/write/HeaderCopy.h"
#include "core/write/TIFFWriter.h"

namespace framestack {
namespace {

constexpr int kChannels = 3;
constexpr std::size_t kMapPoints = std::size_t(kMapSize) * kMapSize;

// Loads one frame with 16 bits a sample; false when its reader refused it (the reader has
// said why) or it no longer matches the checked series.
bool LoadFrame(const std::string& frame, const TImgRec& expected, TImgRec& image,
               PixelBuffer& buffer, bool allocate) {
  LoadPreparedFrame(frame, image, buffer, 16, allocate, true);
  if (!image.Loaded) {
    if (NotFound(image)) ShowMessage(Text(Msg::FrameNotFound, frame));
    return false;
  }
  if (image.Width != expected.Width || image.Height != expected.Height ||
      buffer.Size() < SamplesOf(image) * 2) {
    ShowMessage(Text(Msg::FrameChanged, frame));
    return false;
  }
  return true;
}

// Frames decoded by the checks are kept for the run up to this many bytes of pixels, so that a
// series of small decoded frames (PNG, BMP, JPEG) is decoded once; larger series decode the
// rest again, one frame at a time.
constexpr std::size_t kKeptPixelBytes = std::size_t(128) << 20;

struct DecodedFrame {
  TImgRec Image;
  PixelBuffer Buffer;
};

// A normalised frame as float32 FITS: the frame's header cards with its grid moved by the crop
// (the rows cut are the bottom ones of the FITS grid), its documented units, and HISTORY.
void WriteNormalisedFits(const std::string& path, const std::string& frame, const TImgRec& described,
                         const std::vector<Rgb16>& result, int width, int height) {
  const int channels = described.Channels == 1 ? 1 : 3;
  std::vector<float> planes(std::size_t(channels) * std::size_t(width) * std::size_t(height));
  const std::size_t pixels = std::size_t(width) * std::size_t(height);
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::uint16_t rgb[3] = {result[p].R, result[p].G, result[p].B};
    for (int c = 0; c < channels; ++c) planes[std::size_t(c) * pixels + p] = float(rgb[c]);
  }
  std::vector<std::string> cards = ReadFrameHeaderCards(frame);
  const double offset = cards.empty() ? 0.0 : DocumentedUnitsOf(described, cards).Offset;
  cards = MovedGridCards(cards, 0.0, -double(described.Height - height));
  char card[96];
  std::snprintf(card, sizeof card, "FSUNITS = 'documented'         / 16-bit units of the documented load");
  cards.push_back(card);
  char number[32];
  std::snprintf(number, sizeof number, "%.15G", offset);
  std::string value = number;
  if (value.find_first_of(".E") == std::string::npos) value += ".";
  std::snprintf(card, sizeof card, "FSOFFSET= %20s / added to the physical values by the load",
                value.c_str());
  cards.push_back(card);
  const std::vector<std::string> history = {
      "framestack normalise: the background of 10 x 10 block medians of the",
      "reference frame subtracted and 3500 added, in the 16-bit sample units",
      "of the loaded frame (the physical value plus FSOFFSET, held to",
      "0..65535);",
      "cut to " + std::to_string(width) + " x " + std::to_string(height) +
          " at the right and bottom edges. Rows bottom row first.",
      "Frame: " + BareName(frame)};
  WriteFloatFits(path, width, height, channels, planes, cards, history);
}

RunOutcome Run(const std::vector<std::string>& frames,
               const std::filesystem::path& normalisedFolder, RunObserver& observer,
               const OutputBudget& budget, NormalisedFormat format) {
  observer.Progress(0);
  if (frames.size() < 2) {
    ShowMessage(Text(Msg::RunTooFewTwo));
    return RunOutcome::Refused;
  }
  const std::size_t reference = frames.size() / 2;
  std::vector<TImgRec> described;
  if (!CheckSeries(frames, reference, described)) return RunOutcome::Refused;
  const auto cancelRequested = [&observer] { return observer.CancelRequested(); };
  if (cancelRequested()) return RunOutcome::Cancelled;
  const int W = described[reference].Width;
  const int H = described[reference].Height;
  if (W < kBlockColumns || H < kBlockRows) {
    ShowMessage(Text(Msg::RunReferenceTooSmall, frames[reference]));
    return RunOutcome::Refused;
  }
  const int BlockHeight = H / kBlockRows;
  const int BlockWidth = W / kBlockColumns;
  const int OutHeight = kBlockRows * BlockHeight;
  const int OutWidth = kBlockColumns * BlockWidth;
  // The TIFF writer's byte count is 32 bits wide; refused before a frame is loaded.
  if (std::uint64_t(OutWidth) * std::uint64_t(OutHeight) * 6 >= (std::uint64_t(1) << 32)) {
    ShowMessage(Text(Msg::RunResultTooLarge, OutWidth, OutHeight));
    return RunOutcome::Refused;
  }
  // A 16-bit RGB TIFF (or a float32 FITS) per frame, from the declared sizes: a bomb goes
  // before it is decoded.
  const std::uint64_t outPixels = std::uint64_t(OutWidth) * std::uint64_t(OutHeight);
  const std::uint64_t perFrame =
      format == NormalisedFormat::Tiff
          ? outPixels * 6
          : outPixels * 4 * (described[reference].Channels == 1 ? 1 : 3);
  if (!CheckOutputBudget(frames, perFrame, OutWidth, OutHeight, budget))
    return RunOutcome::Refused;
  // Every output is checked and the folder made before any pixel is read; a folder made
  // for a run that writes nothing goes again when the plan ends.
  OutputPlan plan;
  for (const std::string& frame : frames)
    plan.Add((normalisedFolder / SmoothNormalisedFileName(frame, format)).lexically_normal(),
             OutputRole::NormalisedFrame);
  if (const OutputPlan::Verdict verdict = plan.Check(frames, described, cancelRequested);
      verdict != OutputPlan::Verdict::Passed)
    return StoppedRunOutcome(verdict);
  // Pixel data too: no frame may fail once the first output is written.
  std::vector<std::unique_ptr<DecodedFrame>> decoded(frames.size());
  std::size_t keptBytes = 0;
  const auto keep = [&](std::size_t i, const TImgRec& image, PixelBuffer& pixels) {
    if (pixels.Size() > kKeptPixelBytes - keptBytes) return;
    keptBytes += pixels.Size();
    decoded[i] = std::make_unique<DecodedFrame>(DecodedFrame{image, std::move(pixels)});
  };
  switch (CheckPixelData(frames, described, cancelRequested, keep)) {
    case PixelCheck::Passed:
      break;
    case PixelCheck::Cancelled:
      return RunOutcome::Cancelled;
    case PixelCheck::Failed:
      return RunOutcome::Refused;
  }
  const std::vector<PlannedOutput>& outputs = plan.Outputs();
  observer.RunStarted(OutWidth, OutHeight);

  WorkerPool pool(AvailableProcessors());
  TImgRec image;
  PixelBuffer buffer;
  std::vector<std::uint16_t> maps(kChannels * kMapPoints);
  if (const DecodedFrame* kept = decoded[reference].get()) {
    BackgroundMaps(BlockMedians(kept->Image, kept->Buffer, BlockWidth, BlockHeight, pool), maps);
  } else {
    if (!LoadFrame(frames[reference], described[reference], image, buffer, true))
      return RunOutcome::Failed;
    BackgroundMaps(BlockMedians(image, buffer, BlockWidth, BlockHeight, pool), maps);
  }
  // The maps take a while; a cancel asked for meanwhile need not wait for a frame.
  if (observer.CancelRequested()) return RunOutcome::Cancelled;

  std::vector<int> mapColumn(static_cast<std::size_t>(OutWidth));
  for (int x = 0; x < OutWidth; ++x) mapColumn[std::size_t(x)] = MapIndex(x, OutWidth);
  std::vector<Rgb16> ResultImage(std::size_t(OutWidth) * std::size_t(OutHeight));

  const std::size_t c = frames.size();
  for (std::size_t i = 0; i < c; ++i) {
    if (const std::unique_ptr<DecodedFrame> kept = std::move(decoded[i])) {
      SubtractBackground(kept->Image, kept->Buffer, maps, mapColumn, OutWidth, OutHeight,
                         ResultImage, pool);
    } else {
      // The buffer fits the largest frame loaded so far; a frame with more channels needs a
      // new one.
      const bool allocate = buffer.Size() < SamplesOf(described[i]) * 2;
      if (!LoadFrame(frames[i], described[i], image, buffer, allocate)) return RunOutcome::Failed;
      SubtractBackground(image, buffer, maps, mapColumn, OutWidth, OutHeight, ResultImage, pool);
    }
    if (format == NormalisedFormat::Fits) {
      WriteNormalisedFits(outputs[i].Path.string(), frames[i], described[i], ResultImage, OutWidth,
                          OutHeight);
    } else {
      SaveImageToTIFF(ResultImage.data(), OutWidth, OutHeight, outputs[i].Path.string());
    }
    const std::size_t done = i + 1;
    observer.Progress(int(RoundHalfEven(double(done) / double(c) * 100.0)));
    if (done < c && observer.CancelRequested()) return RunOutcome::Cancelled;
  }
  return RunOutcome::Done;
}

}  // namespace

RunOutcome NormaliseRun(const std::vector<std::string>& frames,
                        const std::filesystem::path& normalisedFolder, RunObserver& observer,
                        const OutputBudget& budget, NormalisedFormat format) {
  try {
    return Run(frames, normalisedFolder, observer, budget, format);
  } catch (const std::bad_alloc&) {
    ShowMessage(Text(Msg::RunNoMemoryForNormalise));
  } catch (const std::exception& e) {
    ShowMessage(e.what());
  }
  return RunOutcome::Failed;
}

}  // namespace framestack
