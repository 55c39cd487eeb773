#include "core/combine/read/StripReader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/prepare/PreparedFrames.h"
#include "core/base/Messages.h"
#include "core/base/TempFiles.h"
#include "core/base/FileIO.h"
#include "core/io/IOGraphics.h"
#include "core/io/fits/NullMask.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {
namespace {

int StoredSampleBytes(const std::string& fileDataType) {
  return fileDataType == "BYTE" ? 1 : 2;
}

std::string SystemError(int error) {
  return SystemErrorText(error);
}

void WriteCacheFile(const std::string& path, const std::uint8_t* data, std::size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw IoError(Text(Msg::CacheCannotCreate, path, SystemError(errno)));
  std::size_t done = 0;
  while (done < bytes) {
    ssize_t put = ::write(fd, data + done, bytes - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throw IoError(Text(Msg::CacheCannotWrite, path, SystemError(error)));
    }
    done += std::size_t(put);
  }
  if (::close(fd) != 0)
    throw IoError(Text(Msg::CacheCannotWrite, path, SystemError(errno)));
}

std::uint64_t FreeSpaceOf(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
}

// Descriptors open now, counted from /proc; 0 when it cannot be read.
std::size_t OpenDescriptors() {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++count;
  return ec ? 0 : count;
}

struct FrameSource {
  std::string Name;    // the frame as the list holds it
  std::string Path;    // the file the samples are read from
  TImgRec Conversion;  // how its stored samples become 16-bit samples
  StoredLayout Layout;
  bool Cached = false;
  std::unique_ptr<InputFile> File;  // kept open for the first frames of the pool only
};

struct ThreadBuffers {
  std::vector<std::uint8_t> Raw;
  std::vector<std::uint16_t> Converted;
};

}  // namespace

std::size_t DescriptorRoom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const std::size_t soft = std::size_t(limit.rlim_cur);
  return soft - std::min(soft, OpenDescriptors());
}

struct StripReader::Impl {
  std::vector<std::string> Frames;
  std::vector<TImgRec> Described;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  WorkerPool* Pool = nullptr;
  std::vector<FrameSource> Sources;
  std::unique_ptr<RunTempFolder> Temp;
  std::vector<ThreadBuffers> Buffers;
  std::size_t OpenFiles = 0;

  std::function<std::uint64_t(const std::filesystem::path&)> FreeSpace;
  const AlignedFrameCache* Aligned = nullptr;
  std::vector<const AlignedFrameCache::Frame*> Footprints;  // per source, when aligned
  // The null pixels of a frame that has some: one bit a pixel, and per row the columns
  // [First, End) that hold them, so a band without any is told at once.
  struct NullSet {
    std::vector<std::uint8_t> Bits;
    std::vector<std::int32_t> First, End;
    bool Has(std::size_t pixel) const { return (Bits[pixel / 8] >> (pixel % 8)) & 1; }
  };
  std::vector<std::unique_ptr<NullSet>> Nulls;  // per source; null when it has none

  void TakeAlignedFrames();
  void TakeNullMasks();
  void OpenFramePool();
  void DecodeIntoCache(std::size_t j, PixelBuffer& buffer, bool showMessages);
  void ReadFrame(FrameSource& source, const PixelBatch& batch, std::uint16_t* slab, int channels,
                 ThreadBuffers& buffers);
};

StripReader::StripReader(const std::vector<std::string>& frames,
                         const std::vector<TImgRec>& described, std::int32_t width,
                         std::int32_t height, WorkerPool& pool, const AlignedFrameCache* aligned)
    : impl_(std::make_unique<Impl>()) {
  impl_->Aligned = aligned;
  impl_->Frames = frames;
  impl_->Described = described;
  impl_->Width = width;
  impl_->Height = height;
  impl_->Pool = &pool;
}

StripReader::~StripReader() = default;

struct AlignedFrameCache::TempFolder {
  RunTempFolder Temp;
};

AlignedFrameCache::AlignedFrameCache(
    std::size_t frames, std::int32_t width, std::int32_t height,
    const std::function<std::uint64_t(const std::filesystem::path&)>& freeSpace)
    : folder_(std::make_unique<TempFolder>()), width_(width), height_(height), frames_(frames) {
  const std::filesystem::path& path = folder_->Temp.Path();
  const std::uint64_t free = freeSpace ? freeSpace(path) : FreeSpaceOf(path);
  const std::uint64_t needed =
      std::uint64_t(width) * std::uint64_t(height) * 6 * std::uint64_t(frames);
  if (needed > free) {
    auto megabytes = [](std::uint64_t bytes) {
      return std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024));
    };
    throw IoError(Text(Msg::CacheAlignedNoSpace, path, megabytes(needed), megabytes(free)));
  }
}

AlignedFrameCache::~AlignedFrameCache() = default;

const std::filesystem::path& AlignedFrameCache::Folder() const {
  return folder_->Temp.Path();
}

void AlignedFrameCache::Store(std::size_t index, std::span<const Rgb16> pixels,
                              std::span<const std::uint8_t> footprint) {
  const std::size_t w = std::size_t(width_);
  const std::size_t h = std::size_t(height_);
  if (index >= frames_.size() || pixels.size() != w * h || footprint.size() != w * h)
    throw std::invalid_argument("AlignedFrameCache::Store: wrong frame or size");
  Frame stored;
  stored.First.resize(h);
  stored.End.resize(h);
  stored.Whole = true;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = footprint.data() + y * w;
    std::size_t first = 0;
    while (first < w && !row[first]) ++first;
    std::size_t end = w;
    while (end > first && !row[end - 1]) --end;
    // A row holds one covered range; should a gap ever appear, its pixels count as covered
    // by the samples there (0), which a test of the resampler rules out.
    stored.First[y] = std::int32_t(first);
    stored.End[y] = std::int32_t(end);
    if (first != 0 || end != w) stored.Whole = false;
  }
  const std::string path =
      (folder_->Temp.Path() / ("aligned-" + std::to_string(index) + ".raw")).string();
  WriteCacheFile(path, reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size_bytes());
  stored.Path = path;
  frames_[index] = std::move(stored);
}

void StripReader::Impl::TakeAlignedFrames() {
  Sources.clear();
  Footprints.clear();
  const std::vector<AlignedFrameCache::Frame>& stored = Aligned->Frames();
  for (const AlignedFrameCache::Frame& frame : stored) {
    if (frame.Path.empty()) continue;
    FrameSource source;
    source.Name = Sources.size() < Frames.size() ? Frames[Sources.size()] : frame.Path;
    source.Path = frame.Path;
    source.Cached = true;
    source.Layout = {Width, Height, 3, 2, false, false, 0};
    source.Conversion.FileDataType = "WORD";
    Sources.push_back(std::move(source));
    Footprints.push_back(&frame);
  }
}

void StripReader::Impl::TakeNullMasks() {
  Nulls.clear();
  std::vector<std::uint8_t> mask;
  for (std::size_t j = 0; j < Described.size() && j < Sources.size(); ++j) {
    const TImgRec& described = Described[j];
    if (!MayHoldNullPixels(described) || described.Width != Width || described.Height != Height)
      continue;
    if (ReadNullMask(described, mask) == 0) continue;
    auto set = std::make_unique<NullSet>();
    const std::size_t W = std::size_t(Width);
    set->Bits.assign((mask.size() + 7) / 8, 0);
    set->First.assign(std::size_t(Height), Width);
    set->End.assign(std::size_t(Height), 0);
    for (std::size_t y = 0; y < std::size_t(Height); ++y)
      for (std::size_t x = 0; x < W; ++x) {
        const std::size_t p = y * W + x;
        if (!mask[p]) continue;
        set->Bits[p / 8] = std::uint8_t(set->Bits[p / 8] | (1u << (p % 8)));
        set->First[y] = std::min(set->First[y], std::int32_t(x));
        set->End[y] = std::int32_t(x) + 1;
      }
    if (Nulls.size() <= j) Nulls.resize(j + 1);
    Nulls[j] = std::move(set);
  }
}

bool StripReader::MissesSamples(const PixelBatch& batch) const {
  for (const auto& set : impl_->Nulls) {
    if (!set) continue;
    for (std::int32_t r = batch.FirstRow; r < batch.FirstRow + batch.Rows; ++r)
      if (set->First[std::size_t(r)] < batch.FirstColumn + batch.Columns &&
          set->End[std::size_t(r)] > batch.FirstColumn)
        return true;
  }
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
  for (std::size_t f = 0; f < impl_->Nulls.size() && f < impl_->Sources.size(); ++f) {
    const Impl::NullSet* set = impl_->Nulls[f].get();
    if (!set) continue;
    std::uint8_t* mask = masks + f * pixels;
    for (std::int32_t r = 0; r < batch.Rows; ++r) {
      const std::size_t y = std::size_t(batch.FirstRow + r);
      for (std::int32_t c = 0; c < batch.Columns; ++c)
        if (set->Has(y * std::size_t(impl_->Width) + std::size_t(batch.FirstColumn + c)))
          mask[std::size_t(r) * std::size_t(batch.Columns) + std::size_t(c)] = 0;
    }
  }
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

void StripReader::Impl::DecodeIntoCache(std::size_t j, PixelBuffer& buffer, bool showMessages) {
  const std::string& name = Frames[j];
  TImgRec image;
  LoadPreparedFrame(name, image, buffer, 16, true, showMessages);
  if (!image.Loaded) {
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) throw IoError(Text(Msg::FrameNotFound, name));
    throw IoError(Text(Msg::FrameCannotLoad, name));
  }
  if (image.Width != Width || image.Height != Height)
    throw IoError(
        Text(Msg::FrameOtherSize, name, image.Width, image.Height, Width, Height));
  if (image.Channels != 1 && image.Channels != 3)
    throw IoError(Text(Msg::FrameUnsupportedChannels, name, image.Channels));
  FrameSource& source = Sources[j];
  source.Cached = true;
  source.Layout = {Width, Height, image.Channels, 2, false, false, 0};
  std::size_t bytes = std::size_t(source.Layout.DataBytes());
  if (buffer.Size() < bytes) throw IoError(Text(Msg::FrameShortOfPixels, name));
  source.Path = (Temp->Path() / ("frame-" + std::to_string(j) + ".raw")).string();
  WriteCacheFile(source.Path, buffer.Bytes(), bytes);
  source.Conversion = TImgRec{};
  source.Conversion.FileDataType = "WORD";
}

void StripReader::SetFreeSpaceFunction(
    std::function<std::uint64_t(const std::filesystem::path&)> freeSpace) {
  impl_->FreeSpace = std::move(freeSpace);
}

bool StripReader::Prepare(const std::function<bool()>& cancelRequested) {
  Impl& d = *impl_;
  if (d.Aligned) {
    d.TakeAlignedFrames();
    d.OpenFramePool();
    return true;
  }
  const std::size_t frames = d.Frames.size();
  d.Sources.clear();
  d.Sources.resize(frames);
  // The first failing frame in list order is the one reported, as if they were taken one
  // after another; the decodes run in parallel.
  std::vector<std::exception_ptr> failures(frames);
  std::size_t firstFailure = frames;
  std::vector<std::size_t> toDecode;
  for (std::size_t j = 0; j < frames; ++j) {
    FrameSource& source = d.Sources[j];
    const TImgRec& described = d.Described[j];
    source.Name = d.Frames[j];
    if (!ReadsInPlace(described)) {
      toDecode.push_back(j);
      continue;
    }
    source.Path = described.FileName;
    source.Conversion = described;
    source.Conversion.Bitmap.reset();
    source.Layout = {d.Width,
                     d.Height,
                     described.Channels,
                     StoredSampleBytes(described.FileDataType),
                     described.ColourPlanes && described.Channels == 3,
                     described.FlipRows,
                     described.DataOffset};
    try {
      // A file cut short since it was described fails here, before any strip.
      InputFile file(source.Path);
      if (file.Size() - source.Layout.DataOffset < source.Layout.DataBytes())
        throw IoError(Text(Msg::LoadShorterThanData, BareName(source.Path)));
    } catch (...) {
      failures[j] = std::current_exception();
      firstFailure = j;
      break;
    }
  }
  std::erase_if(toDecode, [&](std::size_t j) { return j > firstFailure; });

  if (!toDecode.empty()) {
    if (!d.Temp) d.Temp = std::make_unique<RunTempFolder>();
    // What the decodes will write must fit in the temporary folder, checked before the first.
    const std::uint64_t free =
        d.FreeSpace ? d.FreeSpace(d.Temp->Path()) : FreeSpaceOf(d.Temp->Path());
    std::uint64_t needed = 0;
    for (std::size_t j : toDecode) {
      const TImgRec& described = d.Described[j];
      needed += std::uint64_t(d.Width) * std::uint64_t(d.Height) *
                std::uint64_t(described.Channels == 1 ? 1 : 3) * 2;
      if (needed > free) {
        auto megabytes = [](std::uint64_t bytes) {
          return std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024));
        };
        throw IoError(Text(Msg::CacheDecodedNoSpace, d.Frames[j], d.Temp->Path(),
                           megabytes(needed), megabytes(free)));
      }
    }

    // Each decoder holds a whole frame while it works: as many at once as a fixed budget
    // takes, so that memory does not grow with the series (at least one, the calling thread).
    std::uint64_t largest = 1;
    for (std::size_t j : toDecode)
      largest = std::max(largest, std::uint64_t(d.Width) * std::uint64_t(d.Height) *
                                      std::uint64_t(d.Described[j].Channels == 1 ? 1 : 3) * 2);
    const int decoders = int(std::clamp<std::uint64_t>(DecodeMemoryBudget / largest, 1, 1024));

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    bool cancelled = false;
    std::mutex failureMutex;
    d.Pool->ForEachThread([&](int thread) {
      if (thread >= decoders) return;
      PixelBuffer decoded;
      for (;;) {
        if (stop.load()) return;
        const std::size_t k = next.fetch_add(1);
        if (k >= toDecode.size()) return;
        const std::size_t j = toDecode[k];
        try {
          // Quietly here: a frame that fails is decoded again below, alone, with its messages.
          d.DecodeIntoCache(j, decoded, false);
        } catch (...) {
          std::lock_guard<std::mutex> lock(failureMutex);
          failures[j] = std::current_exception();
          stop.store(true);
        }
        decoded.Release();
        if (thread == 0 && cancelRequested && cancelRequested()) {
          cancelled = true;
          stop.store(true);
        }
      }
    });
    if (cancelled) return false;
    for (std::size_t j : toDecode) {
      if (!failures[j]) continue;
      if (j < firstFailure) {
        firstFailure = j;
        PixelBuffer decoded;
        d.DecodeIntoCache(j, decoded, true);  // throws as the quiet decode did
      }
      break;
    }
  }
  if (firstFailure < frames && failures[firstFailure])
    std::rethrow_exception(failures[firstFailure]);
  // After the decodes, so the FITS library is used by this thread alone.
  d.TakeNullMasks();
  d.OpenFramePool();
  return true;
}

void StripReader::Impl::OpenFramePool() {
  Impl& d = *this;
  const std::size_t frames = d.Sources.size();
  // A pool of open frames, within what the threads leave: every thread may open files of
  // its own beside it, and the pool takes at most a quarter of the rest.
  const std::size_t room = DescriptorRoom();
  const std::size_t others =
      std::size_t(d.Pool->Threads()) * DescriptorsPerThread + ReservedDescriptors;
  const std::size_t pool = std::min<std::size_t>(256, room > others ? (room - others) / 4 : 0);
  for (std::size_t j = 0; j < frames && j < pool; ++j) {
    d.Sources[j].File = std::make_unique<InputFile>(d.Sources[j].Path);
    ++d.OpenFiles;
  }
  d.Buffers.resize(std::size_t(d.Pool->Threads()));
}

void StripReader::Impl::ReadFrame(FrameSource& source, const PixelBatch& batch, std::uint16_t* slab,
                                  int channels, ThreadBuffers& buffers) {
  std::unique_ptr<InputFile> transient;
  const InputFile* file = source.File.get();
  if (!file) {
    transient = std::make_unique<InputFile>(source.Path);
    file = transient.get();
  }
  const StoredLayout& layout = source.Layout;
  if (buffers.Raw.empty()) {
    buffers.Raw.resize(std::size_t(MaxBlockReadBytes));
    buffers.Converted.resize(std::size_t(MaxBlockReadBytes));
  }
  const std::int64_t pixelSamples = layout.ColourPlanes ? 1 : layout.Channels;
  for (const BlockRead& read : PlanBlockReads(layout, batch, MaxBlockReadBytes)) {
    file->ReadAt(read.Offset, buffers.Raw.data(), std::size_t(read.Bytes));
    const std::size_t rowSamples = std::size_t(read.Columns * pixelSamples);
    const std::size_t rowBytes = rowSamples * std::size_t(layout.SampleBytes);
    for (std::int32_t k = 0; k < read.Rows; ++k) {
      const std::int32_t imageRow = read.ImageRow + k * read.RowStep;
      const std::int64_t first = std::int64_t(imageRow - batch.FirstRow) * batch.Columns +
                                 (read.FirstColumn - batch.FirstColumn);
      std::uint16_t* out = slab + first * channels;
      const std::uint8_t* stored = buffers.Raw.data() + std::size_t(k) * rowBytes;
      if (read.Plane < 0 && layout.Channels == channels) {
        ConvertStoredSamples(source.Conversion, stored, rowSamples, out);
        continue;
      }
      std::uint16_t* converted = buffers.Converted.data();
      ConvertStoredSamples(source.Conversion, stored, rowSamples, converted);
      if (read.Plane < 0) {
        // Grey: the one sample is R, G and B.
        for (std::size_t x = 0; x < rowSamples; ++x)
          out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = converted[x];
      } else {
        for (std::size_t x = 0; x < rowSamples; ++x)
          out[3 * x + std::size_t(read.Plane)] = converted[x];
      }
    }
  }
}

void StripReader::ReadBatch(const PixelBatch& batch, std::uint16_t* slabs) {
  Impl& d = *impl_;
  const std::int64_t frames = std::int64_t(d.Sources.size());
  const std::size_t slabSamples = std::size_t(batch.Pixels()) * 3;
  // The first failing frame in list order is the one reported, whatever the threads did.
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(frames));
  const std::int64_t samples = batch.Pixels() * 3 * frames;
  const int threads = int(std::clamp<std::int64_t>(samples / 4096, 1, frames));
  d.Pool->ParallelFor(frames, 1, threads, [&](std::int64_t begin, std::int64_t end, int thread) {
    for (std::int64_t f = begin; f < end; ++f) {
      try {
        d.ReadFrame(d.Sources[std::size_t(f)], batch, slabs + std::size_t(f) * slabSamples, 3,
                    d.Buffers[std::size_t(thread)]);
      } catch (...) {
        failures[std::size_t(f)] = std::current_exception();
      }
    }
  });
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

void StripReader::ReadBand(const PixelBatch& batch, std::uint16_t* slabs, int channels,
                           int thread) {
  Impl& d = *impl_;
  const std::size_t slabSamples = std::size_t(batch.Pixels()) * std::size_t(channels);
  for (std::size_t f = 0; f < d.Sources.size(); ++f)
    d.ReadFrame(d.Sources[f], batch, slabs + f * slabSamples, channels,
                d.Buffers.at(std::size_t(thread)));
}

int StripReader::SlabChannels() const {
  for (const FrameSource& s : impl_->Sources)
    if (s.Layout.Channels != 1) return 3;
  return impl_->Sources.empty() ? 3 : 1;
}

}  // namespace framestack
