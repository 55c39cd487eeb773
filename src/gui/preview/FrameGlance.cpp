#include "gui/preview/FrameGlance.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

#include "core/io/Formats.h"
#include "core/io/IOGraphics.h"
#include "gui/app/Paths.h"
#include "gui/preview/StretchedPreview.h"

namespace framestack::gui {

namespace {

// The preview is read whole; frames above this many bytes of samples are only described.
constexpr std::int64_t kPreviewByteCap = std::int64_t(512) << 20;

QString DescribeRecord(const QString& name, const TImgRec& image) {
  return QStringLiteral("%1: %2 x %3, %4, %5 %6")
      .arg(name)
      .arg(image.Width)
      .arg(image.Height)
      .arg(QString::fromStdString(image.DataType))
      .arg(image.Channels)
      .arg(image.Channels == 1 ? QStringLiteral("channel") : QStringLiteral("channels"));
}

}  // namespace

bool IsSupportedFrameName(const QString& name) {
  return FindFormat(name.toStdString()) != nullptr;
}

TGlance GlanceAt(const QString& name, const QString& path, bool wantView,
                 const std::function<bool()>& stale) {
  TGlance glance;
  if (!IsSupportedFrameName(name)) {
    // The loader would say so in a message box; a glance stays quiet.
    glance.info = name + QStringLiteral(": not a supported frame");
    return glance;
  }
  try {
    TImgRec image;
    PixelBuffer buffer;
    const std::string file = LocalPath(path);
    if (!DescribeImage(file, image, false)) {
      glance.info = name + QStringLiteral(": cannot be read");
      return glance;
    }
    glance.info = DescribeRecord(name, image);
    const std::int64_t bytes =
        std::int64_t(image.Width) * image.Height * std::max(image.Channels, 1) * 2;
    if (bytes > kPreviewByteCap) {
      glance.info += QStringLiteral(" (too large to preview)");
      return glance;
    }
    if (!wantView || stale()) return glance;
    LoadAndTransformImage(file, image, buffer, 16, true, false);
    if (image.Loaded && buffer.Size() >= std::size_t(bytes)) {
      glance.view = StretchedPreview(buffer.Words(), image.Width, image.Height, image.Channels,
                                     kPreviewSide - 2);
    }
  } catch (const std::exception&) {
    glance.info = name + QStringLiteral(": cannot be read");
  }
  return glance;
}

}  // namespace framestack::gui
