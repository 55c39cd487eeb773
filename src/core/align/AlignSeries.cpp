#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/align/Align.h"
#include "core/base/HugePages.h"
#include "core/base/Messages.h"
#include "core/base/WorkerPool.h"
#include "core/io/IOGraphics.h"
#include "core/prepare/PhysicalLoad.h"
#include "core/prepare/PreparedFrames.h"

namespace framestack {
namespace {

struct LoadedFrame {
  int width = 0, height = 0;
  std::vector<float> luminance;
  std::string failure;  // empty when loaded
  TImgRec image;
  PixelBuffer buffer;
  std::optional<AlignedValues> values;  // when the frame is loaded as its values too
  bool samplesAreValues = false;         // its 16-bit samples are its physical values
};

// The values of a frame whose 16-bit samples are its values, made as the sink takes them.
void ValuesFromSamples(LoadedFrame& frame) {
  if (!frame.samplesAreValues || frame.values) return;
  AlignedValues& values = frame.values.emplace();
  values.Channels = frame.image.Channels;
  const std::size_t n = std::size_t(frame.image.Width) * std::size_t(frame.image.Height) *
                        std::size_t(values.Channels);
  ResizeLarge(values.Values, n);
  const std::uint16_t* w = frame.buffer.Words();
  for (std::size_t i = 0; i < n; ++i) values.Values[i] = float(w[i]);
}

// The luminance as LoadedLuminance makes it, into luminance (emptied when the frame is
// neither grey nor RGB); every sample is written, so a buffer kept from the last frame needs no
// clearing.
void FillLuminance(const TImgRec& image, const PixelBuffer& buffer, std::vector<float>& luminance) {
  const std::size_t n = std::size_t(image.Width) * std::size_t(image.Height);
  if (image.Channels == 1 && buffer.Size() >= n * 2) {
    ResizeLarge(luminance, n);
    const std::uint16_t* w = buffer.Words();
    for (std::size_t i = 0; i < n; ++i) luminance[i] = float(w[i]);
  } else if (image.Channels == 3 && buffer.Size() >= n * 6) {
    ResizeLarge(luminance, n);
    const std::uint16_t* w = buffer.Words();
    for (std::size_t i = 0; i < n; ++i)
      luminance[i] = (float(w[3 * i]) + float(w[3 * i + 1]) + float(w[3 * i + 2])) * (1.0f / 3.0f);
  } else {
    luminance.clear();
  }
}

// A worker's luminance buffer between two frames: its pages stay mapped, not faulted in and
// cleared again for every frame.
thread_local std::vector<float> spareLuminance;

LoadedFrame Load(const std::string& name, const AlignOptions& options) {
  LoadedFrame frame;
  TImgRec& image = frame.image;
  PixelBuffer& buffer = frame.buffer;
  try {
    if (options.Calibration) {
      AlignedValues& values = frame.values.emplace();
      LoadCalibratedFrame(name, *options.Calibration, options.Prepare, image, buffer,
                          values.Values, values.Channels);
      // A sink of 16-bit samples never reads the values: their pages go back at once instead
      // of being held through the detection and the match.
      if (!options.Values) frame.values.reset();
    } else {
      LoadPreparedFrame(name, image, buffer, 16, true, true, options.Prepare);
      frame.samplesAreValues = options.Values && LoadedSamplesAreValues(image) &&
                               buffer.Size() >= std::size_t(image.Width) *
                                                    std::size_t(image.Height) *
                                                    std::size_t(image.Channels) * 2;
    }
  } catch (const std::exception& e) {
    frame.failure = e.what();
    return frame;
  }
  if (!image.Loaded || (image.Channels != 1 && image.Channels != 3)) {
    frame.failure = Text(NotFound(image) ? Msg::AlignReasonFileNotFound : Msg::AlignReasonCannotLoad);
    return frame;
  }
  frame.width = image.Width;
  frame.height = image.Height;
  frame.luminance = std::move(spareLuminance);
  spareLuminance = {};
  FillLuminance(image, buffer, frame.luminance);
  return frame;
}

// Half of the memory the machine has available now (MemAvailable); 4 GiB when it cannot be
// read.
std::uint64_t MachineAlignRoom() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024 / 2;
  return std::uint64_t(4) << 30;
}

}  // namespace

std::uint64_t AlignFrameBytes(int width, int height, int channels, bool values) {
  const std::uint64_t n = std::uint64_t(std::max(width, 0)) * std::uint64_t(std::max(height, 0));
  const std::uint64_t c = channels == 1 ? 1 : 3;
  // The loaded 16-bit samples, the luminance, the detection's signal and threshold, and what
  // the frame is resampled into: float values and their resampled copy, or 16-bit samples
  // and the footprint.
  const std::uint64_t held = n * c * 2 + n * 4 + n * 8;
  return held + (values ? n * c * 8 : n * (c * 2 + 1));
}

int AlignWorkers(const AlignOptions& options, int count) {
  return AlignWorkers(options, count, options.FrameBytes > 0 ? MachineAlignRoom() : 0);
}

int AlignWorkers(const AlignOptions& options, int count, std::uint64_t room) {
  int threads = options.Threads > 0 ? options.Threads : AvailableProcessors();
  // Phase correlation holds two large spectra a frame.
  if (options.Method == AlignMethod::Phase) threads = std::min(threads, 4);
  if (options.FrameBytes > 0) {
    const std::uint64_t budget = options.MemoryBudget > 0 ? options.MemoryBudget : AlignFramesBudget;
    const std::uint64_t byBudget =
        std::max<std::uint64_t>(FewestAlignWorkers, budget / options.FrameBytes);
    const std::uint64_t byRoom = std::max<std::uint64_t>(1, room / options.FrameBytes);
    threads = int(std::min<std::uint64_t>({std::uint64_t(threads), byBudget, byRoom}));
  }
  return std::clamp(threads, 1, std::max(count, 1));
}

std::vector<float> LoadedLuminance(const TImgRec& image, const PixelBuffer& buffer) {
  std::vector<float> luminance;
  FillLuminance(image, buffer, luminance);
  return luminance;
}

std::optional<std::vector<FrameAlignment>> AlignSeries(const std::vector<std::string>& frames,
                                                       const AlignOptions& options,
                                                       const AlignProgress& progress,
                                                       const AlignedFrameSink& sink) {
  const int count = int(frames.size());
  std::vector<FrameAlignment> results(frames.size());
  if (count == 0) return results;
  const int refIndex = options.Reference;
  if (refIndex < 0 || refIndex >= count) {
    for (FrameAlignment& r : results) r.Reason = Text(Msg::AlignReasonReferenceNotInList);
    return results;
  }
  std::mutex progressMutex;
  std::atomic<bool> cancelled{false};
  int done = 0;
  auto report = [&] {
    std::lock_guard<std::mutex> lock(progressMutex);
    ++done;
    if (progress && !cancelled.load() && !progress(done, count)) cancelled.store(true);
  };

  // The reference is taken first; the other frames are loaded and their stars found
  // meanwhile, and wait for the reference's stars only to be matched. One frame per worker
  // at a time: a frame is never split, so the result cannot depend on the number of threads.
  std::vector<int> order{refIndex};
  for (int i = 0; i < count; ++i)
    if (i != refIndex) order.push_back(i);
  std::mutex referenceMutex;
  std::condition_variable referenceReady;
  bool referenceDone = false;
  std::string referenceFailure;  // set before referenceDone when the reference is unusable
  int refWidth = 0, refHeight = 0;
  std::vector<Star> referenceStars;
  // The reference's stars through the matched filter, for frames whose stars do not match as
  // first detected; when the reference itself shows too few, every frame goes that way.
  // They are found only when a frame first needs them, from the reference's luminance kept
  // until then.
  std::vector<Star> sensitiveStars;
  std::vector<float> referenceLuminance;
  std::once_flag sensitiveOnce;
  bool sparse = false;
  AlignOptions referenceSensitive = options;
  auto sensitiveReference = [&]() -> const std::vector<Star>& {
    std::call_once(sensitiveOnce, [&] {
      referenceSensitive = SensitiveOptions(options, referenceStars);
      sensitiveStars =
          DetectStars(referenceLuminance, refWidth, refHeight, referenceSensitive);
      referenceLuminance = {};
    });
    return sensitiveStars;
  };
  std::optional<PhaseReference> phase;

  auto takeReference = [&] {
    // Whatever happens here, the frames waiting for the reference are let go.
    struct Release {
      std::mutex& mutex;
      std::condition_variable& ready;
      bool& done;
      ~Release() {
        {
          std::lock_guard<std::mutex> lock(mutex);
          done = true;
        }
        ready.notify_all();
      }
    } release{referenceMutex, referenceReady, referenceDone};
    referenceFailure = Text(Msg::AlignReasonReferenceFailed);
    LoadedFrame reference = Load(frames[refIndex], options);
    FrameAlignment& own = results[refIndex];
    if (!reference.failure.empty()) {
      own.Reason = reference.failure;
      referenceFailure = Text(Msg::AlignReasonReference, reference.failure);
      return;
    }
    if (options.Method == AlignMethod::Stars) {
      referenceStars = DetectStars(reference.luminance, reference.width, reference.height, options);
      own.Stars = own.Matched = int(referenceStars.size());
      refWidth = reference.width;
      refHeight = reference.height;
      referenceLuminance = std::move(reference.luminance);
      if (int(referenceStars.size()) < std::max(3, options.MinMatches)) {
        sparse = true;
        const std::size_t found = sensitiveReference().size();
        own.Stars = own.Matched = int(found);
        if (int(found) < std::max(3, referenceSensitive.MinMatches)) {
          referenceFailure = Text(Msg::AlignReasonFewReferenceStars, referenceStars.size());
          own.Reason = referenceFailure;
          return;
        }
      }
    } else {
      phase.emplace(reference.luminance, reference.width, reference.height);
    }
    own.Aligned = true;
    own.Width = refWidth = reference.width;
    own.Height = refHeight = reference.height;
    reference.luminance = {};
    if (sink) {
      ValuesFromSamples(reference);
      sink(refIndex, own, reference.image, reference.buffer,
           reference.values ? &*reference.values : nullptr);
    }
    referenceFailure.clear();
  };

  const int threads = AlignWorkers(options, count);
  WorkerPool pool(threads);
  pool.ParallelFor(count, 1, threads, [&](std::int64_t begin, std::int64_t end, int) {
    for (std::int64_t k = begin; k < end; ++k) {
      const int i = order[std::size_t(k)];
      if (cancelled.load()) continue;
      if (i == refIndex) {
        takeReference();
        report();
        continue;
      }
      FrameAlignment& result = results[std::size_t(i)];
      LoadedFrame frame = Load(frames[std::size_t(i)], options);
      std::vector<Star> stars;
      if (frame.failure.empty() && options.Method == AlignMethod::Stars)
        stars = DetectStars(frame.luminance, frame.width, frame.height, options);
      {
        std::unique_lock<std::mutex> lock(referenceMutex);
        referenceReady.wait(lock, [&] { return referenceDone; });
      }
      if (!referenceFailure.empty()) {
        result.Reason = referenceFailure;
      } else if (!frame.failure.empty()) {
        result.Reason = frame.failure;
      } else if (options.Method == AlignMethod::Stars) {
        if (!sparse)
          result = MatchStars(referenceStars, stars, refWidth, refHeight, frame.width,
                              frame.height, options);
        // Faint, sparse, trailed or hollow stars: found again through the matched filter at
        // their width, the chance test guarding the match. A frame aligned at the first try
        // keeps that alignment.
        if (!result.Aligned) {
          const std::vector<Star>& referenceFound = sensitiveReference();
          // Too few stars to show their width: the reference's, as the same field's.
          const AlignOptions again =
              SensitiveOptions(options, stars, referenceSensitive.SmoothSigma);
          const std::vector<Star> found =
              DetectStars(frame.luminance, frame.width, frame.height, again);
          FrameAlignment second = MatchStars(referenceFound, found, refWidth, refHeight,
                                             frame.width, frame.height, again);
          if (second.Aligned || sparse) result = second;
        }
      } else {
        result = phase->Measure(frame.luminance, frame.width, frame.height);
      }
      result.Width = frame.width;
      result.Height = frame.height;
      if (!result.Aligned && result.Reason.empty()) result.Reason = Text(Msg::AlignReasonNotAligned);
      spareLuminance = std::move(frame.luminance);
      frame.luminance = {};
      if (sink && frame.failure.empty() && referenceFailure.empty()) {
        if (result.Aligned) ValuesFromSamples(frame);
        sink(i, result, frame.image, frame.buffer, frame.values ? &*frame.values : nullptr);
      }
      report();
    }
  });
  spareLuminance = {};  // the calling thread's; the workers' went with them
  if (cancelled.load()) return std::nullopt;
  return results;
}

}  // namespace framestack
