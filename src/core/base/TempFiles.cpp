/*
 * Writes output under a provisional identity and gives it its real name at the end, and clears
 * away what dead processes left behind. A PendingFile opens either an unnamed file or a hidden one
 * in the target's folder, takes its bytes through Write or the descriptor, and Commit links or
 * renames it into place. Hidden files and run folders carry their maker's process id in the name;
 * the two sweeps read it back and delete only entries whose process no longer exists.
 * RunTempFolder runs such a sweep before it makes its own folder.
 */
#include "core/base/TempFiles.h"

#include "core/base/FileIO.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace framestack {
namespace {

std::string RandomTag() {
  // One engine per thread, so threads draw tags without a lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string tag;
  for (int i = 0; i < 8; ++i) tag += kDigits[engine() % 36];
  return tag;
}

std::filesystem::path FolderOf(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::filesystem::path HiddenName(const std::filesystem::path& target) {
  // The name stays in the target's own folder because rename cannot move a file across file
  // systems.
  return FolderOf(target) / ("." + target.filename().string() + ".part-" +
                             std::to_string(::getpid()) + "-" + RandomTag());
}

// True when pid names a process that no longer exists.
bool Gone(long pid) {
  // This process counts as alive, so a sweep never takes its own files; kill would read 0 or a
  // negative id as a process group.
  if (pid <= 0 || pid == long(::getpid())) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists under
  // another user, hence only ESRCH counts as gone.
  return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// The owner of a name "<prefix><pid>" or "<prefix><pid>-<rest>", or -1.
long OwnerAfter(const std::string& name, std::size_t at) {
  if (at >= name.size()) return -1;
  long pid = 0;
  std::size_t i = at;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    pid = pid * 10 + (name[i] - '0');
    // Stopping here, before the next digit is added, keeps a long run of digits from overflowing
    // pid.
    if (pid > 1 << 30) return -1;
  }
  // At least one digit is needed, and then the end of the name or a '-': "123-x7" gives 123, while
  // "12x" and "-x7" give -1.
  if (i == at || (i < name.size() && name[i] != '-')) return -1;
  return pid;
}

// On failure errno still holds the reason from linkat, and Commit reads it: EEXIST there means the
// name is taken, not that linking is impossible.
bool LinkUnnamed(int fd, const std::filesystem::path& to) {
  if (::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  // Without the privilege AT_EMPTY_PATH needs, the descriptor's entry in /proc does it.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

PendingFileError::PendingFileError(const std::filesystem::path& target, std::string reason)
    : IoError(Text(Msg::WriteCannotWrite, target, reason)),
      reason_(std::move(reason)) {}

PendingFile::PendingFile(std::filesystem::path target, bool allowUnnamed)
    : target_(std::move(target)) {
  // O_TMPFILE is given the folder, not the file name; the file has no directory entry until it is
  // linked.
  if (allowUnnamed) fd_ = ::open(FolderOf(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ >= 0) return;
  const int error = allowUnnamed ? errno : EOPNOTSUPP;
  // File systems without unnamed files say so in one of these ways.
  if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL && error != ENOENT)
    throw PendingFileError(target_, SystemErrorText(error));
  // ENOENT may also mean that the folder itself is missing; only a folder that stat can find leads
  // on to the hidden file.
  if (error == ENOENT) {
    struct stat st {};
    if (::stat(FolderOf(target_).c_str(), &st) != 0)
      throw PendingFileError(target_, SystemErrorText(ENOENT));
  }
  for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
    hidden_ = HiddenName(target_);
    fd_ = ::open(hidden_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    // Only a name clash is worth another random tag; other errors would come back on each attempt.
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    // errno is copied first, as later calls may change it. hidden_ is emptied because no file of
    // that name was made here.
    const int failed = errno;
    hidden_.clear();
    throw PendingFileError(target_, SystemErrorText(failed));
  }
}

PendingFile::~PendingFile() {
  Discard();
}

// Closing an unnamed file that was never linked frees it; a hidden one must also be unlinked. Both
// members are reset, so a second call, as from the destructor after a failed Commit, does nothing.
void PendingFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!hidden_.empty()) ::unlink(hidden_.c_str());
  hidden_.clear();
}

void PendingFile::Write(const void* data, std::size_t bytes) {
  if (fd_ < 0) throw PendingFileError(target_, SystemErrorText(EBADF));
  if (const int error = WriteAll(fd_, data, bytes)) throw PendingFileError(target_, SystemErrorText(error));
}

void PendingFile::Commit() {
  if (fd_ < 0) throw PendingFileError(target_, SystemErrorText(EBADF));
  // The error is passed by value, so errno is read before the close and unlink in Discard can
  // overwrite it.
  auto fail = [this](int error) {
    Discard();
    return PendingFileError(target_, SystemErrorText(error));
  };
  if (hidden_.empty()) {
    // linkat never replaces an existing name, so this succeeds directly only when the target does
    // not exist yet.
    if (!LinkUnnamed(fd_, target_)) {
      if (errno != EEXIST) throw fail(errno);
      // An older file: link beside it under a hidden name, then rename over it in one step.
      std::filesystem::path beside;
      bool linked = false;
      for (int attempt = 0; attempt < 20 && !linked; ++attempt) {
        beside = HiddenName(target_);
        linked = LinkUnnamed(fd_, beside);
        if (!linked && errno != EEXIST) throw fail(errno);
      }
      if (!linked) throw fail(EEXIST);
      if (::rename(beside.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        ::unlink(beside.c_str());
        throw fail(error);
      }
    }
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) throw PendingFileError(target_, SystemErrorText(errno));
    return;
  }
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) throw fail(errno);
  if (::rename(hidden_.c_str(), target_.c_str()) != 0) throw fail(errno);
  // Cleared only after the rename has succeeded; otherwise Discard would go on to unlink a name
  // that this object no longer owns.
  hidden_.clear();
}

void SweepStalePendingFiles(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] != '.') continue;
    long owner = -1;
    static const std::string kProbe = ".framestack-probe-";
    if (name.rfind(kProbe, 0) == 0) {
      owner = OwnerAfter(name, kProbe.size());
    } else if (const std::size_t part = name.rfind(".part-");
               part != std::string::npos && part > 0) {
      owner = OwnerAfter(name, part + 6);
    }
    if (owner < 0 || !Gone(owner)) continue;
    std::error_code kind;
    // Links are skipped first because is_regular_file and is_directory follow them and would
    // answer for the link's target.
    if (it->is_symlink(kind)) continue;
    if (it->is_regular_file(kind)) {
      ::unlink(it->path().c_str());
    } else if (it->is_directory(kind)) {
      // A writer that needs a path of its own (the FITS results) keeps its file in such a folder.
      std::filesystem::remove_all(it->path(), kind);
    }
  }
}

void SweepStaleRunFolders(const std::filesystem::path& parent) {
  static const std::string kPrefix = "framestack-run-";
  std::error_code ec;
  std::filesystem::directory_iterator it(parent, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    const long owner = OwnerAfter(name, kPrefix.size());
    if (owner < 0 || !Gone(owner)) continue;
    struct stat st {};
    // The parent may be a folder shared between users, so only a real directory owned by this user
    // is removed; lstat does not follow a link put in its place.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

std::filesystem::path TemporaryFolder() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (!ec) return folder;
  // The library's own text ("temp_directory_path: ...") names neither the variable nor its
  // value; the first of them that is set is the one it used.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string setting = std::string(name) + "=" + value;
    if (*value == '\0')
      throw IoError(Text(Msg::TempSetButEmpty, name));
    std::error_code kind;
    if (std::filesystem::exists(value, kind))
      throw IoError(Text(Msg::TempNotFolder, setting));
    throw IoError(Text(Msg::TempSettingUnusable, setting, SystemErrorText(ec.value())));
  }
  throw IoError(Text(Msg::TempUnusable, SystemErrorText(ec.value())));
}

RunTempFolder::RunTempFolder() : RunTempFolder(TemporaryFolder()) {}

RunTempFolder::RunTempFolder(const std::filesystem::path& parent) {
  SweepStaleRunFolders(parent);
  std::string pattern =
      (parent / ("framestack-run-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkdtemp writes the chosen letters over the X's, so it needs a writable, null-terminated copy
  // of the pattern.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data()))
    throw IoError(Text(Msg::WriteTempFolder, pattern, SystemErrorText(errno)));
  path_ = name.data();
}

RunTempFolder::~RunTempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace framestack
