#include "core/write/FITSWriter.h"

#include <fcntl.h>
#include <fitsio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include "core/base/Messages.h"
#include "core/write/HeaderCopy.h"

namespace framestack {

namespace {

// The text of a FITS status and the library's last detailed message, for a person to read.
std::string StatusText(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  std::string reason = text;
  char detail[FLEN_ERRMSG] = {};
  if (fits_read_errmsg(detail) != 0 && detail[0] != '\0')
    reason += " (" + std::string(detail) + ")";
  fits_clear_errmsg();
  return reason;
}

// Header text must be printable ASCII; other bytes of a frame name (UTF-8, controls) and the
// escape character itself are written as %XX, so the name can still be recovered exactly.
std::string HeaderSafe(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 32 && c <= 126 && c != '%') {
      out += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A HISTORY card holds 72 characters of text; a longer line goes on in further cards that
// begin with "  ..." so a reader sees where it was cut.
std::vector<std::string> WrapHistory(const std::string& line) {
  constexpr std::size_t kText = 72;
  const std::string more = "  ...";
  std::vector<std::string> cards;
  std::size_t at = 0;
  bool first = true;
  while (first || at < line.size()) {
    const std::size_t room = first ? kText : kText - more.size();
    cards.push_back((first ? "" : more) + line.substr(at, room));
    at += room;
    first = false;
  }
  return cards;
}


// The cards this writer writes itself: a frame's card of the same keyword is not copied.
const std::vector<std::string> kOwnKeywords = {"DATE",     "COMBMETH", "NCOMBINE",
                                               "CLIPPASS", "CLIPLOW",  "CLIPHIGH",
                                               "CLIPREPL", "FSUNITS",  "FSOFFSET"};

constexpr std::int64_t kBlock = 2880;  // FITS files are whole blocks of this many bytes

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

bool FloatContent(FitsResultWriter::Content content) {
  return content == FitsResultWriter::Content::Linear ||
         content == FitsResultWriter::Content::AlignedValues;
}

// The header after the array's own cards: the reference frame's cards, then the combine's.
void WriteHeader(fitsfile* file, FitsResultWriter::Content content, const ResultFitsHeader& header,
                 int& status) {
  using Content = FitsResultWriter::Content;
  std::vector<std::string> own = kOwnKeywords;
  // A map counts samples: the frames' unit is not its unit.
  if (content == Content::RejectionCounts) own.push_back("BUNIT");
  for (const std::string& card : CopiedHeaderCards(header.FrameCards, own))
    fits_write_record(file, card.c_str(), &status);

  const std::string method = HeaderSafe(header.Method);
  const bool aligned = content == Content::AlignedFrame || content == Content::AlignedValues;
  if (!aligned) {
    fits_update_key_str(file, "COMBMETH", method.c_str(), "combine method", &status);
    int frames = int(header.FrameNames.size());
    fits_update_key_lng(file, "NCOMBINE", frames, "number of frames combined", &status);
  }
  if (header.Clipping) {
    const ClipParameters& clip = *header.Clipping;
    int replaces = clip.ReplacesWithMedian ? 1 : 0;
    fits_update_key_lng(file, "CLIPPASS", clip.Passes, "clipping passes", &status);
    fits_update_key_dbl(file, "CLIPLOW", clip.LowerFactor, -15,
                        "lower bound: median - CLIPLOW x deviation", &status);
    fits_update_key_dbl(file, "CLIPHIGH", clip.UpperFactor, -15,
                        "upper bound: median + CLIPHIGH x deviation", &status);
    fits_update_key_log(file, "CLIPREPL", replaces,
                        "outliers replaced by the median, else removed", &status);
  }
  const bool values = content != Content::RejectionCounts;
  const bool documented = header.Units == ResultUnits::Documented;
  if (values) {
    fits_update_key_str(file, "FSUNITS", documented ? "documented" : "physical",
                        documented ? "16-bit units of the documented load"
                                   : "BZERO + BSCALE x stored, no offset added",
                        &status);
    if (documented) {
      fits_update_key_dbl(file, "FSOFFSET", header.DocumentedOffset, -15,
                          "added to the physical values by the load", &status);
    }
  }

  // Lines of any length: WrapHistory cuts them into cards.
  std::vector<std::string> history;
  if (content == Content::Linear) {
    history.push_back("Linear result of " + method + " before the tone step, in the");
    history.push_back(documented ? "16-bit sample units of the loaded frames."
                                 : "physical values of the frames.");
  } else if (aligned) {
    history.push_back(method + ", resampled onto the reference frame's pixel grid;");
    history.push_back(content == Content::AlignedValues ? "pixels outside the frame are NaN."
                                                        : "pixels outside the frame are 0.");
  } else {
    history.push_back("Rejection map of " + method + ": per pixel and channel, the number");
    history.push_back(
        std::string("of samples the clipping passes ") +
        (header.Clipping && header.Clipping->ReplacesWithMedian ? "replaced." : "removed."));
  }
  if (values && documented) {
    history.push_back("Each value is the physical value (BZERO + BSCALE x stored) plus");
    history.push_back("FSOFFSET, rounded and held to 0..65535, as the frames were loaded.");
    if (header.UnappliedScale)
      history.push_back("The documented load did not apply BSCALE = " +
                        Number(*header.UnappliedScale) + ".");
    if (header.FloatSamples) {
      history.push_back("Float frames whose values all lie in [0, 1] were loaded times");
      history.push_back("65535.");
    }
  } else if (values) {
    history.push_back("Values as the frames hold them: BZERO + BSCALE x stored, floats as");
    history.push_back("stored, no instrument offset added.");
  }
  history.push_back("Rows are stored bottom row first.");
  if (!header.CardsFrom.empty()) {
    history.push_back(std::string(aligned
                                      ? "Grid (WCS, observer) from the reference frame: "
                                      : "Header cards and grid from the frame: ") +
                          HeaderSafe(header.CardsFrom));
  }
  history.push_back(header.LeftOut.empty() ? "Frames, in list order:"
                                           : "Frames combined, in list order:");
  for (std::size_t i = 0; i < header.FrameNames.size(); ++i)
    history.push_back(std::to_string(i + 1) + ": " + HeaderSafe(header.FrameNames[i]));
  if (!header.LeftOut.empty()) {
    history.push_back("Frames left out (not aligned or not read), in list order:");
    for (const std::string& name : header.LeftOut) history.push_back("- " + HeaderSafe(name));
  }
  for (const std::string& line : header.History) history.push_back(HeaderSafe(line));
  for (const std::string& line : history) {
    for (const std::string& card : WrapHistory(line))
      fits_write_history(file, card.c_str(), &status);
  }
}

// The header as the FITS library writes it: its cards, END, blanks to a whole block. The
// library makes it for an image of 1 x 1 pixels (so it never fills a data unit) and the two
// axis cards get the real lengths, formatted by the library as it formats them.
std::string HeaderBytes(std::int32_t width, std::int32_t height, std::int32_t channels,
                        FitsResultWriter::Content content, const ResultFitsHeader& header,
                        const std::function<void(int)>& check) {
  fitsfile* file = nullptr;
  int status = 0;
  fits_create_file(&file, "mem://", &status);
  check(status);
  std::string bytes;
  try {
    long axes[3] = {1, 1, long(channels)};
    const int naxis = channels == 3 ? 3 : 2;
    fits_create_img(file, FloatContent(content) ? FLOAT_IMG : USHORT_IMG, naxis, axes, &status);
    fits_write_date(file, &status);
    check(status);
    WriteHeader(file, content, header, status);
    check(status);
    int cards = 0;
    fits_get_hdrspace(file, &cards, nullptr, &status);
    check(status);
    const long lengths[2] = {long(width), long(height)};
    for (int i = 1; i <= cards; ++i) {
      char card[FLEN_CARD] = {};
      fits_read_record(file, i, card, &status);
      check(status);
      for (int a = 0; a < 2; ++a) {
        char name[FLEN_KEYWORD] = {};
        fits_make_keyn("NAXIS", a + 1, name, &status);
        const std::size_t length = std::strlen(name);
        if (std::strncmp(card, name, length) != 0 || card[length] != ' ') continue;
        char value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
        fits_parse_value(card, value, comment, &status);
        std::snprintf(value, sizeof value, "%ld", lengths[a]);
        fits_make_key(name, value, comment, card, &status);
        check(status);
      }
      std::string text(card);
      text.resize(80, ' ');
      bytes += text;
    }
  } catch (...) {
    int ignored = 0;
    fits_close_file(file, &ignored);
    fits_clear_errmsg();
    throw;
  }
  fits_close_file(file, &status);
  check(status);
  std::string end = "END";
  end.resize(80, ' ');
  bytes += end;
  bytes.resize((bytes.size() + kBlock - 1) / kBlock * kBlock, ' ');
  return bytes;
}

// Samples as FITS stores them: big-endian, unsigned 16-bit less BZERO (32768), which flips
// the top bit.
inline std::uint32_t Stored(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return __builtin_bswap32(bits);
}
inline std::uint16_t Stored(std::uint16_t value) {
  return __builtin_bswap16(std::uint16_t(value ^ 0x8000u));
}

}  // namespace

struct FitsResultWriter::State {
  std::string Path;
  std::string TempDir;
  std::string TempFile;
  std::int32_t Width = 0, Height = 0, Channels = 0;
  Content Kind = Content::Linear;
  int Fd = -1;
  std::int64_t DataStart = 0;
  std::mutex Mutex;  // the rows written; the samples go to the file from each caller at once
  std::vector<bool> Written;
  std::int32_t RowsLeft = 0;
  bool Committed = false;

  IoError Failure(const std::string& reason) const {
    return IoError(Text(Msg::WriteCannotWrite, Path, reason));
  }
  // A status of the FITS library, which writes the header into memory.
  void Check(int status) const {
    if (status != 0) throw Failure(StatusText(status));
  }
  // errno of a failed call on the file: a full device (ENOSPC, EDQUOT) is said as such.
  IoError SystemFailure(int error) const { return Failure(SystemErrorText(error)); }
  void Discard() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
    if (!TempFile.empty()) ::unlink(TempFile.c_str());
    if (!TempDir.empty()) ::rmdir(TempDir.c_str());
    TempFile.clear();
    TempDir.clear();
  }

  // Writes all bytes at offset, going on after interrupted or short writes; 0 or errno.
  int WriteAt(const void* data, std::size_t bytes, std::int64_t offset) const {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (bytes > 0) {
      const ssize_t done = ::pwrite(Fd, p, bytes, off_t(offset));
      if (done < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (done == 0) return ENOSPC;
      p += done;
      offset += done;
      bytes -= std::size_t(done);
    }
    return 0;
  }

  template <typename Sample>
  void Rows(std::int32_t firstRow, std::int32_t rows, const Sample* samples) {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      if (Committed || Fd < 0) throw Failure(Text(Msg::ReasonAlreadyClosed));
    }
    if (firstRow < 0 || rows < 0 || rows > Height - firstRow) throw Failure(Text(Msg::ReasonRowsOutOfRange));
    if (rows == 0) return;
    const std::size_t rowSamples = std::size_t(Width) * std::size_t(Channels);
    // The rows of a strip are one run of stored rows in each plane, bottom row first: one
    // write per plane, not per row, so the file is written in long runs.
    std::vector<decltype(Stored(Sample()))> plane(std::size_t(Width) * std::size_t(rows));
    // FITS row 1 is the bottom of the picture.
    const std::int64_t storedFirst = std::int64_t(Height) - (firstRow + rows);
    for (std::int32_t c = 0; c < Channels; ++c) {
      for (std::int32_t k = 0; k < rows; ++k) {
        const Sample* row = samples + std::size_t(rows - 1 - k) * rowSamples + std::size_t(c);
        auto* stored = plane.data() + std::size_t(k) * std::size_t(Width);
        for (std::int32_t x = 0; x < Width; ++x)
          stored[x] = Stored(row[std::size_t(x) * std::size_t(Channels)]);
      }
      const std::int64_t offset =
          DataStart + ((std::int64_t(c) * Height + storedFirst) * Width) *
                          std::int64_t(sizeof(Sample));
      const int error = WriteAt(plane.data(), plane.size() * sizeof(plane[0]), offset);
      if (error != 0) throw SystemFailure(error);
    }
    std::lock_guard<std::mutex> lock(Mutex);
    for (std::int32_t r = 0; r < rows; ++r) {
      const std::int32_t y = firstRow + r;
      if (!Written[std::size_t(y)]) {
        Written[std::size_t(y)] = true;
        --RowsLeft;
      }
    }
  }
};

FitsResultWriter::FitsResultWriter(const std::string& path, std::int32_t width, std::int32_t height,
                                   std::int32_t channels, Content content,
                                   const ResultFitsHeader& header)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.Path = path;
  s.Width = width;
  s.Height = height;
  s.Channels = channels;
  s.Kind = content;
  if (width < 1 || height < 1) throw s.Failure(Text(Msg::ReasonInvalidImageSize));
  if (channels != 1 && channels != 3) throw s.Failure(Text(Msg::ReasonInvalidChannels));
  s.Written.assign(std::size_t(height), false);
  s.RowsLeft = height;

  // A private folder beside the target holds the file until it is complete: its name is
  // ours alone, and the rename that publishes it stays on one file system.
  const std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // The owner's process id in the name lets a later run sweep it when a kill left it behind.
  std::string pattern = (folder / ("." + target.filename().string() + ".part-" +
                                   std::to_string(::getpid()) + "-XXXXXX"))
                            .string();
  if (::mkdtemp(pattern.data()) == nullptr) throw s.Failure(SystemErrorText(errno));
  s.TempDir = pattern;
  s.TempFile = pattern + "/result.fits";

  try {
    const std::string head = HeaderBytes(width, height, channels, content, header,
                                         [&s](int status) { s.Check(status); });
    s.Fd = ::open(s.TempFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (s.Fd < 0) throw s.SystemFailure(errno);
    s.DataStart = std::int64_t(head.size());
    // The data unit, then zeros to a whole block: the size is set once, the rows fill it.
    const std::int64_t sampleBytes = FloatContent(content) ? 4 : 2;
    const std::int64_t data =
        std::int64_t(width) * std::int64_t(height) * std::int64_t(channels) * sampleBytes;
    const std::int64_t total = s.DataStart + (data + kBlock - 1) / kBlock * kBlock;
    if (::ftruncate(s.Fd, off_t(total)) != 0) throw s.SystemFailure(errno);
    const int error = s.WriteAt(head.data(), head.size(), 0);
    if (error != 0) throw s.SystemFailure(error);
  } catch (...) {
    s.Discard();
    throw;
  }
}

FitsResultWriter::~FitsResultWriter() {
  if (state_ && !state_->Committed) state_->Discard();
}

void FitsResultWriter::WriteRows(std::int32_t firstRow, std::int32_t rows, const float* samples) {
  if (!FloatContent(state_->Kind)) throw state_->Failure(Text(Msg::ReasonMapHoldsCounts));
  state_->Rows(firstRow, rows, samples);
}

void FitsResultWriter::WriteRows(std::int32_t firstRow, std::int32_t rows,
                                 const std::uint16_t* samples) {
  if (FloatContent(state_->Kind)) throw state_->Failure(Text(Msg::ReasonLinearHoldsValues));
  state_->Rows(firstRow, rows, samples);
}

void FitsResultWriter::ReadRows(std::int32_t firstRow, std::int32_t rows, float* samples) const {
  const State& s = *state_;
  if (!FloatContent(s.Kind)) throw s.Failure(Text(Msg::ReasonMapHoldsCounts));
  if (s.Committed || s.Fd < 0) throw s.Failure(Text(Msg::ReasonAlreadyClosed));
  if (firstRow < 0 || rows < 0 || rows > s.Height - firstRow)
    throw s.Failure(Text(Msg::ReasonRowsOutOfRange));
  const std::size_t width = std::size_t(s.Width), channels = std::size_t(s.Channels);
  std::vector<std::uint32_t> plane(width * std::size_t(rows));
  const std::int64_t storedFirst = std::int64_t(s.Height) - (firstRow + rows);
  for (std::size_t c = 0; c < channels; ++c) {
    auto* p = reinterpret_cast<std::uint8_t*>(plane.data());
    std::size_t left = plane.size() * sizeof(plane[0]);
    std::int64_t offset =
        s.DataStart + ((std::int64_t(c) * s.Height + storedFirst) * s.Width) * 4;
    while (left > 0) {
      const ssize_t done = ::pread(s.Fd, p, left, off_t(offset));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) throw s.SystemFailure(done < 0 ? errno : EIO);
      p += done;
      offset += done;
      left -= std::size_t(done);
    }
    // Stored row k is the picture's row rows - 1 - k of these.
    for (std::int32_t k = 0; k < rows; ++k) {
      const std::uint32_t* stored = plane.data() + std::size_t(k) * width;
      float* row = samples + std::size_t(rows - 1 - k) * width * channels + c;
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint32_t bits = __builtin_bswap32(stored[x]);
        std::memcpy(row + x * channels, &bits, sizeof bits);
      }
    }
  }
}

void FitsResultWriter::Commit() {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.Mutex);
  if (s.Committed || s.Fd < 0) throw s.Failure(Text(Msg::ReasonAlreadyClosed));
  if (s.RowsLeft != 0) throw s.Failure(PluralText(Msg::ReasonRowsNotWritten, s.RowsLeft, s.RowsLeft));
  const int fd = s.Fd;
  s.Fd = -1;
  if (::close(fd) != 0) {
    const IoError failure = s.SystemFailure(errno);
    s.Discard();
    throw failure;
  }
  if (::rename(s.TempFile.c_str(), s.Path.c_str()) != 0) {
    const std::string reason = SystemErrorText(errno);
    s.Discard();
    throw s.Failure(reason);
  }
  s.TempFile.clear();
  s.Discard();  // the now empty private folder
  s.Committed = true;
}

namespace {

template <typename Sample>
void WriteWhole(FitsResultWriter& writer, std::int32_t width, std::int32_t height,
                std::int32_t channels, const Sample* r, const Sample* g, const Sample* b) {
  const Sample* planes[3] = {r, g, b};
  std::vector<Sample> row(std::size_t(width) * std::size_t(channels));
  for (std::int32_t y = 0; y < height; ++y) {
    const std::size_t base = std::size_t(y) * std::size_t(width);
    for (std::int32_t x = 0; x < width; ++x) {
      for (std::int32_t c = 0; c < channels; ++c) {
        row[std::size_t(x) * std::size_t(channels) + std::size_t(c)] =
            planes[c][base + std::size_t(x)];
      }
    }
    writer.WriteRows(y, 1, row.data());
  }
  writer.Commit();
}

void CheckPlanes(const std::string& path, std::int32_t channels, const void* r, const void* g,
                 const void* b) {
  if (r == nullptr || (channels == 3 && (g == nullptr || b == nullptr))) {
    throw IoError(Text(Msg::WriteCannotWrite, path, Text(Msg::ReasonMissingPlane)));
  }
}

}  // namespace

void WriteLinearFITS(const std::string& path, std::int32_t width, std::int32_t height,
                     std::int32_t channels, const float* planeR, const float* planeG,
                     const float* planeB, const ResultFitsHeader& header) {
  CheckPlanes(path, channels, planeR, planeG, planeB);
  FitsResultWriter writer(path, width, height, channels, FitsResultWriter::Content::Linear, header);
  WriteWhole(writer, width, height, channels, planeR, planeG, planeB);
}

void WriteCountMapFITS(const std::string& path, std::int32_t width, std::int32_t height,
                       std::int32_t channels, const std::uint16_t* planeR,
                       const std::uint16_t* planeG, const std::uint16_t* planeB,
                       const ResultFitsHeader& header) {
  CheckPlanes(path, channels, planeR, planeG, planeB);
  FitsResultWriter writer(path, width, height, channels, FitsResultWriter::Content::RejectionCounts,
                          header);
  WriteWhole(writer, width, height, channels, planeR, planeG, planeB);
}

}  // namespace framestack
