/*
 * Screens a run's input frames in two passes. The first describes each frame and compares sizes,
 * filling one record per frame; the second takes those records and tests the pixel data against
 * them, so it must follow a successful first pass over the same list. Both stop at the first bad
 * frame and turn an IoError into a shown message and a failure result.
 */
#include "core/run/FrameChecks.h"

#include "core/prepare/PreparedFrames.h"
#include "core/base/Messages.h"
#include "core/io/frame/SampleConversion.h"
#include "core/io/Formats.h"
#include "core/io/IOGraphics.h"

namespace framestack {

// sizeIndex must be a valid index into frames, so frames may not be empty: it is visited first
// without a range check.
bool CheckSeries(const std::vector<std::string>& frames, std::size_t sizeIndex,
                 std::vector<TImgRec>& described, bool sameSize, const PrepareOptions& prepare) {
  described.assign(frames.size(), TImgRec{});
  try {
    // The size-giving frame first, so that a mismatch names the right size.
    std::vector<std::size_t> order{sizeIndex};
    // With four frames and sizeIndex 2 the visiting order is 2, 0, 1, 3; the records still land at
    // each frame's own index.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (i != sizeIndex) order.push_back(i);
    }
    std::int32_t W = 0, H = 0;
    for (std::size_t i : order) {
      const std::string& frame = frames[i];
      TImgRec& rec = described[i];
      std::error_code ec;
      if (!std::filesystem::is_regular_file(frame, ec)) {
        ShowMessage(Text(Msg::FrameNotFound, frame));
        return false;
      }
      bool loaded = DescribePreparedFrame(frame, rec, true, prepare);
      rec.Bitmap.reset();  // the pixels are read later, frame by frame
      if (!loaded) {
        // A name such as frame.fi passes the extension list but has no reader and no message.
        if (!FindFormat(frame) && InsideSupportedList(UpperExtension(frame)))
          ShowMessage(UnsupportedExtensionMessage(frame));
        return false;
      }
      if (i == sizeIndex) {
        W = rec.Width;
        H = rec.Height;
      } else if (sameSize && (rec.Width != W || rec.Height != H)) {
        ShowMessage(Text(Msg::FrameOtherSize, frame, rec.Width, rec.Height, W, H));
        return false;
      }
    }
  } catch (const IoError& e) {
    ShowMessage(e.what());
    return false;
  }
  return true;
}

PixelCheck CheckPixelData(const std::vector<std::string>& frames,
                          const std::vector<TImgRec>& described,
                          const std::function<bool()>& cancelRequested,
                          const KeepDecodedFrame& keep) {
  PixelBuffer buffer;
  TImgRec image;
  for (std::size_t i = 0; i < frames.size() && i < described.size(); ++i) {
    const std::string& frame = frames[i];
    const TImgRec& rec = described[i];
    try {
      if (ReadsInPlace(rec)) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(rec.FileName, ec);
        // The sign of DataSize is tested before the cast, since a negative value would wrap to a
        // huge unsigned one. With offset 2880 and 8000 data bytes, a file of 10879 bytes fails and
        // 10880 passes.
        if (ec || rec.DataSize < 0 ||
            std::uintmax_t(rec.DataOffset) + std::uintmax_t(rec.DataSize) > size) {
          ShowMessage(Text(Msg::LoadShorterThanData, BareName(rec.FileName)));
          return PixelCheck::Failed;
        }
      } else {
        LoadPreparedFrame(frame, image, buffer, 16, true, true);
        const bool fits = image.Loaded && image.Width == rec.Width && image.Height == rec.Height &&
                          (image.Channels == 1 || image.Channels == 3);
        // keep must run before Release, as it may move the pixels out of the buffer.
        if (fits && keep) keep(i, image, buffer);
        buffer.Release();
        if (!fits) {
          ShowMessage(Text(Msg::FrameCannotLoad, frame));
          return PixelCheck::Failed;
        }
      }
    } catch (const IoError& e) {
      ShowMessage(e.what());
      return PixelCheck::Failed;
    }
    // A cancel seen after the last frame still gives Cancelled, though every frame was accepted.
    if (cancelRequested && cancelRequested()) return PixelCheck::Cancelled;
  }
  return PixelCheck::Passed;
}

}  // namespace framestack
