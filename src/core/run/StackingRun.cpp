#include "core/run/StackingRun.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/run/FrameChecks.h"
#include "core/run/ResultHeader.h"
#include "core/base/Messages.h"
#include "core/run/OutputPaths.h"
#include "core/run/RunOptions.h"
#include "core/base/TempFiles.h"
#include "core/base/WorkerPool.h"
#include "core/combine/engine/StackingEngine.h"
#include "core/combine/read/PhysicalFrameCache.h"
#include "core/align/AlignReport.h"
#include "core/combine/reduce/Reducers.h"
#include "core/align/AlignedFrameCache.h"
#include "core/align/ResampleValues.h"
#include "core/io/fits/PhysicalFrame.h"
#include "core/io/frame/SampleConversion.h"
#include "core/prepare/PreparedFrames.h"
#include "core/prepare/PhysicalLoad.h"

namespace framestack {

const std::string& ShownName(const StackingOptions& options, const std::string& file) {
  const auto found = options.ShownNames.find(file);
  return found == options.ShownNames.end() ? file : found->second;
}

namespace {

// The frames the FITS extras name, and the file their cards come from, as the user knows them.
void NameAsShown(const StackingOptions& options, ResultFitsHeader& header) {
  if (options.ShownNames.empty()) return;
  for (std::string& name : header.FrameNames) name = ShownName(options, name);
  for (std::string& name : header.LeftOut) name = ShownName(options, name);
  if (!header.CardsFrom.empty()) header.CardsFrom = ShownName(options, header.CardsFrom);
}

}  // namespace
namespace {

// A band of the result reads the frame rows its pixels' taps reach, a few more than its own
// when the transform barely turns the frame; a frame turned or shrunk more would be read
// almost whole for every band, and is resampled once into the cache instead.
bool ResampledAsRead(const AffineMatrix& m, int width) {
  return std::abs(m.C) * double(width) <= 32.0 && std::abs(m.D) <= 1.5;
}

// The buffers a frame is resampled into before the cache stores it, handed on from frame to
// frame: a worker's next frame reuses pages already touched instead of fresh ones the kernel
// must zero first. As many sets as frames are resampled at once.
class ResampleBuffers {
 public:
  struct Set {
    std::unique_ptr<std::uint16_t[]> Samples;
    std::unique_ptr<std::uint8_t[]> Footprint;
    std::size_t SampleCount = 0;
  };
  explicit ResampleBuffers(std::size_t pixels) : pixels_(pixels) {}
  Set Take(std::size_t samples) {
    Set set;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        set = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (set.SampleCount < samples) {
      set.Samples = std::make_unique_for_overwrite<std::uint16_t[]>(samples);
      set.SampleCount = samples;
    }
    if (!set.Footprint) set.Footprint = std::make_unique_for_overwrite<std::uint8_t[]>(pixels_);
    return set;
  }
  void Give(Set set) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(set));
  }
  // Once every frame is resampled: the combine has no use for them.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.clear();
  }

 private:
  std::size_t pixels_;
  std::mutex mutex_;
  std::vector<Set> free_;
};

// The alignment phase, then the combine of the frames it aligned: read from its cache, or
// resampled band by band from their own files as the combine reads them.
RunOutcome AlignAndCombine(const std::vector<std::string>& frames,
                           const std::vector<TImgRec>& described, const CombineOperation& op,
                           const std::filesystem::path& resultFile, RunObserver& observer,
                           const StackingOptions& options, int referenceIndex,
                           EngineOptions engine) {
  const StackingOptions::AlignmentOptions& wanted = options.Alignment;
  AlignOptions align = wanted.Align;
  align.Reference = referenceIndex;
  align.Threads = engine.Threads;
  align.Prepare = options.Prepare;
  align.Calibration = options.Calibration.get();
  align.Values = engine.Values == SampleDomain::Physical;
  const TImgRec& reference = described[std::size_t(align.Reference)];
  const int width = reference.Width;
  const int height = reference.Height;
  // A physical run resamples the frames' physical values in float: the 16-bit frames the
  // alignment loads only find the transforms.
  const bool physical = engine.Values == SampleDomain::Physical;
  // Big frames on many threads are aligned by fewer workers, each resampling on its share
  // of the threads.
  for (const TImgRec& d : described)
    align.FrameBytes =
        std::max(align.FrameBytes, AlignFrameBytes(d.Width, d.Height, d.Channels, physical));
  if (wanted.ResampleAsRead && align.MemoryBudget == 0)
    align.MemoryBudget = ReadAsResampledAlignBudget;
  const int workers = AlignWorkers(align, int(frames.size()));
  const int processors = align.Threads > 0 ? align.Threads : AvailableProcessors();
  const int share = std::max(1, processors / workers);
  // The cache must hold every frame; refused here, before a frame is read.
  AlignedFrameCache cache(frames.size(), width, height, wanted.FreeSpace, physical);
  std::vector<std::uint8_t> rounded(frames.size(), 0);
  ResampleBuffers buffers(std::size_t(width) * std::size_t(height));

  // Each frame is resampled as soon as it is aligned, while its pixels are in memory, and
  // goes to the cache: memory holds a frame per worker whatever the number of frames.
  auto sink = [&](int i, const FrameAlignment& alignment, const TImgRec& image,
                  const PixelBuffer& buffer, AlignedValues* loaded) {
    if (!alignment.Aligned) return;
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    if (physical) {
      const TImgRec& d = described[std::size_t(i)];
      // Values read in place that a float holds exactly are resampled as the combine reads
      // them (a mosaic debayered there first), as the 16-bit samples below.
      if (wanted.ResampleAsRead && ResampledAsRead(alignment.Matrix, width) &&
          PhysicalFrameCache::ReadsInPlaceUnresampled(frames[std::size_t(i)], d, align.Prepare,
                                                      width, height)) {
        cache.KeepUnresampled(std::size_t(i), frames[std::size_t(i)], alignment.Matrix,
                              align.Interp, d.Width, d.Height);
        return;
      }
      std::vector<float> values;
      int channels = 1;
      bool valuesRounded = false;
      if (loaded) {
        values = std::move(loaded->Values);
        channels = loaded->Channels;
      } else {
        LoadPhysicalFrame(d, values, channels, &valuesRounded, &align.Prepare);
      }
      rounded[std::size_t(i)] = valuesRounded ? 1 : 0;
      // Every value is written by the resampler: no zeroed pages first.
      const std::size_t samples = pixels * std::size_t(channels);
      const auto resampled = std::make_unique_for_overwrite<float[]>(samples);
      std::optional<WorkerPool> helpers;
      if (share > 1) helpers.emplace(share);
      ResampleValues(values.data(), values.size(), d.Width, d.Height, channels,
                     alignment.Matrix, align.Interp, width, height, {resampled.get(), samples},
                     helpers ? &*helpers : nullptr);
      cache.StoreValues(std::size_t(i), {resampled.get(), samples}, channels);
      return;
    }
    // A frame the combine can read a few rows at a time from its file is resampled there, as
    // each band is read: nothing written or read back.
    const TImgRec& d = described[std::size_t(i)];
    if (wanted.ResampleAsRead && ReadsInPlace(d) && image.Channels == d.Channels &&
        image.Width == d.Width && image.Height == d.Height &&
        (image.Channels == 1 || image.Channels == 3) && ResampledAsRead(alignment.Matrix, width)) {
      cache.KeepUnresampled(std::size_t(i), frames[std::size_t(i)], alignment.Matrix,
                            align.Interp, image.Width, image.Height);
      return;
    }
    std::optional<WorkerPool> helpers;
    if (share > 1) helpers.emplace(share);
    if (image.Channels != 1 && image.Channels != 3) {
      std::vector<Rgb16> resampled(pixels);
      std::vector<std::uint8_t> footprint(pixels);
      ResampleLoadedFrame(image, buffer, alignment.Matrix, align.Interp, width, height,
                          resampled, footprint, helpers ? &*helpers : nullptr);
      cache.Store(std::size_t(i), resampled, footprint, 3);
      return;
    }
    // The frame's own channels resampled straight into what the cache stores (a grey frame
    // one sample a pixel); the resampler writes every sample and footprint entry.
    const std::size_t samples = pixels * std::size_t(image.Channels);
    ResampleBuffers::Set set = buffers.Take(samples);
    ResampleSamples(buffer.Words(), buffer.Size() / 2, image.Width, image.Height, image.Channels,
                    alignment.Matrix, align.Interp, width, height, {set.Samples.get(), samples},
                    {set.Footprint.get(), pixels}, helpers ? &*helpers : nullptr);
    cache.StoreSamples(std::size_t(i), {set.Samples.get(), samples},
                       {set.Footprint.get(), pixels}, image.Channels);
    buffers.Give(std::move(set));
  };
  std::optional<std::vector<FrameAlignment>> alignments = AlignSeries(
      frames, align,
      [&observer](int done, int total) {
        observer.AlignmentProgress(done, total);
        return !observer.CancelRequested();
      },
      sink);
  buffers.Release();
  if (!alignments || observer.CancelRequested()) return RunOutcome::Cancelled;
  if (wanted.Aligned) wanted.Aligned(*alignments);

  // A frame that passed the checks before the run but could not be read during it (its
  // alignment has no size) fails the run, unless the caller asked to go on without it.
  std::size_t unread = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameAlignment& a = (*alignments)[i];
    if (a.Aligned || a.Width != 0) continue;
    ++unread;
    if (!wanted.SkipBadFrames) {
      ShowMessage(DescribeAlignment(ShownName(options, frames[i]), a));
      ShowMessage(Text(Msg::FrameChanged, ShownName(options, frames[i])));
      return RunOutcome::Failed;
    }
  }
  std::vector<std::string> kept;
  std::vector<TImgRec> keptDescribed;
  std::vector<std::string> leftOut;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameAlignment& a = (*alignments)[i];
    if (a.Aligned && !cache.Frames()[i].Path.empty()) {
      kept.push_back(frames[i]);
      keptDescribed.push_back(described[i]);
      if (wanted.Verbose) ShowMessage(DescribeAlignment(ShownName(options, frames[i]), a));
    } else {
      ShowMessage(Text(Msg::RunAlignLeftOut, DescribeAlignment(ShownName(options, frames[i]), a)));
      leftOut.push_back(frames[i]);
    }
  }
  if (unread > 0)
    ShowMessage(PluralText(Msg::RunFramesSkipped, unread, unread, frames.size()));
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (rounded[i] && !cache.Frames()[i].Path.empty())
      ShowMessage(Text(Msg::PhysicalValuesRounded, ShownName(options, frames[i])));
  // The FITS extras name the frames the result holds: NCOMBINE and HISTORY say what was
  // combined, not what was asked for, and HISTORY the frames left out.
  engine.Results.Header.FrameNames = kept;
  engine.Results.Header.LeftOut = leftOut;
  NameAsShown(options, engine.Results.Header);
  const std::size_t fewest = std::size_t(std::max(op.FewestFrames, 1));
  if (wanted.Strict && kept.size() < frames.size()) {
    ShowMessage(Text(Msg::RunAlignNotEvery));
    return RunOutcome::Refused;
  }
  if (!(*alignments)[std::size_t(align.Reference)].Aligned || kept.size() < fewest) {
    ShowMessage(Text(Msg::RunAlignTooFew, kept.size(), frames.size(), op.Name, fewest));
    return RunOutcome::Refused;
  }
  // Written unnamed now and put in place only with the result.
  std::unique_ptr<PendingFile> transforms;
  if (!wanted.TransformsFile.empty()) {
    transforms = std::make_unique<PendingFile>(wanted.TransformsFile);
    const std::string text = TransformsJson(frames, *alignments);
    transforms->Write(text.data(), text.size());
  }

  std::int64_t empty = 0;
  engine.Aligned = &cache;
  engine.EmptyPixels = &empty;
  const RunOutcome outcome =
      CombineCheckedFrames(kept, keptDescribed, op, resultFile, observer, engine);
  if (outcome != RunOutcome::Done) return outcome;
  if (transforms) transforms->Commit();
  if (empty > 0)
    ShowMessage(PluralText(physical ? Msg::RunNoDefinedSampleNaN : Msg::RunEmptyPixels, empty,
                           empty));
  return outcome;
}

// --select and --weights quality: every frame is measured, the frames the selection leaves
// out are named and dropped (with the reference index moved along), and the FWHM of those
// kept goes to the weights. nullopt: go on; else the run's outcome.
std::optional<RunOutcome> ChooseFrames(std::vector<std::string>& frames,
                                       std::vector<TImgRec>& described, int& reference,
                                       std::optional<TunedRejection>& tuning,
                                       std::vector<std::string>& history,
                                       const CombineOperation& op, const StackingOptions& options,
                                       int threads, RunObserver& observer) {
  const bool qualityWeights = tuning && tuning->Weights.Kind == WeightKind::Quality;
  if (!options.Selection && !qualityWeights) return std::nullopt;
  const auto measured = MeasureSeriesQuality(
      frames, options.Prepare, threads, [&observer](int done, int total) {
        observer.AlignmentProgress(done, total);
        return !observer.CancelRequested();
      });
  if (!measured || observer.CancelRequested()) return RunOutcome::Cancelled;
  std::vector<std::optional<FrameQuality>> qualities = *measured;
  if (options.Selection) {
    const SelectionOutcome outcome = ApplySelection(*options.Selection, qualities);
    const std::size_t kept = outcome.KeptCount();
    const std::size_t fewest = std::size_t(std::max(op.FewestFrames, 1));
    history.push_back("Left out by --select " + options.Selection->Text + ":");
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (!outcome.Kept[i]) {
        ShowMessage(Text(Msg::RunSelectLeftOut, frames[i], outcome.Reasons[i]));
        history.push_back("- " + frames[i] + " (" + outcome.Reasons[i] + ")");
      }
    if (kept < fewest) {
      ShowMessage(Text(Msg::RunSelectTooFew, options.Selection->Text, kept, frames.size(),
                       op.Name, fewest));
      return RunOutcome::Refused;
    }
    ShowMessage(Text(Msg::RunSelectKept, options.Selection->Text, kept, frames.size()));
    if (kept == frames.size()) history.clear();
    int newReference = -1;
    std::vector<std::string> keptFrames;
    std::vector<TImgRec> keptDescribed;
    std::vector<std::optional<FrameQuality>> keptQualities;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (!outcome.Kept[i]) continue;
      if (int(i) == reference) newReference = int(keptFrames.size());
      keptFrames.push_back(frames[i]);
      keptDescribed.push_back(described[i]);
      keptQualities.push_back(qualities[i]);
    }
    if (newReference < 0) {
      if (options.Alignment.Enabled)
        ShowMessage(Text(Msg::RunSelectReference, frames[std::size_t(reference)], keptFrames[0]));
      newReference = 0;
    }
    frames = std::move(keptFrames);
    described = std::move(keptDescribed);
    qualities = std::move(keptQualities);
    reference = newReference;
  }
  if (qualityWeights) {
    tuning->Fwhm.clear();
    for (const std::optional<FrameQuality>& q : qualities)
      tuning->Fwhm.push_back(q && q->Measured > 0 ? q->Fwhm : 0.0);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The result's grid is the reference frame's: its header cards are the result's.
ResultFitsHeader HeaderOf(const std::vector<std::string>& frames, const CombineOperation& op,
                          const std::string& referencePath, const TImgRec& reference,
                          const std::optional<TunedRejection>& tuning) {
  ResultFitsHeader header;
  header.Method = op.Name;
  header.FrameNames = frames;
  if (RejectsSamples(op)) {
    ClipParameters clip;
    clip.Passes = ClippingPasses;
    clip.LowerFactor = LowerBandFactor;
    clip.UpperFactor = UpperBandFactor;
    clip.ReplacesWithMedian = op.Method == ReduceMethod::SigmaMedianClipping;
    if (tuning) {
      clip.Passes = tuning->Rule.Passes;  // 0: until a pass rejects nothing
      clip.LowerFactor = tuning->Rule.KappaLow;
      clip.UpperFactor = tuning->Rule.KappaHigh;
    }
    header.Clipping = clip;
  }
  SetReferenceFrame(header, referencePath, reference);
  return header;
}

}  // namespace

bool StackingOptions::MayCalibrateOnRead() const {
  return !Selection &&
         !(Tuning && Tuning->Weights.Kind == WeightKind::Quality);
}

RunOutcome StackingRun(const std::vector<std::string>& frames, const CombineOperation& op,
                       const std::filesystem::path& resultsFolder, RunObserver& observer,
                       const StackingOptions& options) {
  StackingSummary summary;
  return StackingRun(frames, op, resultsFolder, observer, options, summary);
}

RunOutcome StackingRun(const std::vector<std::string>& frames, const CombineOperation& op,
                       const std::filesystem::path& resultsFolder, RunObserver& observer,
                       const StackingOptions& options, StackingSummary& summary) {
  std::int32_t width = 0;
  std::int32_t height = 0;
  try {
    if (frames.size() < std::size_t(std::max(op.FewestFrames, 1))) {
      ShowMessage(Text(op.TooFewMessage));
      return RunOutcome::Refused;
    }
    if (const std::optional<OptionProblem> problem = CheckStackingOptions(op, options)) {
      ShowMessage(problem->Message);
      return RunOutcome::Refused;
    }
    const bool aligning = options.Alignment.Enabled;
    const int reference = aligning ? options.Alignment.Align.Reference : 0;
    if (reference < 0 || std::size_t(reference) >= frames.size()) {
      ShowMessage(Text(Msg::RunReferenceNotInList, reference + 1, frames.size()));
      return RunOutcome::Refused;
    }
    std::vector<TImgRec> described;
    // Star alignment maps a frame of any size onto the reference grid.
    const bool anySize = aligning && options.Alignment.Align.Method == AlignMethod::Stars;
    if (!CheckSeries(frames, std::size_t(reference), described, !anySize, options.Prepare))
      return RunOutcome::Refused;
    width = described[std::size_t(reference)].Width;
    height = described[std::size_t(reference)].Height;
    // The TIFF writer's byte count is 32 bits wide.
    if (std::uint64_t(width) * std::uint64_t(height) * 6 >= (std::uint64_t(1) << 32)) {
      ShowMessage(Text(Msg::RunResultTooLarge, width, height));
      return RunOutcome::Refused;
    }
    const std::filesystem::path resultFile = resultsFolder / op.ResultFileName;
    // Every file the run writes is checked, and its folder made, before any pixel is read;
    // folders made for a run that writes nothing go again when the plan ends.
    OutputPlan outputs;
    outputs.Add(resultFile, OutputRole::Result);
    if (aligning && !options.Alignment.TransformsFile.empty())
      outputs.Add(options.Alignment.TransformsFile, OutputRole::Result);
    if (!options.LinearFile.empty()) outputs.Add(options.LinearFile, OutputRole::LinearResult);
    if (!options.RejectionMapFile.empty())
      outputs.Add(options.RejectionMapFile, OutputRole::RejectionMap);
    if (options.Tuning && !options.Tuning->LowMapFile.empty()) {
      outputs.Add(options.Tuning->LowMapFile, OutputRole::RejectionMap);
      outputs.Add(options.Tuning->HighMapFile, OutputRole::RejectionMap);
    }
    for (const PlannedOutput& extra : options.ExtraOutputs) outputs.Add(extra.Path, extra.Role);
    if (const OutputPlan::Verdict verdict =
            outputs.Check(frames, described, [&observer] { return observer.CancelRequested(); });
        verdict != OutputPlan::Verdict::Passed)
      return StoppedRunOutcome(verdict);
    EngineOptions engine;
    engine.Threads = options.Threads > 0 ? options.Threads : AvailableProcessors();
    std::vector<std::string> chosen = frames;
    int chosenReference = reference;
    std::optional<TunedRejection> tuning = options.Tuning;
    std::vector<std::string> selectionHistory;
    if (const std::optional<RunOutcome> stop =
            ChooseFrames(chosen, described, chosenReference, tuning, selectionHistory, op,
                         options, engine.Threads, observer))
      return *stop;
    // A tuned rejection works in physical values: it implies them.
    engine.Values = options.Tuning ? SampleDomain::Physical : options.Values;
    engine.Prepare = options.Prepare;
    // Aligned lights are calibrated as the alignment loads them; those resampled as the
    // combine reads them are calibrated as their rows are read (frames the alignment
    // resampled into its cache are stored calibrated).
    engine.Calibration = options.Calibration;
    engine.Band = options.Mode == BandMode::Documented ? ToneBand{} : options.Band;
    engine.Results.Mode = options.Mode;
    engine.Results.StretchTarget = options.StretchTarget;
    engine.Results.FlatHint = options.FlatHint;
    engine.Results.LinearFile = options.LinearFile;
    engine.Results.HoldLinear = options.HoldLinear;
    engine.Results.RejectionMapFile = options.RejectionMapFile;
    engine.Tuned = tuning ? &*tuning : nullptr;
    if (!options.LinearFile.empty() || !options.RejectionMapFile.empty() || options.Tuning)
      engine.Results.Header = HeaderOf(chosen, op, chosen[std::size_t(chosenReference)],
                                       described[std::size_t(chosenReference)], tuning);
    NameAsShown(options, engine.Results.Header);
    if (options.Calibration)
      engine.Results.Header.History.insert(engine.Results.Header.History.end(),
                                           options.Calibration->History.begin(),
                                           options.Calibration->History.end());
    engine.Results.Header.History.insert(engine.Results.Header.History.end(),
                                         selectionHistory.begin(), selectionHistory.end());
    if (options.Values == SampleDomain::Physical || options.Tuning)
      engine.Results.Header.Units = ResultUnits::Physical;
    engine.Summary = &summary;
    RunOutcome outcome = RunOutcome::Done;
    if (aligning) {
      outcome = AlignAndCombine(chosen, described, op, resultFile, observer, options,
                                chosenReference, engine);
    } else {
      std::int64_t empty = 0;
      engine.EmptyPixels = &empty;
      outcome = CombineCheckedFrames(chosen, described, op, resultFile, observer, engine);
      // Samples the frames mark as undefined (NaN, BLANK) everywhere at a pixel leave it 0
      // (NaN in a physical linear result).
      if (outcome == RunOutcome::Done && empty > 0)
        ShowMessage(PluralText(options.Values == SampleDomain::Physical
                                   ? Msg::RunNoDefinedSampleNaN
                                   : Msg::RunNoDefinedSample,
                               empty, empty));
    }
    return outcome;
  } catch (const std::bad_alloc&) {
    ShowMessage(Text(Msg::RunNoMemoryForResult, width, height));
    return RunOutcome::Failed;
  } catch (const std::exception& e) {
    ShowMessage(e.what());
    return RunOutcome::Failed;
  }
}

}  // namespace framestack
