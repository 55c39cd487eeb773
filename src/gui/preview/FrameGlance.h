// A quick look at one frame for the main window: its record as a line and a small view.
#pragma once

#include <QImage>
#include <QString>
#include <functional>

namespace framestack {
struct TImgRec;
}

namespace framestack::gui {

// The sample type in words a user knows ("16-bit"); the loader's type names are codes.
QString SampleWords(const TImgRec& image);
// The colour mosaic of a one-shot-colour frame ("Bayer RGGB"); empty for any other frame.
QString MosaicWords(const TImgRec& image);

// The side of the preview square beside the file list, in pixels.
constexpr int kPreviewSide = 121;

// True when the loader has a reader for the name's extension.
bool IsSupportedFrameName(const QString& name);

struct TGlance {
  QString info;
  QImage view;
  bool mosaic = false;  // a colour camera's frame (a Bayer mosaic)
};

// What a look at one frame finds: its record as a line, and (when asked for and not too
// large) its stretched view. stale() tells that the look is no longer wanted.
// longest is the view's longer side at most (the preview's square by default).
TGlance GlanceAt(const QString& name, const QString& path, bool wantView,
                 const std::function<bool()>& stale, int longest = kPreviewSide - 2);

}  // namespace framestack::gui
