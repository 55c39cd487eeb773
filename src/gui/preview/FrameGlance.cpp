/*
 * Turns one frame file into a line of text and, when asked, a small stretched picture. GlanceAt
 * goes from cheap to costly: the name, then the record, then the size, and only last the samples;
 * it returns with what it has at the first step that stops it. The text helpers work from the
 * record alone, so a line can be built without loading the samples. Failures come back as wording
 * in the line with a null view, which lets a caller on another thread use the result as it is.
 */
#include "gui/preview/FrameGlance.h"

#include <QCoreApplication>
#include <QStringList>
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

}  // namespace

// DataType wins and FileDataType is the fallback when it is empty. Codes must match the table
// exactly, including case. The table only marks its words for translation; the lookup happens on
// each call.
QString SampleWords(const TImgRec& image) {
  const std::string& code = image.DataType.empty() ? image.FileDataType : image.DataType;
  static const struct {
    const char* code;
    const char* words;
  } kWords[] = {
      {"BYTE", QT_TRANSLATE_NOOP("framestack::gui::TFrameGlance", "8-bit")},
      {"WORD", QT_TRANSLATE_NOOP("framestack::gui::TFrameGlance", "16-bit")},
      {"SMALLINT", QT_TRANSLATE_NOOP("framestack::gui::TFrameGlance", "16-bit signed")},
      {"INTEGER", QT_TRANSLATE_NOOP("framestack::gui::TFrameGlance", "32-bit signed")},
      {"COMP", QT_TRANSLATE_NOOP("framestack::gui::TFrameGlance", "64-bit signed")},
      {"SINGLE", QT_TRANSLATE_NOOP("framestack::gui::TFrameGlance", "32-bit float")},
      {"DOUBLE", QT_TRANSLATE_NOOP("framestack::gui::TFrameGlance", "64-bit float")},
  };
  for (const auto& w : kWords) {
    if (code == w.code)
      return QCoreApplication::translate("framestack::gui::TFrameGlance", w.words);
  }
  // A reader that names no type: its bytes a sample tell the depth.
  const int channels = std::max(image.Channels, 1);
  // The remainder test skips records whose bytes do not split evenly over the channels. 6 bytes a
  // pixel over 3 channels gives 2 bytes, so "16-bit".
  if (image.BytesPerPixel > 0 && image.BytesPerPixel % channels == 0)
    return QCoreApplication::translate("framestack::gui::TFrameGlance", "%1-bit")
        .arg(image.BytesPerPixel / channels * 8);
  // An unlisted code is shown as it stands; an empty result makes DescribeRecord leave the part
  // out.
  return code.empty() ? QString() : QString::fromStdString(code);
}

QString MosaicWords(const TImgRec& image) {
  if (image.BayerPattern.empty()) return {};
  return QCoreApplication::translate("framestack::gui::TFrameGlance", "Bayer %1")
      .arg(QString::fromStdString(image.BayerPattern));
}

namespace {

QString DescribeRecord(const QString& name, const TImgRec& image) {
  const char* context = "framestack::gui::TFrameGlance";
  const QString size =
      QCoreApplication::translate(context, "%1 x %2").arg(image.Width).arg(image.Height);
  // The third argument only tells translators the two plural texts apart, for languages that word
  // 2 to 4 differently from 5 or more. A count below 1 also lands in the last branch.
  const QString channels =
      image.Channels == 1 ? QCoreApplication::translate(context, "1 channel")
      : image.Channels >= 2 && image.Channels <= 4
          ? QCoreApplication::translate(context, "%1 channels", "2 to 4").arg(image.Channels)
          : QCoreApplication::translate(context, "%1 channels", "5 or more").arg(image.Channels);
  QStringList parts{size};
  const QString sample = SampleWords(image);
  if (!sample.isEmpty()) parts << sample;
  parts << channels;
  const QString mosaic = MosaicWords(image);
  if (!mosaic.isEmpty()) parts << mosaic;
  return name + QStringLiteral(": ") + parts.join(QStringLiteral(", "));
}

}  // namespace

bool IsSupportedFrameName(const QString& name) {
  return FindFormat(name.toStdString()) != nullptr;
}

TGlance GlanceAt(const QString& name, const QString& path, bool wantView,
                 const std::function<bool()>& stale, int longest) {
  TGlance glance;
  if (!IsSupportedFrameName(name)) {
    // The loader would say so in a message box; a glance stays quiet.
    glance.info = name + QCoreApplication::translate("framestack::gui::TFrameGlance",
                                                     ": not a supported frame");
    return glance;
  }
  try {
    TImgRec image;
    PixelBuffer buffer;
    const std::string file = LocalPath(path);
    if (!DescribeImage(file, image, false)) {
      glance.info =
          name + QCoreApplication::translate("framestack::gui::TFrameGlance", ": cannot be read");
      return glance;
    }
    glance.info = DescribeRecord(name, image);
    glance.mosaic = !image.BayerPattern.empty();
    // Two bytes a sample, because the load below asks for 16 bits whatever the file holds. The
    // first factor is widened so the product is not formed in int: 20000 x 15000 with 1 channel
    // gives 600,000,000 bytes, over the cap of 536,870,912.
    const std::int64_t bytes =
        std::int64_t(image.Width) * image.Height * std::max(image.Channels, 1) * 2;
    if (bytes > kPreviewByteCap) {
      glance.info +=
          QCoreApplication::translate("framestack::gui::TFrameGlance", " (too large to preview)");
      return glance;
    }
    // The line is complete by now. stale() is asked here, right before the costly read, and not
    // again once the read has begun.
    if (!wantView || stale()) return glance;
    LoadAndTransformImage(file, image, buffer, 16, true, false);
    // StretchedPreview gets a bare pointer and cannot check its length, so a short buffer leaves
    // the view null.
    if (image.Loaded && buffer.Size() >= std::size_t(bytes)) {
      glance.view =
          StretchedPreview(buffer.Words(), image.Width, image.Height, image.Channels, longest);
    }
  } catch (const std::exception&) {
    // Replaces the whole line, even a description already set above.
    glance.info =
        name + QCoreApplication::translate("framestack::gui::TFrameGlance", ": cannot be read");
  }
  return glance;
}

}  // namespace framestack::gui
