/*
 * Parses a selection expression into terms, measures the frames of a series and decides which to
 * keep. ParseSelection walks the text with Reader and fills a FrameSelection; MeasureSeriesQuality
 * loads and measures frames on a worker pool; ApplySelection then tests the terms against those
 * figures. The steps are joined by frame index: slot i of the qualities, of Kept and of Reasons is
 * the same frame. FigureName supplies both the words the parser accepts and those in the messages.
 */
#include "core/align/FrameSelection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <numeric>

#include "core/base/Messages.h"
#include "core/base/WorkerPool.h"
#include "core/io/IOGraphics.h"
#include "core/prepare/PreparedFrames.h"

namespace framestack {
namespace {

// FigureNamed searches this list, so a figure missing here cannot be written in an expression even
// if FigureName and FigureOf know it.
constexpr QualityFigure kFigures[] = {QualityFigure::Stars, QualityFigure::Fwhm,
                                      QualityFigure::Roundness, QualityFigure::Background,
                                      QualityFigure::Noise};

// A cursor over the expression. It holds a reference, so the text must outlive it, and at moves
// forward only past what has been accepted.
struct Reader {
  const std::string& text;
  std::size_t at = 0;
  void Space() {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  }
  bool End() const { return at >= text.size(); }
  // Characters from 1, as a person counts them.
  std::string Where(std::size_t position) const { return std::to_string(position + 1); }
  // Takes letters and underscores and returns them in lower case, so "FWHM" matches "fwhm". The
  // word is empty when something else stands at the cursor, and a digit or colon ends it:
  // "best:80" gives "best".
  std::string Word() {
    const std::size_t begin = at;
    while (at < text.size() && (std::isalpha(static_cast<unsigned char>(text[at])) ||
                                text[at] == '_'))
      ++at;
    std::string word = text.substr(begin, at - begin);
    for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
    return word;
  }
  // Moves the cursor only on success, so an error can still point at the spot. The text's
  // terminating zero makes the look at p[1] after a final '.' valid.
  bool Number(double& out) {
    const char* begin = text.c_str() + at;
    // Only plain decimals: strtod would take "inf", "nan" and hexadecimal too.
    const char* p = begin;
    if (*p == '+' || *p == '-') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)) &&
        !(*p == '.' && std::isdigit(static_cast<unsigned char>(p[1]))))
      return false;
    char* end = nullptr;
    out = std::strtod(begin, &end);
    // A number too large for a double comes back from strtod as infinity and is refused here.
    if (end == begin || !std::isfinite(out)) return false;
    at += std::size_t(end - begin);
    return true;
  }
};

std::optional<QualityFigure> FigureNamed(const std::string& word) {
  for (QualityFigure f : kFigures)
    if (word == FigureName(f)) return f;
  return std::nullopt;
}

// Works on the half-open range [begin, end) of the text; a range of nothing but spaces gives an
// empty string.
std::string Trimmed(const std::string& text, std::size_t begin, std::size_t end) {
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Six significant digits for the messages, so 3.14159265 shows as 3.14159. Comparisons use the
// full value, and a figure may therefore look equal to the bound it failed.
std::string Figure(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

}  // namespace

// These words are also the expression syntax: Word yields lower-case letters and underscores, so a
// name with anything else in it could never match.
const char* FigureName(QualityFigure figure) {
  switch (figure) {
    case QualityFigure::Stars:
      return "stars";
    case QualityFigure::Fwhm:
      return "fwhm";
    case QualityFigure::Roundness:
      return "roundness";
    case QualityFigure::Background:
      return "background";
    case QualityFigure::Noise:
      return "noise";
  }
  return "";
}

double FigureOf(const FrameQuality& q, QualityFigure figure) {
  switch (figure) {
    case QualityFigure::Stars:
      return q.Stars;
    case QualityFigure::Fwhm:
      return q.Fwhm;
    case QualityFigure::Roundness:
      return q.Roundness;
    case QualityFigure::Background:
      return q.Background;
    case QualityFigure::Noise:
      return q.Noise;
  }
  return 0;
}

// Sets the ranking direction for Best terms only; comparisons such as fwhm<3.2 state their own.
bool SmallerIsBetter(QualityFigure figure) {
  return figure == QualityFigure::Fwhm || figure == QualityFigure::Background ||
         figure == QualityFigure::Noise;
}

// Reads one term per pass of the loop, then expects the end or a comma. The first problem ends the
// parse with error set; on success error is left as it was.
std::optional<FrameSelection> ParseSelection(const std::string& text, std::string& error) {
  FrameSelection selection;
  selection.Text = text;
  Reader r{text};
  const std::string quoted = "'" + text + "'";
  while (true) {
    r.Space();
    const std::size_t termBegin = r.at;
    // Catches an empty expression as well as leading, doubled and trailing commas: "fwhm<3," comes
    // back here after the comma and reports character 8.
    if (r.End() || text[r.at] == ',') {
      error = Text(Msg::SelectEmptyTerm, r.Where(r.at), quoted);
      return std::nullopt;
    }
    SelectionTerm term;
    const std::string word = r.Word();
    // The colon must follow "best" directly. With a space between them the word falls to the other
    // branch and is reported as an unknown figure.
    if (word == "best" && r.at < text.size() && text[r.at] == ':') {
      ++r.at;
      r.Space();
      const std::size_t numberAt = r.at;
      if (!r.Number(term.Value)) {
        error = Text(Msg::SelectBestForm, r.Where(termBegin), quoted);
        return std::nullopt;
      }
      r.Space();
      if (r.at < text.size() && text[r.at] == '%') {
        term.Percent = true;
        ++r.at;
      }
      // A share may be fractional, as in 12.5%, but a count of frames must be whole: best:2.5fwhm
      // is refused, and so are best:150%fwhm and best:0stars.
      const bool whole = term.Value == std::floor(term.Value);
      if (!(term.Value > 0) || (term.Percent && term.Value > 100) ||
          (!term.Percent && !whole)) {
        error = Text(Msg::SelectBestShare, Trimmed(text, numberAt, r.at), r.Where(numberAt),
                     quoted);
        return std::nullopt;
      }
      r.Space();
      const std::size_t figureAt = r.at;
      const std::string name = r.Word();
      const std::optional<QualityFigure> figure = FigureNamed(name);
      if (!figure) {
        error = name.empty() ? Text(Msg::SelectBestForm, r.Where(termBegin), quoted)
                             : Text(Msg::SelectUnknownFigure, name, r.Where(figureAt), quoted);
        return std::nullopt;
      }
      term.Figure = *figure;
      term.Test = SelectionTerm::Kind::Best;
    } else {
      const std::optional<QualityFigure> figure = FigureNamed(word);
      if (!figure) {
        // Whatever stands there, up to the next comparison or comma.
        std::size_t end = termBegin;
        while (end < text.size() && text[end] != ',' && text[end] != '<' && text[end] != '>')
          ++end;
        // At least one character is shown: for "<3" the search stops at once on '<', and the
        // message then names "<" instead of nothing.
        const std::string shown = Trimmed(text, termBegin, std::max(end, termBegin + 1));
        error = Text(Msg::SelectUnknownFigure, shown, r.Where(termBegin), quoted);
        return std::nullopt;
      }
      term.Figure = *figure;
      r.Space();
      const std::size_t opAt = r.at;
      if (r.at < text.size() && (text[r.at] == '<' || text[r.at] == '>')) {
        const bool below = text[r.at] == '<';
        ++r.at;
        // The '=' must touch the sign. In "fwhm< =3" it is left over and fails as a missing
        // number.
        const bool orEqual = r.at < text.size() && text[r.at] == '=';
        if (orEqual) ++r.at;
        term.Test = below ? (orEqual ? SelectionTerm::Kind::AtMost : SelectionTerm::Kind::Below)
                          : (orEqual ? SelectionTerm::Kind::AtLeast : SelectionTerm::Kind::Above);
      } else {
        error = Text(Msg::SelectNoComparison, word, r.Where(opAt), quoted);
        return std::nullopt;
      }
      r.Space();
      const std::size_t numberAt = r.at;
      if (!r.Number(term.Value)) {
        error = Text(Msg::SelectNoNumber, r.Where(numberAt), quoted);
        return std::nullopt;
      }
    }
    // The cursor now stands just past the term, so its text keeps inner spaces as typed but no
    // comma.
    term.Text = Trimmed(text, termBegin, r.at);
    selection.Terms.push_back(term);
    r.Space();
    if (r.End()) break;
    // Anything left after a complete term is an error: "fwhm<3 px" reports "px" at character 8.
    if (text[r.at] != ',') {
      std::size_t end = r.at;
      while (end < text.size() && text[end] != ',') ++end;
      error = Text(Msg::SelectUnexpected, Trimmed(text, r.at, end), r.Where(r.at), quoted);
      return std::nullopt;
    }
    ++r.at;
  }
  return selection;
}

std::size_t SelectionOutcome::KeptCount() const {
  return std::size_t(std::count(Kept.begin(), Kept.end(), true));
}

// A selection on the star count, background or noise alone gives false; the star count is not
// treated as a fitted figure.
bool NeedsStars(const FrameSelection& selection) {
  for (const SelectionTerm& t : selection.Terms)
    if (t.Figure == QualityFigure::Fwhm || t.Figure == QualityFigure::Roundness) return true;
  return false;
}

// Starts with every frame kept and lets the terms strike frames out. No term brings a frame back,
// so the kept set does not depend on the order of the terms, though the reason given for a frame
// may.
SelectionOutcome ApplySelection(const FrameSelection& selection,
                                const std::vector<std::optional<FrameQuality>>& qualities) {
  const std::size_t n = qualities.size();
  SelectionOutcome outcome;
  outcome.Kept.assign(n, true);
  outcome.Reasons.assign(n, std::string());
  auto leaveOut = [&](std::size_t i, std::string reason) {
    if (!outcome.Kept[i]) return;  // the first reason is the one named
    outcome.Kept[i] = false;
    outcome.Reasons[i] = std::move(reason);
  };
  // Runs before the terms so that an unmeasured frame gets this reason; the terms then skip it.
  for (std::size_t i = 0; i < n; ++i)
    if (!qualities[i]) leaveOut(i, Text(Msg::SelectNotMeasured));
  for (const SelectionTerm& term : selection.Terms) {
    const bool ofStars =
        term.Figure == QualityFigure::Fwhm || term.Figure == QualityFigure::Roundness;
    // A frame with no fitted star has no FWHM or roundness to compare.
    auto has = [&](std::size_t i) {
      return qualities[i] && (!ofStars || qualities[i]->Measured > 0);
    };
    // Lacking the figure counts as failing the term, whether it is a bound or a Best. Without this
    // pass such frames would stay kept, since the code below skips them.
    for (std::size_t i = 0; i < n; ++i)
      if (qualities[i] && !has(i))
        leaveOut(i, Text(Msg::SelectNoStarFitted, FigureName(term.Figure)));
    if (term.Test == SelectionTerm::Kind::Best) {
      std::vector<std::size_t> order;
      // Frames struck out by earlier terms still take part in the ranking. With ten measured
      // frames and stars>50,best:80%stars the share is 80% of ten, not of those with more than 50
      // stars.
      for (std::size_t i = 0; i < n; ++i)
        if (has(i)) order.push_back(i);
      const bool smaller = SmallerIsBetter(term.Figure);
      // A stable sort on ascending indexes leaves equal figures in list order, so the earlier
      // frame wins the last place.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double va = FigureOf(*qualities[a], term.Figure);
        const double vb = FigureOf(*qualities[b], term.Figure);
        return smaller ? va < vb : va > vb;
      });
      // The share of the frames measured, rounded up; a hair below a whole number (80 % of
      // 10 is 8.000000000000002) is that number.
      std::size_t keep = term.Percent
                             ? std::size_t(std::ceil(term.Value * double(order.size()) / 100.0 - 1e-9))
                             : std::size_t(term.Value);
      // A count beyond the frames ranked keeps them all: best:40stars on 25 frames strikes none
      // out.
      keep = std::min(keep, order.size());
      for (std::size_t k = keep; k < order.size(); ++k)
        leaveOut(order[k], Text(Msg::SelectNotAmongBest, FigureName(term.Figure),
                                Figure(FigureOf(*qualities[order[k]], term.Figure)), term.Text));
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!has(i)) continue;
      const double v = FigureOf(*qualities[i], term.Figure);
      bool pass = false;
      switch (term.Test) {
        case SelectionTerm::Kind::Below:
          pass = v < term.Value;
          break;
        case SelectionTerm::Kind::AtMost:
          pass = v <= term.Value;
          break;
        case SelectionTerm::Kind::Above:
          pass = v > term.Value;
          break;
        case SelectionTerm::Kind::AtLeast:
          pass = v >= term.Value;
          break;
        // Not reached, as Best terms end with the continue above; the case completes the switch.
        case SelectionTerm::Kind::Best:
          break;
      }
      if (!pass)
        leaveOut(i, Text(Msg::SelectFails, FigureName(term.Figure), Figure(v), term.Text));
    }
  }
  return outcome;
}

AlignOptions MeasureOptions() {
  AlignOptions options;
  options.MaxStars = 100000;  // count them all
  return options;
}

// Each worker loads a frame, turns it into luminance and writes the figures to that frame's own
// slot, so the results need no lock. A slot stays empty when loading fails or gives no luminance.
std::optional<std::vector<std::optional<FrameQuality>>> MeasureSeriesQuality(
    const std::vector<std::string>& frames, const PrepareOptions& prepare, int threads,
    const std::function<bool(int, int)>& progress) {
  const int count = int(frames.size());
  std::vector<std::optional<FrameQuality>> qualities(frames.size());
  // An empty series is a finished result, not a cancelled one. It must also leave before the clamp
  // below, whose upper bound would be 0 and under its lower bound of 1.
  if (count == 0) return qualities;
  // Zero or less means one thread per available processor, and there are never more threads than
  // frames: 0 on 16 processors with 5 frames gives 5.
  threads = std::clamp(threads > 0 ? threads : AvailableProcessors(), 1, count);
  std::mutex progressMutex;
  std::atomic<bool> cancelled{false};
  int done = 0;
  const AlignOptions options = MeasureOptions();
  WorkerPool pool(threads);
  // One frame per worker at a time: the figures cannot depend on the number of threads.
  pool.ParallelFor(count, 1, threads, [&](std::int64_t begin, std::int64_t end, int) {
    for (std::int64_t i = begin; i < end; ++i) {
      // After a cancel the remaining indexes are passed over quickly, while frames already being
      // measured run to their end.
      if (cancelled.load()) continue;
      TImgRec image;
      PixelBuffer buffer;
      bool loaded = false;
      // A frame that cannot be loaded must not end the whole run, so the exception stops here and
      // only its slot stays empty.
      try {
        LoadPreparedFrame(frames[std::size_t(i)], image, buffer, 16, true, true, prepare);
        loaded = image.Loaded;
      } catch (const std::exception&) {
        loaded = false;
      }
      if (loaded) {
        const std::vector<float> luminance = LoadedLuminance(image, buffer);
        // Measuring needs just the luminance, so the pixels are let go before it starts; the size
        // is still read from image.
        buffer.Release();
        if (!luminance.empty())
          qualities[std::size_t(i)] =
              MeasureQuality(luminance, image.Width, image.Height, options);
      }
      // The lock is held through the callback, so the reported counts rise one by one and no call
      // follows one that returned false. A slow callback holds up workers that finish a frame
      // meanwhile. Failed frames count as done too.
      std::lock_guard<std::mutex> lock(progressMutex);
      ++done;
      if (progress && !cancelled.load() && !progress(done, count)) cancelled.store(true);
    }
  });
  // A cancel discards the figures already measured, even when it came with the last frame.
  if (cancelled.load()) return std::nullopt;
  return qualities;
}

}  // namespace framestack
