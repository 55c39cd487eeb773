/*
 * Turns a list of frames into a list of sources and copies batches of their pixels into the
 * caller's slabs. Prepare has to succeed before anything is read: it fills Sources, from the
 * aligned cache or by checking and decoding the named frames, then opens files and sizes the
 * per-thread buffers. ReadBand walks the sources in order and sends each either to a plain block
 * read or through resampling. The footprint queries use the same source order, so slab f and mask
 * f belong to the same frame.
 */
#include "core/combine/read/StripReader.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/base/FileIO.h"
#include "core/base/Messages.h"
#include "core/base/Paths.h"
#include "core/combine/read/FrameBlockReads.h"
#include "core/combine/read/FrameDecodeCache.h"
#include "core/combine/read/NullPixels.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {

// Frames and Described run in parallel, one entry per named frame. Sources is what the reads go
// by; Footprints matches it index for index in an aligned run and is empty otherwise, which is why
// its size is tested before it is indexed.
struct StripReader::Impl {
  std::vector<std::string> Frames;
  std::vector<TImgRec> Described;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  WorkerPool* Pool = nullptr;
  std::vector<FrameSource> Sources;
  std::unique_ptr<FrameDecodeCache> Decoded;
  PrepareOptions Prepare;
  std::vector<BlockReadBuffers> Buffers;
  // A thread's rows of a frame resampled as read, and the band resampled from them.
  struct WindowBuffers {
    // These grow to the largest batch met and are then reused, so they can be longer than the
    // current batch needs.
    std::vector<std::uint16_t> Rows, Resampled;
    std::vector<std::uint8_t> Footprint;
  };
  std::vector<WindowBuffers> Windows;
  std::size_t OpenFiles = 0;

  FreeSpaceFunction FreeSpace;
  const AlignedFrameCache* Aligned = nullptr;
  std::vector<const AlignedFrameCache::Frame*> Footprints;  // per source, when aligned
  NullPixels Nulls;

  void TakeAlignedFrames();
  // Frame f's band resampled from the frame rows under it (a frame kept unresampled).
  void ReadResampledBand(std::size_t f, const PixelBatch& batch, std::uint16_t* slab,
                         int channels, int thread);
  void OpenFramePool();
};

// Nothing is opened or checked until Prepare. The pool is kept by address and so has to outlive
// the reader.
StripReader::StripReader(const std::vector<std::string>& frames,
                         const std::vector<TImgRec>& described, std::int32_t width,
                         std::int32_t height, WorkerPool& pool, const AlignedFrameCache* aligned,
                         const PrepareOptions& prepare)
    : impl_(std::make_unique<Impl>()) {
  impl_->Aligned = aligned;
  impl_->Prepare = prepare;
  impl_->Frames = frames;
  impl_->Described = described;
  impl_->Width = width;
  impl_->Height = height;
  impl_->Pool = &pool;
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
StripReader::~StripReader() = default;

void StripReader::Impl::TakeAlignedFrames() {
  Sources.clear();
  Footprints.clear();
  for (const AlignedFrameCache::Frame& frame : Aligned->Frames()) {
    // Entries without a path take no source number: if cache entry 1 has none, entry 2 becomes
    // source 1. Frames and Described have to be numbered the same way.
    if (frame.Path.empty()) continue;
    if (frame.Unresampled) {
      // Read in place from its own file, at its own size; frames and described name it.
      const std::size_t k = Sources.size();
      if (k >= Frames.size() || k >= Described.size())
        throw std::logic_error("StripReader: the aligned frames are not the frames named");
      const TImgRec& d = Described[k];
      Sources.push_back(InPlaceSource(Frames[k], d, d.Width, d.Height));
      Footprints.push_back(&frame);
      continue;
    }
    FrameSource source;
    // The cache file's own path stands in when fewer names were given than frames stored.
    source.Name = Sources.size() < Frames.size() ? Frames[Sources.size()] : frame.Path;
    source.Path = frame.Path;
    source.Cached = true;
    // A cached frame is read as interleaved 16-bit samples of the run's size, top row first,
    // starting at byte 0.
    source.Layout = {Width, Height, frame.Channels, 2, false, false, 0};
    source.Conversion.FileDataType = SampleKindText(SampleKind::Word);
    Sources.push_back(std::move(source));
    Footprints.push_back(&frame);
  }
}

bool StripReader::MissesSamples(const PixelBatch& batch) const {
  if (impl_->Nulls.Touches(batch)) return true;
  // First and End bound a row's covered columns, End exclusive. A row with First 5 misses samples
  // for a batch starting at column 0, but not for one starting at column 5 and ending by End.
  for (const AlignedFrameCache::Frame* frame : impl_->Footprints) {
    if (frame->Whole) continue;
    for (std::int32_t r = batch.FirstRow; r < batch.FirstRow + batch.Rows; ++r)
      if (frame->First[std::size_t(r)] > batch.FirstColumn ||
          frame->End[std::size_t(r)] < batch.FirstColumn + batch.Columns)
        return true;
  }
  return false;
}

void StripReader::ReadFootprints(const PixelBatch& batch, std::uint8_t* masks) const {
  const std::size_t pixels = std::size_t(batch.Pixels());
  for (std::size_t f = 0; f < impl_->Sources.size(); ++f) {
    std::uint8_t* mask = masks + f * pixels;
    // Without aligned frames there is no footprint to consult, so the frame counts as covering
    // everything until the null pixels are cleared.
    if (f >= impl_->Footprints.size() || impl_->Footprints[f]->Whole) {
      std::fill(mask, mask + pixels, std::uint8_t(1));
      continue;
    }
    const AlignedFrameCache::Frame& frame = *impl_->Footprints[f];
    for (std::int32_t r = 0; r < batch.Rows; ++r) {
      const std::size_t y = std::size_t(batch.FirstRow + r);
      for (std::int32_t c = 0; c < batch.Columns; ++c) {
        const std::int32_t x = batch.FirstColumn + c;
        *mask++ = std::uint8_t(x >= frame.First[y] && x < frame.End[y]);
      }
    }
  }
  // Has to come last: the loop above writes every mask entry and would set cleared null pixels
  // back to 1.
  impl_->Nulls.Clear(batch, masks);
}

std::size_t StripReader::FrameCount() const {
  return impl_->Sources.size();
}
std::size_t StripReader::OpenFileCount() const {
  return impl_->OpenFiles;
}
std::size_t StripReader::CachedFrameCount() const {
  return std::size_t(std::count_if(impl_->Sources.begin(), impl_->Sources.end(),
                                   [](const FrameSource& s) { return s.Cached; }));
}

// Takes effect only if set before Prepare, which passes it to the decoder.
void StripReader::SetFreeSpaceFunction(FreeSpaceFunction freeSpace) {
  impl_->FreeSpace = std::move(freeSpace);
}

bool StripReader::Prepare(const std::function<bool()>& cancelRequested) {
  Impl& d = *impl_;
  // Aligned frames need no decoding, so cancelRequested is not asked on this path.
  if (d.Aligned) {
    d.TakeAlignedFrames();
    d.OpenFramePool();
    return true;
  }
  const std::size_t frames = d.Frames.size();
  d.Sources.clear();
  // Sized up front so that each frame keeps its list index, whether it is read in place or
  // decoded.
  d.Sources.resize(frames);
  // The first failing frame in list order is the one reported, as if they were taken one
  // after another; the decodes run in parallel.
  std::vector<std::exception_ptr> failures(frames);
  std::vector<std::size_t> toDecode;
  for (std::size_t j = 0; j < frames; ++j) {
    const TImgRec& described = d.Described[j];
    if (!ReadsInPlace(described)) {
      d.Sources[j].Name = d.Frames[j];
      toDecode.push_back(j);
      continue;
    }
    FrameSource& source = d.Sources[j];
    source = InPlaceSource(d.Frames[j], described, d.Width, d.Height);
    try {
      // A file cut short since it was described fails here, before any strip.
      InputFile file(source.Path);
      // Only a shortage of sample bytes is an error; extra bytes after them are accepted.
      if (file.Size() - source.Layout.DataOffset < source.Layout.DataBytes())
        throw IoError(Text(Msg::LoadShorterThanData, BareName(source.Path)));
    } catch (...) {
      // Kept rather than thrown at once, because a frame earlier in the list may still fail in
      // decoding and must then be the one reported.
      failures[j] = std::current_exception();
      // The frames after it are not decoded.
      std::erase_if(toDecode, [&](std::size_t k) { return k > j; });
      break;
    }
  }
  if (!toDecode.empty()) {
    if (!d.Decoded)
      d.Decoded = std::make_unique<FrameDecodeCache>(d.Frames, d.Described, d.Width, d.Height,
                                                     d.Prepare);
    // Returning here skips the recorded failures, so a cancelled run ends with false and not with
    // an exception.
    if (!d.Decoded->Decode(toDecode, d.Sources, *d.Pool, d.FreeSpace, cancelRequested, failures))
      return false;
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  // After the decodes, so the FITS library is used by this thread alone.
  d.Nulls.Take(d.Described, d.Sources.size(), d.Width, d.Height);
  d.OpenFramePool();
  return true;
}

void StripReader::Impl::OpenFramePool() {
  // A pool of open frames, within what the threads leave: every thread may open files of
  // its own beside it.
  const std::size_t pool = OpenFramePoolSize(Pool->Threads());
  // Handles go to the first frames of the list. With a pool of 64 and 100 frames, sources 0 to 63
  // get one and the rest keep File as it was.
  for (std::size_t j = 0; j < Sources.size() && j < pool; ++j) {
    Sources[j].File = std::make_unique<InputFile>(Sources[j].Path);
    ++OpenFiles;
  }
  // One entry per pool thread. The reads index these with at(), so a thread number out of range,
  // or a read before Prepare, throws instead of touching another thread's buffer.
  Buffers.resize(std::size_t(Pool->Threads()));
  Windows.resize(std::size_t(Pool->Threads()));
}

void StripReader::ReadBand(const PixelBatch& batch, std::uint16_t* slabs, int channels,
                           int thread) {
  Impl& d = *impl_;
  // A batch of 30 x 100 pixels at 3 channels takes 9000 samples a frame, so frame 2 starts at
  // sample 18000.
  const std::size_t slabSamples = std::size_t(batch.Pixels()) * std::size_t(channels);
  for (std::size_t f = 0; f < d.Sources.size(); ++f) {
    if (f < d.Footprints.size() && d.Footprints[f]->Unresampled)
      d.ReadResampledBand(f, batch, slabs + f * slabSamples, channels, thread);
    else
      ReadFrameBand(d.Sources[f], batch, slabs + f * slabSamples, channels,
                    d.Buffers.at(std::size_t(thread)));
  }
}

// Works in two steps: reads the frame rows the batch draws on into this thread's window, then
// resamples that window to the batch's rectangle.
void StripReader::Impl::ReadResampledBand(std::size_t f, const PixelBatch& batch,
                                          std::uint16_t* slab, int channels, int thread) {
  const FrameSource& source = Sources[f];
  const AlignedFrameCache::Frame& frame = *Footprints[f];
  WindowBuffers& window = Windows.at(std::size_t(thread));
  const int frameChannels = source.Layout.Channels;
  const FrameRows rows =
      ResampleWindowRows(frame.Matrix, batch.FirstColumn, batch.FirstRow, batch.Columns,
                         batch.Rows, frame.FrameWidth, frame.FrameHeight);
  const std::size_t pixels = std::size_t(batch.Pixels());
  const std::size_t samples = pixels * std::size_t(frameChannels);
  // When no frame row lies under the batch nothing is read, but the resampling below still runs.
  if (rows.First < rows.End) {
    // Full rows are read whatever the batch's columns, as the resampling is told that the window's
    // rows are FrameWidth long.
    const PixelBatch under{rows.First, rows.End - rows.First, 0, frame.FrameWidth};
    const std::size_t needed = std::size_t(under.Pixels()) * std::size_t(frameChannels);
    if (window.Rows.size() < needed) window.Rows.resize(needed);
    ReadFrameBand(source, under, window.Rows.data(), frameChannels, Buffers.at(std::size_t(thread)));
  }
  // Straight into the slab when it takes the frame's channels.
  std::uint16_t* to = slab;
  if (frameChannels != channels) {
    if (window.Resampled.size() < samples) window.Resampled.resize(samples);
    to = window.Resampled.data();
  }
  // Scratch space for the call's second output; ReadFootprints answers from the frame's First and
  // End instead.
  if (window.Footprint.size() < pixels) window.Footprint.resize(pixels);
  ResampleSamplesWindow(window.Rows.data(), rows.First, rows.End - rows.First, frame.FrameWidth,
                        frame.FrameHeight, frameChannels, frame.Matrix, frame.Interp, Width,
                        Height, batch.FirstColumn, batch.FirstRow, batch.Columns, batch.Rows,
                        {to, samples}, {window.Footprint.data(), pixels});
  // Relies on a frame of 1 channel and a slab of 3, the one mismatch ReadBand's contract permits.
  // Pixel 2 fills slab entries 6, 7 and 8.
  if (to != slab)
    // A grey frame in a colour series: its sample is R, G and B.
    for (std::size_t k = 0; k < pixels; ++k) slab[3 * k] = slab[3 * k + 1] = slab[3 * k + 2] = to[k];
}

// Meaningful only after Prepare: without sources the answer is 3. A single colour frame makes the
// whole series 3.
int StripReader::SlabChannels() const {
  for (const FrameSource& s : impl_->Sources)
    if (s.Layout.Channels != 1) return 3;
  return impl_->Sources.empty() ? 3 : 1;
}

}  // namespace framestack
