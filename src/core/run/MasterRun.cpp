/*
 * Combines a series of calibration frames into one master FITS file, with the card and loading
 * helpers this needs. MasterRun describes the frames, reads their facts from the header cards and
 * refuses an unfit series, then reduces it band by band in a worker pool, so the whole series need
 * not sit in memory. A bias or dark flat is subtracted, a flat normalised, and WriteFloatFrame
 * puts out the result. Samples stay interleaved by channel until that last step. Workers share an
 * atomic cancel flag, and standard exceptions end in MasterRun as a message and a Failed outcome.
 */
#include "core/run/MasterRun.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "core/base/FileIO.h"
#include "core/base/Catalogue.h"
#include "core/base/Messages.h"
#include "core/base/Paths.h"
#include "core/base/TempFiles.h"
#include "core/base/WorkerPool.h"
#include "core/combine/read/PhysicalFrameCache.h"
#include "core/combine/reduce/FloatKernels.h"
#include "core/combine/reduce/RejectionKernels.h"
#include "core/io/IOGraphics.h"
#include "core/io/fits/FrameCards.h"
#include "core/io/fits/PhysicalFrame.h"
#include "core/prepare/PreparedFrames.h"
#include "core/run/FrameChecks.h"
#include "core/run/OutputPaths.h"
#include "core/write/FloatFITSWriter.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;

std::string Trim(const std::string& text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return text.substr(a, b - a);
}

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The keyword is the first eight columns of a card; a shorter card is taken whole.
std::string CardKey(const std::string& card) { return Trim(card.substr(0, std::min<std::size_t>(8, card.size()))); }

// The value of a "KEY     = value / comment" card: a quoted text without its quotes, or the
// text before the comment.
std::optional<std::string> CardValue(const std::vector<std::string>& cards, const std::string& key) {
  for (const std::string& card : cards) {
    // Needs "= " in columns 9 and 10, so COMMENT and HISTORY text without it is passed over. The
    // first card with the key wins.
    if (card.size() < 10 || card.compare(8, 2, "= ") != 0 || CardKey(card) != key) continue;
    std::string rest = card.substr(10);
    const std::size_t quote = rest.find('\'');
    // A quote opens a text only when nothing but blanks precede it; in "5 / the 'x' filter" the
    // value is the 5.
    if (quote != std::string::npos && Trim(rest.substr(0, quote)).empty()) {
      std::string value;
      for (std::size_t i = quote + 1; i < rest.size(); ++i) {
        if (rest[i] == '\'') {
          // Two quotes in a row stand for one inside the text, and a slash there is no comment:
          // 'a''b / c' / note gives a'b / c.
          if (i + 1 < rest.size() && rest[i + 1] == '\'') {
            value += '\'';
            ++i;
            continue;
          }
          break;
        }
        value += rest[i];
      }
      return Trim(value);
    }
    const std::size_t slash = rest.find('/');
    // Without a slash, find gives npos and the whole rest is the value.
    return Trim(rest.substr(0, slash));
  }
  return std::nullopt;
}

std::optional<double> CardNumber(const std::vector<std::string>& cards, const std::string& key) {
  const std::optional<std::string> text = CardValue(cards, key);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  // Text that does not start with a number counts as absent, as do "nan" and "inf", so callers get
  // finite values only. Text after the number is ignored: "12.5 s" gives 12.5.
  if (end == text->c_str() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The order of the tests decides. "Master Dark" must meet "master" before "dark", and "Dark Flat",
// squeezed to "darkflat", must be caught before the plain dark and flat tests, which would both
// match it.
FrameType TypeOf(const std::string& text) {
  std::string t = Lower(text);
  std::erase_if(t, [](char c) { return c == ' ' || c == '_' || c == '-'; });
  if (t.empty()) return FrameType::Unknown;
  if (t.find("master") != std::string::npos) return FrameType::Master;
  if (t.find("darkflat") != std::string::npos || t.find("flatdark") != std::string::npos)
    return FrameType::DarkFlat;
  if (t.find("bias") != std::string::npos || t == "offset" || t == "zero") return FrameType::Bias;
  if (t.find("dark") != std::string::npos) return FrameType::Dark;
  if (t.find("flat") != std::string::npos) return FrameType::Flat;
  if (t.find("light") != std::string::npos || t == "object" || t == "science")
    return FrameType::Light;
  return FrameType::Unknown;
}

std::string TypeNotice(FrameType type, const std::string& file, const std::string& text) {
  switch (type) {
    case FrameType::Bias:
      return Text(Msg::FrameTypeBias, file, text);
    case FrameType::Dark:
      return Text(Msg::FrameTypeDark, file, text);
    case FrameType::Flat:
      return Text(Msg::FrameTypeFlat, file, text);
    case FrameType::DarkFlat:
      return Text(Msg::FrameTypeDarkFlat, file, text);
    // Only masters get here, since FrameTypeNotices drops light and unknown frames before it asks.
    default:
      return Text(Msg::FrameTypeMaster, file, text);
  }
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Cards that describe the mosaic or the range of the samples, which a writer of new samples
// states itself.
bool IsOwnCard(const std::string& key) {
  // WriteFloatFrame drops these from the caller's cards, so that a stale mosaic or range does not
  // end up beside new samples.
  static const char* const kOwn[] = {"BAYERPAT", "XBAYROFF", "YBAYROFF", "ROWORDER",
                                     "DATAMIN",  "DATAMAX"};
  for (const char* own : kOwn)
    if (key == own) return true;
  return false;
}

// Fills described as well as returning the facts, so the caller can load the frame without
// describing it again.
FrameFacts FactsOrThrow(const std::string& file, TImgRec& described) {
  if (!DescribeImage(file, described, false))
    throw IoError(described.ErrorText.empty() ? Text(Msg::FrameCannotLoad, file)
                                              : described.ErrorText);
  return ReadFrameFacts(file, described);
}

}  // namespace

std::optional<MasterKind> MasterKindOf(const std::string& text) {
  if (text == "bias") return MasterKind::Bias;
  if (text == "dark") return MasterKind::Dark;
  if (text == "flat") return MasterKind::Flat;
  if (text == "dark-flat") return MasterKind::DarkFlat;
  return std::nullopt;
}

const char* MasterImageType(MasterKind kind) {
  switch (kind) {
    case MasterKind::Bias:
      return "MASTERBIAS";
    case MasterKind::Dark:
      return "MASTERDARK";
    case MasterKind::Flat:
      return "MASTERFLAT";
    case MasterKind::DarkFlat:
      return "MASTERDARKFLAT";
  }
  return "MASTER";
}

fs::path MasterFileName(MasterKind kind) {
  switch (kind) {
    case MasterKind::Bias:
      return "master-bias.fits";
    case MasterKind::Dark:
      return "master-dark.fits";
    case MasterKind::Flat:
      return "master-flat.fits";
    case MasterKind::DarkFlat:
      return "master-dark-flat.fits";
  }
  return "master.fits";
}

// Seven frames give the median, eight the clipping. Used only when the options name no method.
ReduceMethod MasterMethod(std::size_t frames) {
  // Clipping needs frames enough to tell an outlier from the rest; a short series takes the
  // median.
  return frames >= 8 ? ReduceMethod::SigmaClipping : ReduceMethod::Median;
}

// Starts from what the description says and lets FITS cards override it. Other formats return
// early with exposure and gain alone. Where several keywords mean the same thing, the first in the
// list with a usable value wins: EXPTIME 300 hides EXPOSURE 299.
FrameFacts ReadFrameFacts(const std::string& file, const TImgRec& described) {
  FrameFacts facts;
  facts.Exposure = described.ExposureTime;
  if (described.Iso > 0) facts.Gain = described.Iso;
  if (!IsFITSFrame(described)) return facts;
  facts.Cards = FrameCards(file);
  const std::vector<std::string>& cards = facts.Cards;
  for (const char* key : {"IMAGETYP", "FRAME", "FRAMETYP", "FRAMETYPE"})
    if (std::optional<std::string> type = CardValue(cards, key); type && !type->empty()) {
      facts.TypeText = *type;
      facts.Type = TypeOf(*type);
      break;
    }
  for (const char* key : {"EXPTIME", "EXPOSURE"})
    if (std::optional<double> v = CardNumber(cards, key)) {
      facts.Exposure = *v;
      break;
    }
  for (const char* key : {"CCD-TEMP", "CCD_TEMP"})
    if (std::optional<double> v = CardNumber(cards, key)) {
      facts.Temperature = v;
      break;
    }
  if (std::optional<double> v = CardNumber(cards, "GAIN")) facts.Gain = v;
  if (std::optional<double> v = CardNumber(cards, "OFFSET")) facts.Offset = v;
  if (std::optional<double> v = CardNumber(cards, "XBINNING")) facts.XBinning = int(*v);
  if (std::optional<double> v = CardNumber(cards, "YBINNING")) facts.YBinning = int(*v);
  // Matches the BIASFREE card that MasterRun writes on a dark with its bias taken away; a bare T
  // and a quoted 'T' both read as true.
  if (std::optional<std::string> v = CardValue(cards, "BIASFREE")) facts.BiasFree = *v == "T";
  return facts;
}

// Loads samples interleaved by channel. described must come from the same file: it gives the size,
// and for FITS frames it drives the read itself. A pattern survives only on one-channel frames, as
// colour samples no longer form a mosaic.
FloatFrame LoadPhysicalFrame(const std::string& file, const TImgRec& described) {
  FloatFrame frame;
  frame.Width = described.Width;
  frame.Height = described.Height;
  frame.Exposure = described.ExposureTime;
  if (!described.BayerPattern.empty()) frame.Pattern = ParseBayerPattern(described.BayerPattern);
  if (IsFITSFrame(described)) {
    ReadPhysicalFITSFrame(described, frame.Samples, frame.Channels);
    if (frame.Channels != 1) frame.Pattern.reset();
    return frame;
  }
  // The mosaic as recorded: no debayering, no white balance.
  PrepareOptions prepare;
  prepare.Debayer.reset();
  prepare.WhiteBalance = PrepareOptions::Balance::None;
  TImgRec image;
  PixelBuffer buffer;
  LoadPreparedFrame(file, image, buffer, 16, true, false, prepare);
  // The file may have been replaced since it was described, and callers size their buffers by the
  // description.
  if (!image.Loaded || image.Width != described.Width || image.Height != described.Height)
    throw IoError(Text(Msg::FrameChanged, file));
  frame.Channels = image.Channels == 1 ? 1 : 3;
  if (frame.Channels != 1) frame.Pattern.reset();
  const std::size_t n = frame.Pixels() * std::size_t(frame.Channels);
  // Size counts bytes and each sample takes two, so this keeps the loop below from reading past
  // the buffer.
  if (buffer.Size() < n * 2) throw IoError(Text(Msg::FrameChanged, file));
  frame.Samples.resize(n);
  const std::uint16_t* words = buffer.Words();
  for (std::size_t i = 0; i < n; ++i) frame.Samples[i] = float(words[i]);
  return frame;
}

FloatFrame LoadPhysicalFile(const std::string& file) {
  TImgRec described;
  const FrameFacts facts = FactsOrThrow(file, described);
  FloatFrame frame = LoadPhysicalFrame(file, described);
  // The exposure from the cards takes precedence over the described one, as it does in
  // ReadFrameFacts.
  frame.Exposure = facts.Exposure;
  return frame;
}

// Speaks up about FITS frames whose header calls them something other than lights. Files that
// cannot be described are skipped in silence. Twenty darks give three named notices and one that
// counts the other 17.
std::vector<std::string> FrameTypeNotices(const std::vector<std::string>& frames) {
  std::vector<std::string> notices;
  constexpr std::size_t kNamed = 3;
  std::size_t named = 0;
  for (const std::string& file : frames) {
    TImgRec described;
    if (!DescribeImage(file, described, false) || !IsFITSFrame(described)) continue;
    const FrameFacts facts = ReadFrameFacts(file, described);
    if (facts.Type == FrameType::Unknown || facts.Type == FrameType::Light) continue;
    ++named;
    if (named <= kNamed)
      notices.push_back(TypeNotice(facts.Type, file, facts.TypeText));
  }
  // A whole series of them is named by its first few and counted.
  if (named > kNamed)
    notices.push_back(PluralText(Msg::FrameTypeMore, std::int64_t(named - kNamed), named - kNamed));
  return notices;
}

// Compares each frame with the first one and returns the first difference found, so later ones
// stay unreported. The three lists run in parallel, and facts and described must not be empty, or
// at() throws.
std::optional<std::string> MixedSeriesProblem(const std::vector<std::string>& frames,
                                              const std::vector<TImgRec>& described,
                                              const std::vector<FrameFacts>& facts) {
  const FrameFacts& a = facts.at(0);
  const TImgRec& ad = described.at(0);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const FrameFacts& b = facts[i];
    const TImgRec& bd = described[i];
    const std::string& odd = frames[i];
    const std::string& first = frames[0];
    const auto known = [](const std::optional<double>& v) {
      return v ? Number(*v) : Text(Msg::CalValueUnknown);
    };
    if (bd.Width != ad.Width || bd.Height != ad.Height || bd.Channels != ad.Channels)
      return Text(Msg::MixedSize, odd, bd.Width, bd.Height, first, ad.Width, ad.Height);
    // The tolerance grows with the exposure but not below one second's worth: 0.0003 s at 300 s,
    // 0.000001 s at 0.01 s. It absorbs rounding in the headers.
    if (std::abs(b.Exposure - a.Exposure) > 1e-6 * std::max(1.0, std::abs(a.Exposure)))
      return Text(Msg::MixedExposure, odd, Number(b.Exposure), first, Number(a.Exposure));
    // Known against unknown counts as a difference. With the first frame at -10, frames at -9 and
    // -11 both pass, though they lie two degrees apart, because only the distance to the first is
    // measured.
    if (a.Temperature.has_value() != b.Temperature.has_value() ||
        (a.Temperature && std::abs(*a.Temperature - *b.Temperature) > 1.0)) {
      if (!b.Temperature) return Text(Msg::MixedTemperatureUnknown, odd, first, Number(*a.Temperature));
      if (!a.Temperature)
        return Text(Msg::MixedTemperatureFirstUnknown, odd, Number(*b.Temperature), first);
      return Text(Msg::MixedTemperature, odd, Number(*b.Temperature), first, Number(*a.Temperature));
    }
    // Gain and offset are compared exactly, and an absent value equals only another absent one.
    if (a.Gain != b.Gain) return Text(Msg::MixedGain, odd, known(b.Gain), first, known(a.Gain));
    if (a.Offset != b.Offset) return Text(Msg::MixedOffset, odd, known(b.Offset), first, known(a.Offset));
    if (a.XBinning != b.XBinning || a.YBinning != b.YBinning)
      return Text(Msg::MixedBinning, odd, b.XBinning, b.YBinning, first, a.XBinning, a.YBinning);
  }
  return std::nullopt;
}

// Key, "= " and a 20-wide number put the value's last digit in column 30, where fixed-format FITS
// cards have it. The comment is what gets cut when the card passes 80 characters.
std::string NumberCard(const std::string& key, double value, const std::string& comment) {
  char text[96];
  std::snprintf(text, sizeof text, "%-8.8s= %20.10G", key.c_str(), value);
  std::string card = text;
  if (!comment.empty()) card += " / " + comment;
  return card.substr(0, 80);
}

// Doubles quotes in the value and pads it to eight characters, the least a fixed-format FITS text
// has. CardValue undoes both: "T" is stored as 'T       ' and read back as "T".
std::string TextCard(const std::string& key, const std::string& value, const std::string& comment) {
  std::string quoted;
  for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  while (quoted.size() < 8) quoted += ' ';
  char text[96];
  std::snprintf(text, sizeof text, "%-8.8s= '%s'", key.c_str(), quoted.c_str());
  std::string card = text;
  if (!comment.empty()) card += " / " + comment;
  return card.substr(0, 80);
}

std::vector<std::string> MosaicCards(const BayerCell& pattern, int /*height*/) {
  // The writer stores the top row last, as the FITS readers load it: counted bottom-up, the
  // file's first row is then the loaded picture's last, so the loaded pattern is the one named.
  return {TextCard("BAYERPAT", BayerPatternName(pattern), "mosaic at the top-left photosite"),
          TextCard("ROWORDER", "BOTTOM-UP")};
}

void WriteFloatFrame(const std::string& path, const FloatFrame& frame,
                     const std::vector<std::string>& cards, const std::vector<std::string>& history) {
  const std::size_t n = frame.Pixels();
  const std::size_t ch = std::size_t(frame.Channels);
  // One channel is its own plane: no copy of the frame.
  std::vector<float> planes;
  if (ch > 1) {
    planes.resize(n * ch);
    // The writer is handed whole colour planes, while Samples holds pixels side by side. With
    // three channels, pixel 1's third sample moves from index 5 to 2n + 1.
    for (std::size_t c = 0; c < ch; ++c)
      for (std::size_t i = 0; i < n; ++i) planes[c * n + i] = frame.Samples[i * ch + c];
  }
  std::vector<std::string> all;
  // The frame's own mosaic cards are added after this filter, which would drop them too.
  for (const std::string& card : cards)
    if (!IsOwnCard(CardKey(card))) all.push_back(card);
  if (frame.Pattern && frame.Channels == 1)
    for (const std::string& card : MosaicCards(*frame.Pattern, frame.Height)) all.push_back(card);
  WriteFloatFits(path, frame.Width, frame.Height, frame.Channels, ch > 1 ? planes : frame.Samples, all, history);
}

RunOutcome MasterRun(const std::vector<std::string>& frames, const MasterRunOptions& options,
                     RunObserver& observer) {
  // Standard exceptions from the steps below become an outcome here, so CachedMasterRun can rely
  // on the return value to clear away its part file.
  try {
    if (frames.size() < 2) {
      ShowMessage(Text(Msg::RunTooFewTwo));
      return RunOutcome::Refused;
    }
    const fs::path output = options.Output.empty() ? MasterFileName(options.Kind) : options.Output;
    std::vector<TImgRec> described;
    if (!CheckSeries(frames, 0, described, false)) return RunOutcome::Refused;
    std::vector<FrameFacts> facts;
    facts.reserve(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
      facts.push_back(ReadFrameFacts(frames[i], described[i]));
    // Asked before the size test below because its message is fuller. As it returns just one
    // problem, an accepted exposure difference can hide a size difference, which that test then
    // catches.
    if (std::optional<std::string> problem = MixedSeriesProblem(frames, described, facts)) {
      if (!options.Mixed) {
        ShowMessage(Text(Msg::MasterMixedRefused, *problem));
        return RunOutcome::Refused;
      }
      ShowMessage(Text(Msg::MasterMixedAccepted, *problem));
    }
    // A size mismatch is refused even with --mixed: the frames could not be combined.
    for (std::size_t i = 1; i < frames.size(); ++i)
      if (described[i].Width != described[0].Width || described[i].Height != described[0].Height ||
          described[i].Channels != described[0].Channels) {
        ShowMessage(Text(Msg::FrameOtherSize, frames[i], described[i].Width, described[i].Height,
                         described[0].Width, described[0].Height));
        return RunOutcome::Refused;
      }

    // The masters it is calibrated by, checked before any work.
    std::vector<std::string> history;
    std::optional<FloatFrame> subtract;
    fs::path subtractFile;
    if (options.Kind == MasterKind::Dark || options.Kind == MasterKind::Flat) subtractFile = options.Bias;
    // A dark flat replaces the bias rather than adding to it: it already contains the bias signal,
    // and taking both away would subtract that twice.
    if (options.Kind == MasterKind::Flat && !options.DarkFlat.empty()) subtractFile = options.DarkFlat;
    OutputPlan plan;
    plan.Add(output, OutputRole::Result);
    std::vector<std::string> inputs = frames;
    std::vector<TImgRec> inputRecords = described;
    if (!subtractFile.empty()) {
      subtract = LoadPhysicalFile(subtractFile.string());
      inputs.push_back(subtractFile.string());
      inputRecords.emplace_back();
      DescribeImage(subtractFile.string(), inputRecords.back(), false);
    }
    // inputs holds the frames and the subtracted master, each with its record at the same index.
    // This comes before the pool and any cache exist, so a stop here has cost little.
    if (const OutputPlan::Verdict verdict =
            plan.Check(inputs, inputRecords, [&observer] { return observer.CancelRequested(); });
        verdict != OutputPlan::Verdict::Passed)
      return StoppedRunOutcome(verdict);

    const int width = described[0].Width, height = described[0].Height;
    observer.RunStarted(width, height);
    observer.Progress(0);
    const int threads = options.Threads > 0 ? options.Threads : AvailableProcessors();
    WorkerPool pool(threads);

    // Each frame read once in physical values; plain FITS frames in place, every other frame
    // converted once into the run's cache. The engine's physical cache debayers camera raw
    // mosaics, which a master must keep, so a series with those has a cache of its own.
    const std::size_t count = frames.size();
    bool rawMosaic = false;
    for (const TImgRec& d : described)
      if (!IsFITSFrame(d) && !d.BayerPattern.empty()) rawMosaic = true;
    // A mosaic is one channel whatever the description counts, since its colours lie in the
    // pattern and not in separate samples.
    const int channels = described[0].Channels == 1 || !described[0].BayerPattern.empty() ? 1 : 3;
    const std::size_t rowSamples = std::size_t(width) * std::size_t(channels);
    std::optional<BayerCell> pattern;
    if (channels == 1 && !described[0].BayerPattern.empty())
      pattern = ParseBayerPattern(described[0].BayerPattern);
    std::atomic<bool> cancelled{false};
    const auto cancelRequested = [&observer] { return observer.CancelRequested(); };
    std::unique_ptr<PhysicalFrameCache> engineCache;
    std::unique_ptr<RunTempFolder> ownCache;
    std::vector<std::string> cached(count);
    if (!rawMosaic) {
      engineCache = std::make_unique<PhysicalFrameCache>(frames, described, width, height, pool);
      if (!engineCache->Prepare(cancelRequested, options.FreeSpace)) return RunOutcome::Cancelled;
      // The bands are laid out for the channel count worked out above; another count in the cache
      // would shift every sample.
      if (engineCache->SlabChannels() != channels)
        throw IoError(Text(Msg::FrameChanged, frames[0]));
    } else {
      ownCache = std::make_unique<RunTempFolder>();
      // Named by index, because frames from different folders may share a file name.
      for (std::size_t i = 0; i < count; ++i)
        cached[i] = (ownCache->Path() / (std::to_string(i) + ".f32")).string();
      // Widened to 64 bits before multiplying: 9000 x 6000 samples take 216,000,000 bytes, and a
      // hundred such frames pass what 32 bits can hold.
      const std::uint64_t frameBytes = std::uint64_t(rowSamples) * std::uint64_t(height) * 4u;
      const std::uint64_t free =
          options.FreeSpace ? options.FreeSpace(ownCache->Path()) : FreeSpaceOf(ownCache->Path());
      if (frameBytes * count > free) {
        ShowMessage(Text(Msg::MasterCacheNoSpace, MegabytesText(frameBytes * count),
                         ownCache->Path().parent_path().string(), MegabytesText(free)));
        return RunOutcome::Refused;
      }
      // Whole frames in memory at once stay within a budget, not a frame per core.
      constexpr std::uint64_t kLoadBudget = 256ull * 1024 * 1024;
      // A frame's floats are counted twice, leaving room for the 16-bit buffer LoadPhysicalFrame
      // holds beside them. Frames of 3000 x 2000 need 48,000,000 bytes each and allow five
      // loaders, if the pool has that many; at 6000 x 4000 one is left. The lower bound of 1 lets
      // even a frame over the budget load.
      const int loaders = int(std::clamp<std::uint64_t>(
          kLoadBudget / std::max<std::uint64_t>(frameBytes * 2, 1), 1, std::uint64_t(pool.Threads())));
      pool.ParallelFor(std::int64_t(count), 1, loaders, [&](std::int64_t begin, std::int64_t end, int thread) {
        for (std::int64_t i = begin; i < end; ++i) {
          // Only thread 0 asks the observer; the others learn of a cancel through the shared flag.
          if (thread == 0 && observer.CancelRequested()) cancelled = true;
          if (cancelled) return;
          const FloatFrame frame = LoadPhysicalFrame(frames[std::size_t(i)], described[std::size_t(i)]);
          // The band reader finds rows by offset from rowSamples, so a cache file of another
          // length would be misread.
          if (frame.Samples.size() != rowSamples * std::size_t(height))
            throw IoError(Text(Msg::FrameChanged, frames[std::size_t(i)]));
          WriteCacheFile(cached[std::size_t(i)], reinterpret_cast<const std::uint8_t*>(frame.Samples.data()),
                         frame.Samples.size() * sizeof(float));
        }
      });
    }
    if (cancelled || observer.CancelRequested()) return RunOutcome::Cancelled;
    observer.Progress(50);

    // Band by band: every frame's rows of the band side by side, reduced per sample.
    const ReduceMethod method = options.Method ? *options.Method : MasterMethod(count);
    // Asked for nothing, a long series is sigma-clipped at 3:3 until a pass rejects nothing.
    std::optional<RejectionRule> clip;
    // A method asked for by name goes to FloatSlabReducer instead, even when it is sigma clipping.
    if (!options.Method && method == ReduceMethod::SigmaClipping)
      clip = RejectionRule{RejectionMethod::SigmaClipping, 3.0, 3.0, UntilConverged};
    // One band holds the same rows of every frame. With 6000 samples a row and 20 frames, a row
    // costs 480,000 bytes, so a BandBytes of 48,000,000 gives 100 rows. At least one row is taken,
    // even if that goes over the budget.
    const std::int64_t bandRows = std::clamp<std::int64_t>(
        options.BandBytes / std::int64_t(rowSamples * sizeof(float) * count), 1, height);
    // Rounds up, so a short last band is counted: 1050 rows in bands of 100 make 11, the last with
    // 50 rows.
    const std::int64_t bands = (height + bandRows - 1) / bandRows;
    FloatFrame master;
    master.Width = width;
    master.Height = height;
    master.Channels = channels;
    master.Pattern = pattern;
    master.Exposure = facts[0].Exposure;
    master.Samples.assign(rowSamples * std::size_t(height), 0.0f);
    std::atomic<std::int64_t> empty{0};
    pool.ParallelFor(bands, 1, pool.Threads(), [&](std::int64_t begin, std::int64_t end, int thread) {
      std::vector<float> slab;
      // The slab and the reducers belong to one call of this lambda and are reused over its bands,
      // so threads share no scratch memory.
      FloatSlabReducer reducer(method, int(count));
      std::optional<RejectionReducer> clipper;
      if (clip) clipper.emplace(*clip, int(count));
      for (std::int64_t band = begin; band < end; ++band) {
        if (thread == 0 && observer.CancelRequested()) cancelled = true;
        if (cancelled) return;
        const std::int64_t y0 = band * bandRows, y1 = std::min<std::int64_t>(height, y0 + bandRows);
        const std::size_t positions = rowSamples * std::size_t(y1 - y0);
        slab.resize(positions * count);
        if (engineCache) {
          PixelBatch batch;
          batch.FirstRow = std::int32_t(y0);
          batch.Rows = std::int32_t(y1 - y0);
          batch.Columns = width;
          engineCache->ReadBand(batch, slab.data(), channels, thread);
        } else {
          // Frame f fills the slab from f * positions, which is why positions is also passed to
          // Reduce as the step from one frame to the next.
          for (std::size_t f = 0; f < count; ++f) {
            InputFile file(cached[f]);
            file.ReadAt(std::int64_t(rowSamples * sizeof(float)) * y0, slab.data() + f * positions,
                        positions * sizeof(float));
          }
        }
        // Bands cover separate rows, so threads write into the master without a lock; only the
        // count in empty is shared, and that is atomic.
        float* out = master.Samples.data() + rowSamples * std::size_t(y0);
        empty += clipper ? clipper->Reduce(slab.data(), positions, positions, out)
                         : reducer.Reduce(slab.data(), positions, positions, out);
      }
    });
    if (cancelled || observer.CancelRequested()) return RunOutcome::Cancelled;

    if (subtract) {
      // The subtraction walks both sample arrays with one index, so size and channels must agree.
      if (subtract->Width != width || subtract->Height != height || subtract->Channels != master.Channels) {
        ShowMessage(Text(Msg::MasterOtherSize, subtractFile.string(), subtract->Width, subtract->Height,
                         width, height));
        return RunOutcome::Refused;
      }
      for (std::size_t i = 0; i < master.Samples.size(); ++i) master.Samples[i] -= subtract->Samples[i];
      history.push_back("Less " + BareName(subtractFile.string()));
    }
    // Must follow the subtraction, or the offset would flatten the ratios: with a bias of 1000,
    // samples of 21000 and 11000 differ by a factor of 2 once it is gone, but only by 1.91 before.
    if (options.Kind == MasterKind::Flat) {
      if (!NormaliseFlat(master)) {
        ShowMessage(Text(Msg::MasterFlatNoPositiveMean));
        return RunOutcome::Refused;
      }
      history.push_back("Normalised to a mean of 1 per colour");
    }

    std::vector<std::string> cards;
    cards.push_back(TextCard("IMAGETYP", MasterImageType(options.Kind)));
    cards.push_back(NumberCard("NCOMBINE", double(count), "frames combined"));
    if (facts[0].Exposure > 0) cards.push_back(NumberCard("EXPTIME", facts[0].Exposure, "seconds"));
    {
      // Frames without a temperature are left out of the mean: -10, -9 and one unknown give -9.5.
      // If none is known, no card is written.
      double sum = 0;
      int known = 0;
      for (const FrameFacts& f : facts)
        if (f.Temperature) sum += *f.Temperature, ++known;
      if (known > 0) cards.push_back(NumberCard("CCD-TEMP", sum / known, "mean of the frames, deg C"));
    }
    // Gain, offset, binning and exposure are the first frame's; in a mixed series the others may
    // differ.
    if (facts[0].Gain) cards.push_back(NumberCard("GAIN", *facts[0].Gain));
    if (facts[0].Offset) cards.push_back(NumberCard("OFFSET", *facts[0].Offset));
    if (facts[0].XBinning != 1 || facts[0].YBinning != 1) {
      cards.push_back(NumberCard("XBINNING", facts[0].XBinning));
      cards.push_back(NumberCard("YBINNING", facts[0].YBinning));
    }
    if (options.Kind == MasterKind::Dark && subtract) cards.push_back(TextCard("BIASFREE", "T", "bias taken away"));
    const char* methodName = method == ReduceMethod::Average        ? "average"
                             : method == ReduceMethod::Median       ? "median"
                             : clip ? "sigma clipping at 3:3 to convergence"
                             : method == ReduceMethod::SigmaClipping ? "sigma clipping"
                                                                     : "sigma median clipping";
    // Put in front because the notes on subtraction and normalising are already there; the frame
    // names follow them.
    history.insert(history.begin(), std::string(MasterImageType(options.Kind)) + " of " +
                                        std::to_string(count) + " frames by " + methodName);
    for (const std::string& frame : frames) history.push_back("Frame " + BareName(frame));
    // The output is first written here, after the last refusal and cancel check, so a run stopped
    // earlier does not leave a half-made master.
    WriteFloatFrame(output.string(), master, cards, history);
    observer.Progress(100);
    if (empty > 0)
      ShowMessage(PluralText(Msg::MasterNaNSamples, std::int64_t(empty.load()), empty.load()));
    return RunOutcome::Done;
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, which would otherwise take it and show the
    // library's bare text.
    ShowMessage(Text(Msg::CliNoMemory));
    return RunOutcome::Failed;
  } catch (const std::exception& e) {
    ShowMessage(e.what());
    return RunOutcome::Failed;
  }
}

}  // namespace framestack
