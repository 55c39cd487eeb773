// Choosing the frames of a series by their quality figures before they are stacked:
// `fwhm<3.2`, `stars>50`, `roundness>=0.8`, `background<1200`, `noise<15`, or the best share
// or count by a figure (`best:80%fwhm`, `best:40stars`), several joined with commas (a frame
// is kept when it passes every term).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/align/Quality.h"

namespace framestack {

enum class QualityFigure { Stars, Fwhm, Roundness, Background, Noise };

struct SelectionTerm {
  enum class Kind { Below, AtMost, Above, AtLeast, Best };
  QualityFigure Figure = QualityFigure::Fwhm;
  Kind Test = Kind::Below;
  double Value = 0;      // the bound; for Best the share in percent or the count of frames
  bool Percent = false;  // Best: Value is a share
  std::string Text;      // the term as written, for the messages
};

struct FrameSelection {
  std::vector<SelectionTerm> Terms;
  std::string Text;  // the whole expression as written
};

// The expression parsed; nullopt with error naming what is wrong and at which character.
std::optional<FrameSelection> ParseSelection(const std::string& text, std::string& error);

// The figure's name as the expressions write it ("fwhm", ...).
const char* FigureName(QualityFigure figure);
// The figure of a frame's quality.
double FigureOf(const FrameQuality& quality, QualityFigure figure);
// Whether a smaller value of the figure is the better (FWHM, background, noise).
bool SmallerIsBetter(QualityFigure figure);

// Which frames the selection keeps: Kept[i] for frame i, and for each frame left out the
// reason (empty for those kept). A frame whose quality is missing (nullopt: it could not be
// measured) is left out. Best keeps ceil(share x frames) of the frames measured, ties in list
// order. Figures of the stars (FWHM, roundness) are missing on a frame without a fitted star.
struct SelectionOutcome {
  std::vector<bool> Kept;
  std::vector<std::string> Reasons;
  std::size_t KeptCount() const;
};
SelectionOutcome ApplySelection(const FrameSelection& selection,
                                const std::vector<std::optional<FrameQuality>>& qualities);

// Whether the selection or a quality weight needs the figures of the stars (a fit), or only
// those of the sky.
bool NeedsStars(const FrameSelection& selection);

// The quality figures of every frame, measured on threads threads (a frame to a worker), as
// `measure` gives them; nullopt for a frame that cannot be loaded. progress (done, total) is
// called one call at a time and returns false to cancel; nullopt then.
std::optional<std::vector<std::optional<FrameQuality>>> MeasureSeriesQuality(
    const std::vector<std::string>& frames, const PrepareOptions& prepare, int threads,
    const std::function<bool(int, int)>& progress = {});

// The options `measure` and the selection detect stars with: every star is counted.
AlignOptions MeasureOptions();

}  // namespace framestack
