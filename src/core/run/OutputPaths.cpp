/*
 * Settles, before a run writes its results, whether each planned output can go to its path.
 * Outputs are collected with Add; Check then compares them with the input files and with each
 * other, by path text and by file identity, and hands each new folder to CheckFolder, which
 * creates and probes it. The first problem shows one message and ends the check. Folders made on
 * the way are kept in created_, and the destructor removes those still empty, so the plan has to
 * live until the run has written its files.
 */
#include "core/run/OutputPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "core/base/Messages.h"
#include "core/base/TempFiles.h"

namespace framestack {
namespace {

// The sentences of one role's refusals, each whole.
struct RoleTexts {
  Msg CannotWrite;         // the file
  Msg FolderCannotCreate;  // its folder
  Msg FolderCannotWrite;
  Msg OverwritesInput;
  // "<this output> would overwrite <an earlier one> <path>", by the earlier one's role.
  Msg Overwrites[7];
  // When false, a missing folder is refused as "no such file" for the output instead of being
  // created.
  bool MakeFolder;
};

// The order of RoleTexts::Overwrites.
std::size_t RoleIndex(OutputRole role) {
  switch (role) {
    case OutputRole::NormalisedFrame:
      return 1;
    case OutputRole::Preview:
      return 2;
    case OutputRole::LinearResult:
      return 3;
    case OutputRole::RejectionMap:
      return 4;
    case OutputRole::AlignedFrame:
      return 5;
    case OutputRole::Transforms:
      return 6;
    case OutputRole::Result:
      break;
  }
  return 0;
}

// The tables are function statics, built on the first call, so the returned reference stays valid
// after it. Their members are filled by position, which ties each list to the field order of
// RoleTexts.
const RoleTexts& Texts(OutputRole role) {
  static const RoleTexts kResult{
      Msg::WriteCannotWrite,
      Msg::OutResultFolderCannotCreate,
      Msg::OutResultFolderCannotWrite,
      Msg::OutResultOverwritesInput,
      {Msg::OutResultOverwritesResult, Msg::OutResultOverwritesNormalised,
       Msg::OutResultOverwritesPreview, Msg::OutResultOverwritesLinear, Msg::OutResultOverwritesMap,
       Msg::OutResultOverwritesAligned, Msg::OutResultOverwritesTransforms},
      true};
  static const RoleTexts kNormalised{
      Msg::WriteCannotWrite,
      Msg::OutFolderCannotCreate,
      Msg::OutFolderCannotWrite,
      Msg::OutResultOverwritesInput,
      {Msg::OutResultOverwritesResult, Msg::OutResultOverwritesNormalised,
       Msg::OutResultOverwritesPreview, Msg::OutResultOverwritesLinear, Msg::OutResultOverwritesMap,
       Msg::OutResultOverwritesAligned, Msg::OutResultOverwritesTransforms},
      true};
  static const RoleTexts kPreview{
      Msg::OutPreviewCannotWrite,
      Msg::OutPreviewFolderCannotCreate,
      Msg::OutPreviewFolderCannotWrite,
      Msg::OutPreviewOverwritesInput,
      {Msg::OutPreviewOverwritesResult, Msg::OutPreviewOverwritesNormalised,
       Msg::OutPreviewOverwritesPreview, Msg::OutPreviewOverwritesLinear,
       Msg::OutPreviewOverwritesMap, Msg::OutPreviewOverwritesAligned,
       Msg::OutPreviewOverwritesTransforms},
      false};
  static const RoleTexts kLinear{
      Msg::WriteCannotWrite,
      Msg::OutLinearFolderCannotCreate,
      Msg::OutLinearFolderCannotWrite,
      Msg::OutResultOverwritesInput,
      {Msg::OutResultOverwritesResult, Msg::OutResultOverwritesNormalised,
       Msg::OutResultOverwritesPreview, Msg::OutResultOverwritesLinear, Msg::OutResultOverwritesMap,
       Msg::OutResultOverwritesAligned, Msg::OutResultOverwritesTransforms},
      true};
  static const RoleTexts kRejectionMap{
      Msg::WriteCannotWrite,
      Msg::OutMapFolderCannotCreate,
      Msg::OutMapFolderCannotWrite,
      Msg::OutResultOverwritesInput,
      {Msg::OutResultOverwritesResult, Msg::OutResultOverwritesNormalised,
       Msg::OutResultOverwritesPreview, Msg::OutResultOverwritesLinear, Msg::OutResultOverwritesMap,
       Msg::OutResultOverwritesAligned, Msg::OutResultOverwritesTransforms},
      true};
  static const RoleTexts kAligned{
      Msg::WriteCannotWrite,
      Msg::OutFolderCannotCreate,
      Msg::OutFolderCannotWrite,
      Msg::CliAlignedOverwritesInput,
      {Msg::OutAlignedOverwritesResult, Msg::OutAlignedOverwritesNormalised,
       Msg::OutAlignedOverwritesPreview, Msg::OutAlignedOverwritesLinear,
       Msg::OutAlignedOverwritesMap, Msg::OutAlignedOverwritesAligned,
       Msg::OutAlignedOverwritesTransforms},
      true};
  static const RoleTexts kTransforms{
      Msg::WriteCannotWrite,
      Msg::OutTransformsFolderCannotCreate,
      Msg::OutTransformsFolderCannotWrite,
      Msg::OutTransformsOverwritesInput,
      {Msg::OutTransformsOverwritesResult, Msg::OutTransformsOverwritesNormalised,
       Msg::OutTransformsOverwritesPreview, Msg::OutTransformsOverwritesLinear,
       Msg::OutTransformsOverwritesMap, Msg::OutTransformsOverwritesAligned,
       Msg::OutTransformsOverwritesTransforms},
      false};
  switch (role) {
    case OutputRole::NormalisedFrame:
      return kNormalised;
    case OutputRole::Preview:
      return kPreview;
    case OutputRole::LinearResult:
      return kLinear;
    case OutputRole::RejectionMap:
      return kRejectionMap;
    case OutputRole::AlignedFrame:
      return kAligned;
    case OutputRole::Transforms:
      return kTransforms;
    case OutputRole::Result:
      break;
  }
  return kResult;
}

// Device and inode together name one file whatever path leads to it, so hard links and followed
// symbolic links compare equal.
struct FileId {
  dev_t Device;
  ino_t Inode;
  bool operator==(const FileId&) const = default;
};

// The multiplication spreads neighbouring inode numbers over the 64 bits before the device is
// mixed in. Collisions cost only time, since FileId's equality decides.
struct FileIdHash {
  std::size_t operator()(const FileId& id) const {
    return std::hash<std::uint64_t>()(std::uint64_t(id.Inode) * 0x9E3779B97F4A7C15ull ^
                                      std::uint64_t(id.Device));
  }
};

std::string WriteRefusal(const PlannedOutput& output, const std::string& reason) {
  return Text(Texts(output.Role).CannotWrite, output.Path, reason);
}

enum class FolderFault { Create, Write };

std::string FolderRefusal(const PlannedOutput& output, const std::filesystem::path& folder,
                          FolderFault fault, const std::string& reason) {
  const RoleTexts& t = Texts(output.Role);
  return Text(fault == FolderFault::Create ? t.FolderCannotCreate : t.FolderCannotWrite, folder,
              reason);
}

// A bare file name has an empty parent, which stat could not find; "." stands for the current
// folder.
std::filesystem::path FolderOf(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

// created_ holds the deepest folder of a path before its parents, so a parent has lost its created
// child by the time its turn comes. rmdir refuses a folder with anything in it, which keeps
// written results.
OutputPlan::~OutputPlan() {
  for (const auto& folder : created_) {
    if (::rmdir(folder.c_str()) != 0) break;  // not empty: the run wrote into it
  }
}

void OutputPlan::Add(std::filesystem::path path, OutputRole role) {
  outputs_.push_back({std::move(path), role});
}

// Works in three steps: climb to the nearest existing path, create what is missing below it, then
// prove that a file can be written. The output that brought the folder up supplies the role, and
// with it the wording of a refusal.
bool OutputPlan::CheckFolder(const std::filesystem::path& folder, const PlannedOutput& first) {
  struct stat st {};
  // The missing folders from the deepest up to the first that exists.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path at = folder;
  for (;;) {
    ++calls_;
    if (::stat(at.c_str(), &st) == 0) break;
    // ENOTDIR means that something higher in the path is a file. The climb goes on until it
    // reaches that file, and the mkdir below it then fails and gives the reason.
    if (errno != ENOENT && errno != ENOTDIR) {
      ShowMessage(FolderRefusal(first, folder, FolderFault::Create, SystemErrorText(errno)));
      return false;
    }
    missing.push_back(at);
    const std::filesystem::path up = at.parent_path();
    // The top of a relative path has an empty parent: for "out/night", the climb passes "out" and
    // then goes on from the current folder.
    if (up.empty() || up == at) {
      at = ".";
      ++calls_;
      if (::stat(at.c_str(), &st) != 0) {
        ShowMessage(FolderRefusal(first, folder, FolderFault::Create, SystemErrorText(errno)));
        return false;
      }
      break;
    }
    at = up;
  }
  if (!missing.empty() && !Texts(first.Role).MakeFolder) {
    ShowMessage(WriteRefusal(first, SystemErrorText(ENOENT)));
    return false;
  }
  // Only with nothing missing does st describe the folder itself; otherwise it describes an
  // ancestor.
  if (missing.empty() && !S_ISDIR(st.st_mode)) {
    ShowMessage(FolderRefusal(first, folder, FolderFault::Create, Text(Msg::ReasonFileInPath)));
    return false;
  }
  // Backwards, so that parents come first: with only "a" present, "a/b/c" leaves missing as a/b/c,
  // a/b, and a/b is made before a/b/c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    ++calls_;
    if (::mkdir(it->c_str(), 0777) != 0) {
      ShowMessage(FolderRefusal(first, folder, FolderFault::Create, SystemErrorText(errno)));
      return false;
    }
    // Inserted at the front to keep the deepest first, the order the destructor needs. Recorded
    // straight after each mkdir, so a later failure still leaves the earlier folders to be
    // removed.
    created_.insert(created_.begin(), *it);
  }
  // The folder takes a new file: write one and take it away again.
  ++calls_;
  SweepStalePendingFiles(folder);
  // The process id keeps two runs that probe the same folder at once from sharing a file.
  const std::string probe = (folder / (".framestack-probe-" + std::to_string(::getpid()))).string();
  ++calls_;
  // O_NOFOLLOW makes the open fail on a symbolic link of this name, where O_TRUNC would otherwise
  // empty the link's target.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    ShowMessage(FolderRefusal(first, folder, FolderFault::Write, SystemErrorText(errno)));
    return false;
  }
  const char byte = 0;
  // A byte is written because creating an empty file can succeed where storing data does not, as
  // on a full disk.
  const bool wrote = ::write(fd, &byte, 1) == 1;
  // Saved here because close and unlink may change errno before the message is made.
  const int error = errno;
  ::close(fd);
  ++calls_;
  ::unlink(probe.c_str());
  if (!wrote) {
    ShowMessage(FolderRefusal(first, folder, FolderFault::Write, SystemErrorText(error)));
    return false;
  }
  return true;
}

// Inputs are identified first, since each output is looked up among them. Refused means that an
// output's own path is unusable or clashes, Failed that its folder is. Folders created before a
// later refusal stay until the plan is destroyed.
OutputPlan::Verdict OutputPlan::Check(const std::vector<std::string>& frames,
                                      const std::vector<TImgRec>& described,
                                      const std::function<bool()>& cancelRequested) {
  // Counts the file system steps of one check; CheckFolder adds its own to it.
  calls_ = 0;
  auto stopped = [&](std::size_t i) {
    // Asks at index 63, 127 and so on, so a list shorter than 64 is not interrupted here. An empty
    // function means no cancelling.
    return cancelRequested && i % 64 == 63 && cancelRequested();
  };
  // One identity per input file; a frame's record may name a second one (BIF data).
  std::unordered_map<FileId, std::size_t, FileIdHash> inputs;
  inputs.reserve(frames.size() * 2);
  struct stat st {};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (stopped(i)) return Verdict::Cancelled;
    ++calls_;
    // An input that cannot be examined is left out without a message. emplace keeps the first
    // index for a file listed twice, so a refusal names its first entry.
    if (::stat(frames[i].c_str(), &st) == 0) inputs.emplace(FileId{st.st_dev, st.st_ino}, i);
    if (i < described.size()) {
      const std::string& data = described[i].FileName;
      if (!data.empty() && data != kNotFoundFileName && data != frames[i]) {
        ++calls_;
        if (::stat(data.c_str(), &st) == 0) inputs.emplace(FileId{st.st_dev, st.st_ino}, i);
      }
    }
  }

  // What killed runs left in the temporary folder goes with the next run of any kind, not only
  // with the next that needs the folder itself.
  std::error_code noTemp;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(noTemp);
  if (!noTemp) {
    ++calls_;
    SweepStaleRunFolders(temp);
  }

  std::unordered_map<std::string, std::size_t> byName;
  std::unordered_map<FileId, std::size_t, FileIdHash> byId;
  std::unordered_set<std::string> folders;
  byName.reserve(outputs_.size());
  std::error_code noFolder;
  // On an error the path is empty, and relative names are then compared as they stand.
  const std::filesystem::path here = std::filesystem::current_path(noFolder);
  for (std::size_t k = 0; k < outputs_.size(); ++k) {
    if (stopped(k)) return Verdict::Cancelled;
    const PlannedOutput& output = outputs_[k];
    // Makes different spellings equal without touching the disk: "x/../a.tif" and "a.tif" give one
    // name. An absolute output path replaces the current folder in the join.
    const std::string name = (here / output.Path).lexically_normal().string();
    // The name finds a clash between outputs that do not exist yet; byId below finds one between
    // existing files reached by different names.
    auto [sameName, fresh] = byName.emplace(name, k);
    const PlannedOutput* earlier = fresh ? nullptr : &outputs_[sameName->second];

    ++calls_;
    // Followed through links: a link to an input is that input. A link to nowhere is
    // replaced, not followed, and anything else missing is simply new.
    if (::stat(output.Path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        ShowMessage(WriteRefusal(output, SystemErrorText(errno)));
        return Verdict::Refused;
      }
    } else {
      const FileId id{st.st_dev, st.st_ino};
      // Comes before the tests of the file's kind, so an output that is also an input is reported
      // as such.
      if (auto input = inputs.find(id); input != inputs.end()) {
        // The align command's own words for its frames, as it had them before the plan.
        if (output.Role == OutputRole::AlignedFrame)
          ShowMessage(Text(Texts(output.Role).OverwritesInput, output.Path, frames[input->second]));
        else
          ShowMessage(Text(Texts(output.Role).OverwritesInput, frames[input->second]));
        return Verdict::Refused;
      }
      if (S_ISDIR(st.st_mode)) {
        ShowMessage(WriteRefusal(output, SystemErrorText(EISDIR)));
        return Verdict::Refused;
      }
      if (!S_ISREG(st.st_mode)) {
        ShowMessage(WriteRefusal(output, Text(Msg::ReasonNotRegularFile)));
        return Verdict::Refused;
      }
      auto [sameId, freshId] = byId.emplace(id, k);
      // A match by name has priority; the identity only fills in when the names differ.
      if (!freshId && !earlier) earlier = &outputs_[sameId->second];
    }
    if (earlier) {
      const auto isFrame = [](OutputRole role) {
        return role == OutputRole::NormalisedFrame || role == OutputRole::AlignedFrame;
      };
      // Two frames of the same role clash because their output names coincide, so the message
      // gives the shared path instead of setting one role against another.
      if (isFrame(earlier->Role) && earlier->Role == output.Role) {
        ShowMessage(Text(Msg::OutTwoFramesSameFile, output.Path));
      } else {
        ShowMessage(
            Text(Texts(output.Role).Overwrites[RoleIndex(earlier->Role)], earlier->Path));
      }
      return Verdict::Refused;
    }
    const std::filesystem::path folder = FolderOf(output.Path);
    // insert reports true only for a folder not seen before, so a thousand outputs in one folder
    // cause one probe. It runs after the clash tests, so an output refused by them creates no
    // folder.
    if (folders.insert(folder.lexically_normal().string()).second && !CheckFolder(folder, output))
      return Verdict::Failed;
  }
  return Verdict::Passed;
}

// Meant for a verdict that stops the run: Passed would come out as Failed too, so callers test for
// it first, as the normalise run does.
RunOutcome StoppedRunOutcome(OutputPlan::Verdict verdict) {
  switch (verdict) {
    case OutputPlan::Verdict::Refused:
      return RunOutcome::Refused;
    case OutputPlan::Verdict::Cancelled:
      return RunOutcome::Cancelled;
    case OutputPlan::Verdict::Passed:
    case OutputPlan::Verdict::Failed:
      break;
  }
  return RunOutcome::Failed;
}

}  // namespace framestack
