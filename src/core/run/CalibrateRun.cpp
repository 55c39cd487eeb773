/*
 * Turns lights into calibrated float FITS frames, or prepares the masters so that a combine can
 * calibrate the lights itself. One internal routine serves the public entry points, and its
 * optional pointers decide whether results go to the user's folder, to a private cache, or stay in
 * memory as held masters. Control runs from cheap refusals through the check of the outputs, the
 * building and loading of masters and their compatibility checks to a parallel pass over the
 * lights. For the user's folder, finished frames wait in a hidden staging folder and are renamed
 * into place only after the last one is written.
 */
#include "core/run/CalibrateRun.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <tuple>

#include "core/base/Catalogue.h"
#include "core/base/Messages.h"
#include "core/base/Paths.h"
#include "core/base/TempFiles.h"
#include "core/base/WorkerPool.h"
#include "core/io/IOGraphics.h"
#include "core/io/fits/PhysicalFrame.h"
#include "core/run/FrameChecks.h"
#include "core/run/MasterRun.h"
#include "core/run/OutputPaths.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;

// A hidden folder in the output folder that holds the calibrated frames until every one is
// written; named with the owner's process id so that the next run sweeps what a killed one left.
class StagingFolder {
 public:
  // The folder lies inside the output folder so that the later rename of each frame stays on one
  // file system, where it needs no copying.
  explicit StagingFolder(const fs::path& folder) {
    std::string pattern =
        (folder / (".framestack-calibrate.part-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp writes the unique ending over the six X characters in place, so pattern holds the
    // real path only after this call succeeds.
    if (::mkdtemp(pattern.data()) == nullptr)
      throw IoError(Text(Msg::AlignStagingCannotWrite, folder.string(), SystemErrorText(errno)));
    path_ = pattern;
  }
  // Runs on refusal, cancel and exceptions alike, and takes unfinished frames with it; frames
  // already renamed out are untouched. The error code overload keeps a failed removal from
  // throwing out of a destructor.
  ~StagingFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, possibly while the first owner still writes
  // into it.
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Keeps trailing zeros, so a factor of 0.5 with 4 digits reads "0.5000" in headers and messages.
std::string Fixed(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

struct LoadedMaster {
  FloatFrame Frame;
  FrameFacts Facts;
  std::string Name;
};

// An empty path means the master was not asked for and gives nothing; a master that was asked for
// but cannot be described throws instead, so the caller never mistakes one case for the other.
std::optional<LoadedMaster> LoadMaster(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  TImgRec described;
  if (!DescribeImage(path.string(), described, false))
    throw IoError(described.ErrorText.empty() ? Text(Msg::FrameCannotLoad, path.string())
                                              : described.ErrorText);
  LoadedMaster m;
  m.Facts = ReadFrameFacts(path.string(), described);
  m.Frame = LoadPhysicalFrame(path.string(), described);
  // The dark's scaling factor is later worked out from the frame's own Exposure, so the value
  // found in the header facts has to be carried over here.
  m.Frame.Exposure = m.Facts.Exposure;
  m.Name = BareName(path.string());
  return m;
}

// Sample arrays are combined index by index, so width, height and channel count must all agree;
// the mosaic pattern is not compared.
bool SameShape(const FloatFrame& a, const FloatFrame& b) {
  return a.Width == b.Width && a.Height == b.Height && a.Channels == b.Channels;
}

// Decides whether masters must be built first, which also moves the check of the outputs ahead of
// that work.
bool AnyFrames(const CalibrateRunOptions& o) {
  return !o.BiasFrames.empty() || !o.DarkFrames.empty() || !o.FlatFrames.empty() ||
         !o.DarkFlatFrames.empty();
}

// The masters asked for as frames, combined into folder in the order that lets each take
// away the one before: bias, dark flat, flat, dark. Sets the masters' paths in options.
RunOutcome BuildMasters(CalibrateRunOptions& options, const fs::path& folder, RunObserver& observer) {
  // Captures options by reference and reads Bias and DarkFlat afresh at each call, so a master
  // built by an earlier call is used by the later ones.
  const auto build = [&](MasterKind kind, const std::vector<std::string>& frames,
                         fs::path& master) -> RunOutcome {
    // Without frames there is nothing to build: a path the user gave stays as it is and is only
    // noted, and a kind with neither is passed over as done.
    if (frames.empty()) {
      if (options.Masters && !master.empty())
        options.Masters->push_back({kind, MasterSource::Given, master, 0});
      return RunOutcome::Done;
    }
    MasterRunOptions m;
    m.Kind = kind;
    m.Output = folder / MasterFileName(kind);
    m.Bias = options.Bias;
    m.DarkFlat = options.DarkFlat;
    m.Threads = options.Threads;
    // Without a cache the master is written into the folder passed in, and its path is set only on
    // success, so a failed build leaves no path to a file that may not exist.
    if (options.MasterCache.empty()) {
      const RunOutcome outcome = MasterRun(frames, m, observer);
      if (outcome == RunOutcome::Done) master = m.Output;
      return outcome;
    }
    MasterNote note;
    const RunOutcome outcome = CachedMasterRun(frames, m, options.MasterCache, note, observer);
    if (outcome != RunOutcome::Done) return outcome;
    // The cached master lies where the note says, which need not be the output path set above.
    master = note.Path;
    if (options.Masters) options.Masters->push_back(note);
    return outcome;
  };
  // The table holds pointers into options, so each turn writes its path where the next turn reads
  // it. Reordering the rows would, for example, build the flat before its dark flat exists.
  for (const auto& [kind, frames, master] :
       {std::tuple{MasterKind::Bias, &options.BiasFrames, &options.Bias},
        std::tuple{MasterKind::DarkFlat, &options.DarkFlatFrames, &options.DarkFlat},
        std::tuple{MasterKind::Flat, &options.FlatFrames, &options.Flat},
        std::tuple{MasterKind::Dark, &options.DarkFrames, &options.Dark}})
    if (const RunOutcome outcome = build(kind, *frames, *master); outcome != RunOutcome::Done)
      return outcome;
  return RunOutcome::Done;
}

}  // namespace

// Tells three forms apart: "@file" is a list of frames, a folder stands for the frames in it, and
// anything else is taken as the path of one finished master. Whether that master can be read is
// found out only when it is loaded.
std::optional<CalibrationSource> CalibrationSourceOf(const std::string& text) {
  CalibrationSource source;
  std::error_code failed;
  if (!text.empty() && text[0] == '@') {
    const fs::path list = text.substr(1);
    std::ifstream in(list);
    if (!in) {
      ShowMessage(Text(Msg::CalListCannotRead, list.string(), SystemErrorText(errno)));
      return std::nullopt;
    }
    for (std::string line; std::getline(in, line);) {
      // Trailing carriage returns go too, so a list saved with Windows line endings does not yield
      // names ending in an invisible character.
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
      std::size_t start = line.find_first_not_of(" \t");
      // Blank lines and lines whose first visible character is # are skipped; a # further along
      // belongs to the file name.
      if (start == std::string::npos || line[start] == '#') continue;
      const fs::path frame = line.substr(start);
      // Relative names count from the list's folder, not from the working directory: "b1.fits" in
      // "@lists/bias.txt" becomes "lists/b1.fits". The order of the list is kept.
      source.Frames.push_back(frame.is_absolute() ? frame.string() : (list.parent_path() / frame).string());
    }
    if (source.Frames.empty()) {
      ShowMessage(Text(Msg::CalListNoFrames, list.string()));
      return std::nullopt;
    }
    return source;
  }
  // With the error code overload a path that does not exist gives false rather than throwing, and
  // so falls through to the single master case.
  if (fs::is_directory(text, failed)) {
    // Both the step and the file type test report into failed, which ends the loop; the check
    // after it then refuses the folder instead of going on with half its frames.
    for (fs::directory_iterator it(text, failed), end; !failed && it != end; it.increment(failed)) {
      const std::string name = it->path().filename().string();
      // Hidden files and subfolders are left out, and the search does not go down into folders.
      if (name.empty() || name[0] == '.' || !it->is_regular_file(failed)) continue;
      source.Frames.push_back(it->path().string());
    }
    if (failed) {
      ShowMessage(Text(Msg::CalFolderCannotRead, text, failed.message()));
      return std::nullopt;
    }
    if (source.Frames.empty()) {
      ShowMessage(Text(Msg::CalFolderNoFrames, text));
      return std::nullopt;
    }
    // Directory iteration has no defined order; sorting makes the same folder give the same list
    // on every run.
    std::sort(source.Frames.begin(), source.Frames.end());
    return source;
  }
  source.Master = text;
  return source;
}

// Only the last extension is replaced, so "m31.cr2" and "m31.fit" both become "m31.fits". Callers
// must handle such clashes.
fs::path CalibratedFrameName(const std::string& light) {
  return fs::path(fs::path(light).stem().string() + ".fits");
}

namespace {

// cache: the lights go into this private folder under numbered names (filling cached), with
// no output of the user's to check or put in place. held (with cache): the masters are held
// there instead, when every light is a FITS frame and nothing needs a whole light.
RunOutcome CalibrateFrames(const std::vector<std::string>& lights, const CalibrateRunOptions& asked,
                           RunObserver& observer, const fs::path* cache,
                           std::vector<std::string>* cached,
                           std::shared_ptr<HeldCalibration>* held = nullptr) {
  // A private copy, because building masters writes their paths into the options and the caller's
  // must stay as they were.
  CalibrateRunOptions options = asked;
  // Declared outside the try block so that the masters built into it stay on disk until the whole
  // run is over.
  std::optional<RunTempFolder> ownFolder;
  try {
    if (lights.empty()) {
      ShowMessage(Text(Msg::CalSelectOneFile));
      return RunOutcome::Refused;
    }
    const bool haveDark = !options.Dark.empty() || !options.DarkFrames.empty();
    const bool haveFlat = !options.Flat.empty() || !options.FlatFrames.empty();
    // Guarantees that at least one of bias, dark and flat exists later on, which the choice of the
    // reference shape relies on. A dark flat alone does not count, since it only serves to build a
    // flat.
    if (options.Bias.empty() && options.BiasFrames.empty() && !haveDark && !haveFlat) {
      ShowMessage(Text(Msg::CalNothingToCalibrate));
      return RunOutcome::Refused;
    }
    if (options.Cosmetic && !haveDark && !haveFlat) {
      ShowMessage(Text(Msg::CalCosmeticNeedsDarkOrFlat));
      return RunOutcome::Refused;
    }
    const std::size_t count = lights.size();
    OutputPlan plan;
    std::vector<fs::path> targets;
    targets.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (cache) {
        // The number keeps lights of the same stem from different folders apart: two files named
        // m31 become "1-m31.fits" and "2-m31.fits".
        targets.push_back(*cache / (std::to_string(i + 1) + "-" + CalibratedFrameName(lights[i]).string()));
        continue;
      }
      targets.push_back(options.Folder / CalibratedFrameName(lights[i]));
      // A frame of a folder, as Normalise writes them: the same refusals.
      plan.Add(targets.back(), OutputRole::NormalisedFrame);
    }
    // The map is an output only when bad pixels are searched for; otherwise its path is ignored
    // and must not cause a refusal.
    if (!cache && options.Cosmetic && !options.BadPixelMap.empty())
      plan.Add(options.BadPixelMap, OutputRole::Result);
    std::vector<TImgRec> described;
    if (!CheckSeries(lights, 0, described, false)) return RunOutcome::Refused;
    std::vector<std::string> inputs = lights;
    std::vector<TImgRec> records = described;
    // Frames of masters made on the way are inputs too; the outputs are checked against
    // them before any master is built.
    bool planChecked = false;
    if (AnyFrames(options)) {
      std::vector<std::string> frameInputs = inputs;
      std::vector<TImgRec> frameRecords = records;
      for (const std::vector<std::string>* list :
           {&options.BiasFrames, &options.DarkFrames, &options.FlatFrames, &options.DarkFlatFrames})
        for (const std::string& frame : *list) {
          frameInputs.push_back(frame);
          frameRecords.emplace_back();
          DescribeImage(frame, frameRecords.back(), false);
        }
      // The dark flat is listed here because building the flat reads it; the list of masters after
      // the build leaves it out, as the lights are never calibrated with it.
      for (const fs::path& master : {options.Bias, options.Dark, options.Flat, options.DarkFlat})
        if (!master.empty()) {
          frameInputs.push_back(master.string());
          frameRecords.emplace_back();
          DescribeImage(master.string(), frameRecords.back(), false);
        }
      if (const OutputPlan::Verdict verdict =
              plan.Check(frameInputs, frameRecords, [&observer] { return observer.CancelRequested(); });
          verdict != OutputPlan::Verdict::Passed)
        return StoppedRunOutcome(verdict);
      planChecked = true;
      // A run that has a cache puts its new masters there; one without needs a temporary folder of
      // its own.
      if (!cache) ownFolder.emplace();
      if (const RunOutcome built = BuildMasters(options, cache ? *cache : ownFolder->Path(), observer);
          built != RunOutcome::Done)
        return built;
    }
    for (const fs::path& master : {options.Bias, options.Dark, options.Flat})
      if (!master.empty()) {
        inputs.push_back(master.string());
        records.emplace_back();
        DescribeImage(master.string(), records.back(), false);
      }
    // The masters are read side by side; a failure is told for the first in this order.
    auto loadingBias = std::async(std::launch::async | std::launch::deferred, LoadMaster, options.Bias);
    auto loadingDark = std::async(std::launch::async | std::launch::deferred, LoadMaster, options.Dark);
    auto loadingFlat = std::async(std::launch::async | std::launch::deferred, LoadMaster, options.Flat);
    // Taking the results in this fixed order makes the message independent of which load failed
    // first in time. Should one throw, the other tasks still end before their futures are gone.
    std::optional<LoadedMaster> bias = loadingBias.get();
    std::optional<LoadedMaster> dark = loadingDark.get();
    std::optional<LoadedMaster> flat = loadingFlat.get();
    // The first master present sets the size for everything; the flat can be dereferenced without
    // a test because one of the three must exist by now.
    const FloatFrame* shape = bias ? &bias->Frame : dark ? &dark->Frame : &flat->Frame;
    for (const std::optional<LoadedMaster>* m : {&bias, &dark, &flat})
      if (*m && !SameShape((*m)->Frame, *shape)) {
        ShowMessage(Text(Msg::CalMastersDifferInSize, (*m)->Name, (*m)->Frame.Width, (*m)->Frame.Height));
        return RunOutcome::Refused;
      }
    std::vector<FrameFacts> facts(count);
    for (std::size_t i = 0; i < count; ++i) {
      facts[i] = ReadFrameFacts(lights[i], described[i]);
      // Size is compared from the descriptions, before the lights are loaded for calibration; the
      // channel count is compared only once a light is loaded.
      if (described[i].Width != shape->Width || described[i].Height != shape->Height) {
        ShowMessage(Text(Msg::CalFrameOtherSizeThanMasters, lights[i], described[i].Width,
                         described[i].Height, shape->Width, shape->Height));
        return RunOutcome::Refused;
      }
    }
    const bool darkIsBiasFree = dark && dark->Facts.BiasFree;
    // Scaling must touch the dark signal alone. With a bias of 500 and a dark signal of 100,
    // halving the raw dark of 600 gives 300, where 550 is right. So the bias must be either known
    // or already taken out.
    if (dark && options.Scaling != DarkScaling::None && !bias && !darkIsBiasFree) {
      ShowMessage(Text(Msg::CalScalingNeedsBiasFreeDark));
      return RunOutcome::Refused;
    }
    if (dark && options.Scaling == DarkScaling::Exposure) {
      // Written as a negated comparison so that an exposure that is not a number is refused along
      // with zero and negative ones.
      if (!(dark->Frame.Exposure > 0)) {
        ShowMessage(Text(Msg::CalDarkNoExposure, dark->Name));
        return RunOutcome::Refused;
      }
      for (std::size_t i = 0; i < count; ++i)
        if (!(facts[i].Exposure > 0)) {
          ShowMessage(Text(Msg::CalLightNoExposure, lights[i]));
          return RunOutcome::Refused;
        }
    }
    // Changes the flat in place, so later tests against the flat's floor see normalised values.
    if (flat && !NormaliseFlat(flat->Frame)) {
      ShowMessage(Text(Msg::CalFlatNoPositiveMean, flat->Name));
      return RunOutcome::Refused;
    }
    if (!planChecked)
      if (const OutputPlan::Verdict verdict =
              plan.Check(inputs, records, [&observer] { return observer.CancelRequested(); });
          verdict != OutputPlan::Verdict::Passed)
        return StoppedRunOutcome(verdict);

    // Holding needs a dark factor known from the headers alone. The least noise scaling and the
    // bad pixel step both work on a complete light, so either one sends the run down the writing
    // path.
    const bool holds =
        held && !options.Cosmetic && options.Scaling != DarkScaling::Auto &&
        std::all_of(described.begin(), described.end(), [](const TImgRec& d) { return IsFITSFrame(d); });
    if (holds) {
      auto h = std::make_shared<HeldCalibration>();
      for (std::size_t i = 0; i < count; ++i) {
        double factor = 1.0;
        if (dark && options.Scaling == DarkScaling::Exposure && facts[i].Exposure > 0 &&
            dark->Frame.Exposure > 0)
          factor = facts[i].Exposure / dark->Frame.Exposure;
        h->DarkFactors.emplace_back(lights[i], factor);
      }
      if (bias) h->History.push_back("Calibrated: less the master bias " + bias->Name);
      if (dark)
        h->History.push_back("Calibrated: less the master dark " + dark->Name + " (scaling: " +
                             (options.Scaling == DarkScaling::Exposure ? "exposure" : "none") + ")");
      if (flat) {
        h->History.push_back("Calibrated: divided by the master flat " + flat->Name);
        // Every light loses the samples under the flat's floor.
        const float floor = CalibrationMasters{}.FlatFloor;
        // The negated test counts samples that are not a number as missing too. The same flat
        // applies to every light, so 12 such samples over 10 lights are reported as 120.
        const std::uint64_t under = std::uint64_t(std::count_if(
            flat->Frame.Samples.begin(), flat->Frame.Samples.end(), [&](float f) { return !(f > floor); }));
        if (under > 0)
          ShowMessage(PluralText(Msg::CalFlatMissing, std::int64_t(under * count), under * count));
      }
      h->DarkIsBiasFree = darkIsBiasFree;
      // The frames are moved, not copied, and shape points into one of them, so nothing may read
      // shape or the masters' samples after this.
      if (bias) h->Bias = std::move(bias->Frame);
      if (dark) h->Dark = std::move(dark->Frame);
      if (flat) h->Flat = std::move(flat->Frame);
      *held = std::move(h);
      return RunOutcome::Done;
    }

    std::vector<std::uint32_t> bad;
    if (options.Cosmetic) {
      bad = dark ? FindBadPixels(dark->Frame, flat ? &flat->Frame : nullptr)
                 : std::vector<std::uint32_t>{};
      if (!dark && flat) {
        // Only cold pixels: a dark of zeros has no hot one.
        FloatFrame zero = flat->Frame;
        std::fill(zero.Samples.begin(), zero.Samples.end(), 0.0f);
        bad = FindBadPixels(zero, &flat->Frame);
      }
    }

    std::optional<StagingFolder> staging;
    // Opened only after the refusals above, and not at all with a cache, whose folder is private
    // already.
    if (!cache) staging.emplace(options.Folder);
    const fs::path& writeFolder = cache ? *cache : staging->Path();
    observer.RunStarted(shape->Width, shape->Height);
    observer.Progress(0);
    // Holds plain pointers to the masters loaded above, which the workers share and which must
    // outlive the parallel loop.
    CalibrationMasters masters;
    masters.Bias = bias ? &bias->Frame : nullptr;
    masters.Dark = dark ? &dark->Frame : nullptr;
    masters.DarkIsBiasFree = darkIsBiasFree;
    masters.Flat = flat ? &flat->Frame : nullptr;
    masters.Scaling = options.Scaling;
    const char* scalingName = options.Scaling == DarkScaling::Exposure ? "exposure"
                              : options.Scaling == DarkScaling::Auto   ? "least noise"
                                                                       : "none";

    const int threads = options.Threads > 0 ? options.Threads : AvailableProcessors();
    WorkerPool pool(threads);
    // What a worker holds at once: the light as floats, the 16-bit samples a loader other than
    // the FITS reader fills first (half the floats; the FITS reader converts row by row), and
    // for colour frames the planes the writer lays out (one channel is written from the light
    // itself).
    const bool allFits =
        std::all_of(described.begin(), described.end(), [](const TImgRec& d) { return IsFITSFrame(d); });
    const std::uint64_t frameBytes = shape->Pixels() * std::uint64_t(shape->Channels) * 4u;
    // Counted in halves of the float size: a grey FITS light costs 2/2, a grey raw 3/2, a colour
    // FITS 4/2 and another colour frame 5/2.
    const std::uint64_t workerBytes =
        frameBytes * ((allFits ? 2 : 3) + (shape->Channels == 1 ? 0 : 2)) / 2;
    constexpr std::uint64_t kLoadBudget = 256ull * 1024 * 1024;
    // Grey FITS lights of 6000 x 4000 take 96,000,000 bytes each, so 256 MiB allows 2 workers. A
    // light larger than the budget gives 0, which the clamp raises to 1 so that the run still
    // proceeds.
    const int workers = int(std::clamp<std::uint64_t>(kLoadBudget / std::max<std::uint64_t>(workerBytes, 1), 1,
                                                      std::uint64_t(pool.Threads())));
    std::atomic<bool> cancelled{false};
    std::atomic<std::uint64_t> missing{0};
    std::atomic<int> done{0};
    // Each worker writes only the entry of its own light, so no lock is needed.
    std::vector<double> factors(count, 1.0);
    pool.ParallelFor(std::int64_t(count), 1, workers, [&](std::int64_t begin, std::int64_t end, int thread) {
      for (std::int64_t k = begin; k < end; ++k) {
        const std::size_t i = std::size_t(k);
        // Only thread 0 talks to the observer, which therefore need not cope with calls from
        // several threads; the others learn of a cancel through the flag before starting their
        // next light.
        if (thread == 0 && observer.CancelRequested()) cancelled = true;
        if (cancelled) return;
        FloatFrame light = LoadPhysicalFrame(lights[i], described[i]);
        light.Exposure = facts[i].Exposure;
        if (!SameShape(light, *shape))
          throw IoError(Text(Msg::CalFrameOtherChannels, lights[i], light.Channels, shape->Channels));
        const CalibrationReport report = Calibrate(light, masters);
        factors[i] = report.DarkFactor;
        missing += report.FlatMissing;
        // Replacement comes after calibration, so the neighbouring values it may draw on are
        // already corrected like the rest.
        if (!bad.empty()) CorrectBadPixels(light, bad);
        std::vector<std::string> history;
        if (bias) history.push_back("Calibrated: less the master bias " + bias->Name);
        if (dark)
          history.push_back("Calibrated: less the master dark " + dark->Name + " x " +
                            Fixed(report.DarkFactor, 4) + " (scaling: " + scalingName + ")");
        if (flat) history.push_back("Calibrated: divided by the master flat " + flat->Name);
        if (!bad.empty()) history.push_back("Calibrated: " + std::to_string(bad.size()) + " bad pixels replaced");
        const fs::path staged = writeFolder / targets[i].filename();
        try {
          std::vector<std::string> cards = facts[i].Cards;
          // A camera raw file has no FITS header to keep: what it recorded of the exposure.
          if (cards.empty() && facts[i].Exposure > 0)
            cards.push_back(NumberCard("EXPTIME", facts[i].Exposure, "seconds"));
          WriteFloatFrame(staged.string(), light, cards, history);
        } catch (const IoError& e) {
          // The writer names the staged file; the user knows the frame by its final name.
          std::string text = e.what();
          const std::string stagedName = staged.string();
          for (std::size_t at = text.find(stagedName); at != std::string::npos; at = text.find(stagedName))
            text.replace(at, stagedName.size(), targets[i].string());
          throw IoError(text);
        }
        // The light just finished is not yet in done, hence the + 1: with 3 of 10 counted before,
        // this reports 40.
        if (thread == 0) observer.Progress(int(std::int64_t(done + 1) * 100 / std::int64_t(count)));
        ++done;
      }
    });
    // The last chance to cancel: from here on the finished frames are put in place without asking
    // again. Returning here lets the staging folder remove what was written.
    if (cancelled || observer.CancelRequested()) return RunOutcome::Cancelled;

    if (cache) {
      // The list is filled only on success and in the order of the lights, so a caller can match
      // the two by index.
      cached->clear();
      for (const fs::path& target : targets) cached->push_back(target.string());
      if (options.Cosmetic)
        ShowMessage(PluralText(Msg::CalBadPixelsReplaced, std::int64_t(bad.size()), bad.size()));
      if (missing > 0)
        ShowMessage(PluralText(Msg::CalFlatMissing, std::int64_t(missing.load()), missing.load()));
      return RunOutcome::Done;
    }
    // Everything is written into the staging folder first; then put in place.
    const fs::path stagedMap = staging->Path() / ".bad-pixels.fits";
    if (options.Cosmetic && !options.BadPixelMap.empty()) {
      // Copied from the shape for its size, then reduced to one channel without a pattern: 1 marks
      // a bad pixel and 0 a good one.
      FloatFrame map = *shape;
      map.Channels = 1;
      map.Pattern.reset();
      map.Samples.assign(map.Pixels(), 0.0f);
      for (std::uint32_t p : bad) map.Samples[p] = 1.0f;
      WriteFloatFrame(stagedMap.string(), map, {TextCard("IMAGETYP", "BADPIXELMAP")},
                      {std::to_string(bad.size()) + " bad pixels"});
    }
    for (std::size_t i = 0; i < count; ++i) {
      const fs::path staged = staging->Path() / targets[i].filename();
      // rename replaces an older file of that name in one step, so a reader finds either the old
      // frame or the complete new one.
      if (::rename(staged.c_str(), targets[i].c_str()) != 0)
        throw IoError(Text(Msg::WriteCannotWrite, targets[i].string(), SystemErrorText(errno)));
    }
    if (options.Cosmetic && !options.BadPixelMap.empty()) {
      // Another file system than the folder's: copied, under a temporary name, then renamed.
      std::error_code failed;
      fs::rename(stagedMap, options.BadPixelMap, failed);
      if (failed) {
        const fs::path part = options.BadPixelMap.string() + ".part-" + std::to_string(::getpid());
        fs::copy_file(stagedMap, part, fs::copy_options::overwrite_existing, failed);
        // The copy next to the final path makes this second rename stay on one file system, so the
        // map never appears half written.
        if (!failed) fs::rename(part, options.BadPixelMap, failed);
        if (failed) {
          fs::remove(part, failed);
          throw IoError(Text(Msg::WriteCannotWrite, options.BadPixelMap.string(), failed.message()));
        }
      }
    }
    observer.Progress(100);
    if (options.BadPixels) *options.BadPixels = bad.size();
    if (options.Cosmetic)
      ShowMessage(PluralText(Msg::CalBadPixelsReplaced, std::int64_t(bad.size()), bad.size()));
    // Told after the loop rather than by the workers, so the factors appear in the order of the
    // lights.
    if (dark && options.Scaling == DarkScaling::Auto)
      for (std::size_t i = 0; i < count; ++i)
        ShowMessage(Text(Msg::CalDarkScaledBy, lights[i], Fixed(factors[i], 4)));
    if (missing > 0)
      ShowMessage(PluralText(Msg::CalFlatMissing, std::int64_t(missing.load()), missing.load()));
    return RunOutcome::Done;
  } catch (const std::bad_alloc&) {
    ShowMessage(Text(Msg::CliNoMemory));
    return RunOutcome::Failed;
  } catch (const std::exception& e) {
    ShowMessage(e.what());
    return RunOutcome::Failed;
  }
}

}  // namespace

RunOutcome CalibrateRun(const std::vector<std::string>& lights, const CalibrateRunOptions& options,
                        RunObserver& observer) {
  // Without a cache pointer the frames are staged and then put into the user's folder.
  return CalibrateFrames(lights, options, observer, nullptr, nullptr);
}

RunOutcome CalibrateIntoCache(const std::vector<std::string>& lights,
                              const CalibrateRunOptions& options, const fs::path& cache,
                              std::vector<std::string>& cached, RunObserver& observer) {
  return CalibrateFrames(lights, options, observer, &cache, &cached);
}

RunOutcome CalibrateForCombineRun(const std::vector<std::string>& lights,
                                  const CalibrateRunOptions& options, const fs::path& cache,
                                  std::vector<std::string>& cached,
                                  std::shared_ptr<HeldCalibration>& held, RunObserver& observer) {
  // Cleared first, so that after success a set pointer means the masters are held and no
  // calibrated files were written, leaving cached as it was.
  held.reset();
  return CalibrateFrames(lights, options, observer, &cache, &cached, &held);
}

RunOutcome CalibrateForCombine(std::vector<std::string>& frames, const CalibrateRunOptions& options,
                               const std::vector<PlannedOutput>& outputs, const fs::path& cache,
                               RunObserver& observer, std::shared_ptr<const HeldCalibration>* held) {
  {
    // The combine's own outputs are checked against every light, calibration frame and master
    // before any time goes into calibrating. The block ends the plan's life before that work
    // starts.
    OutputPlan plan;
    for (const PlannedOutput& output : outputs) plan.Add(output.Path, output.Role);
    std::vector<std::string> inputs = frames;
    for (const std::vector<std::string>* list :
         {&options.BiasFrames, &options.DarkFrames, &options.FlatFrames, &options.DarkFlatFrames})
      inputs.insert(inputs.end(), list->begin(), list->end());
    for (const fs::path& master : {options.Bias, options.Dark, options.Flat, options.DarkFlat})
      if (!master.empty()) inputs.push_back(master.string());
    std::vector<TImgRec> described(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) DescribeImage(inputs[i], described[i], false);
    const OutputPlan::Verdict verdict =
        plan.Check(inputs, described, [&observer] { return observer.CancelRequested(); });
    if (verdict != OutputPlan::Verdict::Passed) return StoppedRunOutcome(verdict);
  }
  std::vector<std::string> calibrated;
  std::shared_ptr<HeldCalibration> kept;
  const RunOutcome outcome =
      held ? CalibrateForCombineRun(frames, options, cache, calibrated, kept, observer)
           : CalibrateIntoCache(frames, options, cache, calibrated, observer);
  if (outcome != RunOutcome::Done) return outcome;
  // With held masters frames keeps naming the original lights, to be calibrated when they are
  // read; otherwise it is switched to the calibrated copies. Doing both would calibrate twice.
  if (kept)
    *held = std::move(kept);
  else
    frames = calibrated;
  return outcome;
}

}  // namespace framestack
