// Files and folders that exist only while a run works on them, made so that even a process
// killed outright leaves nothing that looks like a result, and what it does leave is swept
// away by the next run once its owner is gone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/base/Messages.h"

namespace framestack {

// Thrown by PendingFile; what() is "Soubor <target> nelze zapsat: <reason>".
class PendingFileError : public IoError {
 public:
  PendingFileError(const std::filesystem::path& target, std::string reason);
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

// An output file that appears under its name only when it is complete. It is made without a
// name in the target's folder (O_TMPFILE), so that a killed process leaves nothing; where
// the file system cannot do that, it is the hidden file ".<name>.part-<pid>-<random>" beside
// the target, which SweepStalePendingFiles removes once process <pid> is gone. Commit links
// it into place, replacing an older file in one step (the older file stays whole until
// then); a PendingFile destroyed uncommitted leaves no trace.
class PendingFile {
 public:
  // allowUnnamed false takes the hidden file even where unnamed files work (for tests).
  explicit PendingFile(std::filesystem::path target,
                       bool allowUnnamed = true);  // throws PendingFileError
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int Descriptor() const { return fd_; }
  const std::filesystem::path& Target() const { return target_; }
  // Writes all bytes (retrying short writes); throws PendingFileError.
  void Write(const void* data, std::size_t bytes);
  // Closes the file and puts it in place under Target(); throws PendingFileError (the
  // older file then stays untouched).
  void Commit();
  // True when the file has no name until Commit (O_TMPFILE was available).
  bool Unnamed() const { return hidden_.empty(); }

 private:
  void Discard();
  std::filesystem::path target_;
  std::filesystem::path hidden_;  // the fallback's hidden name; empty for an unnamed file
  int fd_ = -1;
};

// Removes from folder the hidden pending files (".<name>.part-<pid>-<random>") and folder
// probes of processes that are no longer running. Errors are ignored: sweeping is a courtesy.
void SweepStalePendingFiles(const std::filesystem::path& folder);

// The temporary folder (TMPDIR, else TMP, TEMP, TEMPDIR, else /tmp). Throws IoError naming the
// variable and its value when it is empty, missing or no folder.
std::filesystem::path TemporaryFolder();

// A private folder for one run's temporary files, "framestack-run-<pid>-XXXXXX" under the
// temporary folder (TMPDIR), removed with its contents when it goes. Making one first sweeps
// the folders of runs whose process is gone.
class RunTempFolder {
 public:
  RunTempFolder();  // under TemporaryFolder(); throws IoError
  explicit RunTempFolder(const std::filesystem::path& parent);
  ~RunTempFolder();
  RunTempFolder(const RunTempFolder&) = delete;
  RunTempFolder& operator=(const RunTempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes the run folders of gone processes under parent. Errors are ignored.
void SweepStaleRunFolders(const std::filesystem::path& parent);

}  // namespace framestack
