#include "core/run/AlignRun.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "core/align/AlignReport.h"
#include "core/align/ResampleValues.h"
#include "core/prepare/PhysicalLoad.h"
#include "core/base/HugePages.h"
#include "core/base/Messages.h"
#include "core/base/TempFiles.h"
#include "core/base/WorkerPool.h"
#include "core/io/IOGraphics.h"
#include "core/io/fits/HeaderCards.h"
#include "core/normalise/Normalise.h"
#include "core/run/FrameChecks.h"
#include "core/run/OutputPaths.h"
#include "core/run/ResultHeader.h"
#include "core/write/FITSWriter.h"
#include "core/write/HeaderCopy.h"
#include "core/write/TIFFWriter.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;

// A hidden folder in the output folder that holds the aligned frames until every one is
// written; its name carries the owner's process id, so that the next run's output check sweeps
// what a killed run left (as it does the writers' own part files and folders).
class StagingFolder {
 public:
  explicit StagingFolder(const fs::path& folder) {
    std::string pattern =
        (folder / (".framestack-align.part-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw IoError(Text(Msg::AlignStagingCannotWrite, folder, SystemErrorText(errno)));
    path_ = pattern;
  }
  ~StagingFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// A writer's message names the staged file; the user knows the frame by its final name.
std::string Retold(std::string text, const std::string& staged, const std::string& target) {
  for (std::size_t at = text.find(staged); at != std::string::npos;
       at = text.find(staged, at + target.size()))
    text.replace(at, staged.size(), target);
  return text;
}

// Load failed during the run: the frame passed the checks before it, so it changed since.
bool ReadFailed(const FrameAlignment& a) {
  return !a.Aligned && a.Width == 0;
}

}  // namespace

fs::path AlignedFrameName(const std::string& frame, AlignedFormat format) {
  return format == AlignedFormat::Fits ? fs::path(fs::path(frame).stem().string() + ".fits")
                                       : fs::path(NormalisedFileName(frame));
}

RunOutcome AlignRun(const std::vector<std::string>& frames, const AlignRunOptions& options,
                    RunObserver& observer) {
  const StackingOptions::AlignmentOptions& wanted = options.Alignment;
  AlignOptions align = wanted.Align;
  const bool physical = options.Values == SampleDomain::Physical;
  const AlignedFormat format = physical ? AlignedFormat::Fits : options.Format;
  try {
    if (frames.size() < 2) {
      ShowMessage(Text(Msg::RunTooFewTwo));
      return RunOutcome::Refused;
    }
    if (align.Reference < 0 || std::size_t(align.Reference) >= frames.size()) {
      ShowMessage(Text(Msg::RunReferenceNotInList, align.Reference + 1, frames.size()));
      return RunOutcome::Refused;
    }
    const std::size_t count = frames.size();

    // Every output is checked, and the folder made, before a pixel is read: never over an
    // input, never two frames into one file, the transforms file neither.
    OutputPlan plan;
    std::vector<fs::path> targets;
    targets.reserve(count);
    for (const std::string& frame : frames) {
      targets.push_back(options.Folder / AlignedFrameName(frame, format));
      plan.Add(targets.back(), OutputRole::AlignedFrame);
    }
    if (!wanted.TransformsFile.empty()) plan.Add(wanted.TransformsFile, OutputRole::Transforms);
    std::vector<TImgRec> described;
    if (!CheckSeries(frames, std::size_t(align.Reference), described, false, align.Prepare))
      return RunOutcome::Refused;
    // A physical run reads each frame's values by what the checks described.
    const std::vector<TImgRec> series = physical ? described : std::vector<TImgRec>{};
    // Big frames on many threads are aligned by fewer workers (AlignWorkers).
    for (const TImgRec& d : described)
      align.FrameBytes =
          std::max(align.FrameBytes, AlignFrameBytes(d.Width, d.Height, d.Channels, physical));
    std::vector<std::uint8_t> rounded(count, 0);
    described.clear();
    if (const OutputPlan::Verdict verdict =
            plan.Check(frames, described, [&observer] { return observer.CancelRequested(); });
        verdict != OutputPlan::Verdict::Passed)
      return StoppedRunOutcome(verdict);
    // Destroyed before the plan, which then takes away the folder it made when it is empty.
    StagingFolder staging(options.Folder);
    std::vector<fs::path> staged;
    staged.reserve(count);
    for (const fs::path& target : targets) staged.push_back(staging.Path() / target.filename());

    const int processors = options.Threads > 0 ? options.Threads : AvailableProcessors();
    align.Threads = options.Threads;
    const int workers = AlignWorkers(align, int(count));
    int refWidth = 0, refHeight = 0;
    // An aligned FITS frame lies on the reference frame's grid: that frame's WCS is its WCS.
    const std::string& referenceFrame = frames[std::size_t(align.Reference)];
    const std::vector<std::string> referenceCards = format == AlignedFormat::Fits
                                                        ? ReadFrameHeaderCards(referenceFrame)
                                                        : std::vector<std::string>{};
    // Resamples one aligned frame onto the reference grid, straight from its loaded buffer,
    // and writes it into the staging folder with the frame's own channels: a grey frame is
    // resampled and written as one channel.
    auto writeFrame = [&](std::size_t i, const FrameAlignment& a, const TImgRec& image,
                          const PixelBuffer& buffer, int threads) {
      // Every sample of out and footprint is written by the resampling: the thread's buffers
      // are kept for its next frame instead of being zeroed and faulted in again.
      thread_local std::vector<std::uint16_t> greyBuffer;
      thread_local std::vector<Rgb16> rgbBuffer;
      thread_local std::vector<std::uint8_t> footprintBuffer;
      const std::size_t pixels = std::size_t(refWidth) * std::size_t(refHeight);
      std::optional<WorkerPool> pool;
      if (threads > 1) pool.emplace(threads);
      const std::string path = staged[i].string();
      // The header of an aligned FITS frame: its own cards with the reference frame's grid.
      auto headerOf = [&](const TImgRec& frame) {
        ResultFitsHeader header;
        header.Method = "Frame " + frames[i];
        header.FrameNames = {frames[i]};
        SetReferenceFrame(header, frames[i], frame);
        header.FrameCards = ResampledHeaderCards(header.FrameCards, referenceCards, {});
        header.CardsFrom = referenceCards.empty() ? "" : referenceFrame;
        return header;
      };
      if (physical) {
        const TImgRec& d = series[i];
        std::vector<float> values;
        int channels = 1;
        bool valuesRounded = false;
        LoadPhysicalFrame(d, values, channels, &valuesRounded, &align.Prepare);
        rounded[i] = valuesRounded ? 1 : 0;
        std::vector<float> resampled(pixels * std::size_t(channels));
        ResampleValues(values.data(), values.size(), d.Width, d.Height, channels, a.Matrix,
                       align.Interp, refWidth, refHeight, resampled, pool ? &*pool : nullptr);
        try {
          ResultFitsHeader header = headerOf(d);
          header.Units = ResultUnits::Physical;
          FitsResultWriter writer(path, refWidth, refHeight, channels,
                                  FitsResultWriter::Content::AlignedValues, header);
          writer.WriteRows(0, refHeight, resampled.data());
          writer.Commit();
        } catch (const IoError& e) {
          throw IoError(Retold(e.what(), path, targets[i].string()));
        }
        return;
      }
      const bool grey = image.Channels == 1;
      std::vector<std::uint8_t>& footprint = footprintBuffer;
      ResizeLarge(footprint, pixels);
      const std::uint16_t* samples;
      if (grey) {
        ResizeLarge(greyBuffer, pixels);
        ResampleSamples(buffer.Words(), buffer.Size() / 2, image.Width, image.Height, 1, a.Matrix,
                        align.Interp, refWidth, refHeight, greyBuffer, footprint,
                        pool ? &*pool : nullptr);
        samples = greyBuffer.data();
      } else {
        ResizeLarge(rgbBuffer, pixels);
        ResampleLoadedFrame(image, buffer, a.Matrix, align.Interp, refWidth, refHeight, rgbBuffer,
                            footprint, pool ? &*pool : nullptr);
        samples = reinterpret_cast<const std::uint16_t*>(rgbBuffer.data());
      }
      try {
        if (format != AlignedFormat::Fits) {
          if (grey)
            SaveGreyImageToTIFF(samples, refWidth, refHeight, path);
          else
            SaveImageToTIFF(rgbBuffer.data(), refWidth, refHeight, path);
          return;
        }
        // Rows as held (top first), the writer stores them for FITS.
        const ResultFitsHeader header = headerOf(image);
        FitsResultWriter writer(path, refWidth, refHeight, grey ? 1 : 3,
                                FitsResultWriter::Content::AlignedFrame, header);
        writer.WriteRows(0, refHeight, samples);
        writer.Commit();
      } catch (const IoError& e) {
        throw IoError(Retold(e.what(), path, targets[i].string()));
      }
    };

    // Without Strict every frame is written while it is in memory, as soon as it is aligned;
    // Strict must see every frame aligned before it writes any.
    std::mutex writtenMutex;
    std::vector<bool> written(count, false);
    AlignedFrameSink sink;
    if (!wanted.Strict) {
      sink = [&](int i, const FrameAlignment& a, const TImgRec& image, const PixelBuffer& buffer,
                 AlignedValues*) {
        if (!a.Aligned) return;
        if (i == align.Reference) {
          refWidth = image.Width;
          refHeight = image.Height;
        }
        writeFrame(std::size_t(i), a, image, buffer, (processors + workers - 1) / workers);
        std::lock_guard<std::mutex> lock(writtenMutex);
        written[std::size_t(i)] = true;
      };
    }
    std::optional<std::vector<FrameAlignment>> alignments = AlignSeries(
        frames, align,
        [&](int done, int total) {
          observer.Progress(done * (wanted.Strict ? 50 : 100) / std::max(total, 1));
          return !observer.CancelRequested();
        },
        sink);
    if (!alignments || observer.CancelRequested()) return RunOutcome::Cancelled;

    int aligned = 0;
    std::size_t unread = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const FrameAlignment& a = (*alignments)[i];
      if (a.Aligned) ++aligned;
      if (ReadFailed(a)) ++unread;
      if (!a.Aligned || wanted.Verbose) ShowMessage(DescribeAlignment(frames[i], a));
    }
    // A frame that passed the checks but could not be read now fails the run, unless asked.
    if (unread > 0) {
      if (!wanted.SkipBadFrames) {
        for (std::size_t i = 0; i < count; ++i)
          if (ReadFailed((*alignments)[i]))
            ShowMessage(Text(Msg::FrameChanged, frames[i]));
        return RunOutcome::Failed;
      }
      ShowMessage(PluralText(Msg::RunFramesSkipped, unread, unread, count));
    }
    if (wanted.Strict && aligned < int(count)) {
      ShowMessage(Text(Msg::CliAlignStrict));
      return RunOutcome::Refused;
    }
    const FrameAlignment& ref = (*alignments)[std::size_t(align.Reference)];
    if (aligned < 2 || !ref.Aligned) {
      ShowMessage(Text(Msg::CliAlignFewerThanTwo));
      return RunOutcome::Refused;
    }

    if (wanted.Strict) {
      refWidth = ref.Width;
      refHeight = ref.Height;
      int done = 0;
      TImgRec image;
      PixelBuffer buffer;
      for (std::size_t i = 0; i < count; ++i) {
        if (observer.CancelRequested()) return RunOutcome::Cancelled;
        // A physical frame's values are read by writeFrame itself.
        if (!physical) LoadAndTransformImage(frames[i], image, buffer, 16, true, true);
        if (!physical && !image.Loaded) {
          ShowMessage(Text(Msg::FrameChanged, frames[i]));
          return RunOutcome::Failed;
        }
        writeFrame(i, (*alignments)[i], image, buffer, processors);
        written[i] = true;
        ++done;
        observer.Progress(50 + done * 50 / aligned);
      }
    }
    if (observer.CancelRequested()) return RunOutcome::Cancelled;
    for (std::size_t i = 0; i < count; ++i)
      if (rounded[i] && written[i]) ShowMessage(Text(Msg::PhysicalValuesRounded, frames[i]));

    // Everything is written: the transforms unnamed, then the frames put in place, then the
    // transforms. Nothing is cancelled from here on.
    std::unique_ptr<PendingFile> transforms;
    if (!wanted.TransformsFile.empty()) {
      transforms = std::make_unique<PendingFile>(wanted.TransformsFile);
      const std::string text = TransformsJson(frames, *alignments);
      transforms->Write(text.data(), text.size());
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!written[i]) continue;
      if (::rename(staged[i].c_str(), targets[i].c_str()) != 0)
        throw IoError(Text(Msg::WriteCannotWrite, targets[i], SystemErrorText(errno)));
    }
    if (transforms) transforms->Commit();
    return RunOutcome::Done;
  } catch (const std::bad_alloc&) {
    ShowMessage(Text(Msg::CliNoMemory));
    return RunOutcome::Failed;
  } catch (const std::exception& e) {
    ShowMessage(e.what());
    return RunOutcome::Failed;
  }
}

}  // namespace framestack
