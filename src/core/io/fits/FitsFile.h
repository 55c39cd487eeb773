// The one way this program uses CFITSIO to read: a lock held by every use of the library and a
// handle that closes its file.
#pragma once

#include <fitsio.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/base/DecoderChild.h"

namespace framestack {

// Held for every use of the library: it holds off a decoder child's fork (DecoderChild.h),
// and a library built without its own locks is used by one thread at a time.
class FitsLibraryLock {
 public:
  FitsLibraryLock() : use_(LibraryUseLock()) {
    if (!fits_is_reentrant()) lock_ = std::unique_lock<std::mutex>(Mutex());
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  std::shared_lock<std::shared_mutex> use_;
  std::unique_lock<std::mutex> lock_;
};

// A FITS file open for reading, as the user named it (no extended file-name syntax), closed
// with the handle. Take a FitsLibraryLock first and hold it as long as the handle.
class FitsFile {
 public:
  FitsFile() = default;
  explicit FitsFile(const std::string& path) { Open(path); }
  ~FitsFile() {
    if (file_) {
      int status = 0;
      fits_close_file(file_, &status);
    }
    fits_clear_errmsg();
  }
  FitsFile(const FitsFile&) = delete;
  FitsFile& operator=(const FitsFile&) = delete;
  // 0 or the library's status.
  int Open(const std::string& path) {
    int status = 0;
    fits_open_diskfile(&file_, path.c_str(), READONLY, &status);
    if (status != 0) file_ = nullptr;
    return status;
  }
  fitsfile* get() const { return file_; }

 private:
  fitsfile* file_ = nullptr;
};

}  // namespace framestack
