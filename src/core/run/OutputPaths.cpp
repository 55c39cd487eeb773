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

// The texts of one role's refusals, in the style of the messages each role had before.
struct RoleTexts {
  const char* Subject;      // "<Subject> by prepsal vstupni soubor <frame>."
  const char* Object;       // "<Subject> by prepsal <Object> <path>."
  const char* WritePrefix;  // "<WritePrefix> <path> nelze zapsat: <reason><WriteEnd>"
  const char* WriteEnd;
  const char* FolderLabel;  // "<FolderLabel> <folder> nelze vytvorit: <reason><FolderEnd>"
  const char* FolderEnd;
  bool MakeFolder;
};

const RoleTexts& Texts(OutputRole role) {
  static const RoleTexts kResult{"Vysledek",        "vysledek", "Soubor", "",
                                 "Slozku vysledku", ".",        true};
  static const RoleTexts kNormalised{"Vysledek", "normalizovany snimek", "Soubor", "", "Slozku", "",
                                     true};
  static const RoleTexts kPreview{"Nahled", "nahled", "Nahled", ".", "Slozku nahledu", ".", false};
  static const RoleTexts kLinear{
      "Vysledek", "linearni vysledek", "Soubor", "", "Slozku linearniho vysledku", ".", true};
  static const RoleTexts kRejectionMap{"Vysledek", "mapu odmitnutych vzorku",        "Soubor",
                                       "",         "Slozku mapy odmitnutych vzorku", ".",
                                       true};
  static const RoleTexts kAligned{"Zarovnany snimek", "zarovnany snimek", "Soubor", "", "Slozku",
                                  "", true};
  static const RoleTexts kTransforms{"Soubor transformaci",
                                     "soubor transformaci",
                                     "Soubor",
                                     "",
                                     "Slozku souboru transformaci",
                                     ".",
                                     false};
  static const RoleTexts kCalibrated{"Kalibrovany snimek", "kalibrovany snimek", "Soubor", "",
                                     "Slozku", "", true};
  switch (role) {
    case OutputRole::CalibratedFrame:
      return kCalibrated;
    case OutputRole::AlignedFrame:
      return kAligned;
    case OutputRole::Transforms:
      return kTransforms;
    case OutputRole::LinearResult:
      return kLinear;
    case OutputRole::RejectionMap:
      return kRejectionMap;
    case OutputRole::NormalisedFrame:
      return kNormalised;
    case OutputRole::Preview:
      return kPreview;
    case OutputRole::Result:
      break;
  }
  return kResult;
}

struct FileId {
  dev_t Device;
  ino_t Inode;
  bool operator==(const FileId&) const = default;
};

struct FileIdHash {
  std::size_t operator()(const FileId& id) const {
    return std::hash<std::uint64_t>()(std::uint64_t(id.Inode) * 0x9E3779B97F4A7C15ull ^
                                      std::uint64_t(id.Device));
  }
};

std::string WriteRefusal(const PlannedOutput& output, const std::string& reason) {
  const RoleTexts& t = Texts(output.Role);
  return std::string(t.WritePrefix) + " " + output.Path.string() + " nelze zapsat: " + reason +
         t.WriteEnd;
}

std::string FolderRefusal(const PlannedOutput& output, const std::filesystem::path& folder,
                          const char* verb, const std::string& reason) {
  const RoleTexts& t = Texts(output.Role);
  return std::string(t.FolderLabel) + " " + folder.string() + " nelze " + verb + ": " + reason +
         t.FolderEnd;
}

std::filesystem::path FolderOf(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

OutputPlan::~OutputPlan() {
  for (const auto& folder : created_) {
    if (::rmdir(folder.c_str()) != 0) break;  // not empty: the run wrote into it
  }
}

void OutputPlan::Add(std::filesystem::path path, OutputRole role) {
  outputs_.push_back({std::move(path), role});
}

bool OutputPlan::CheckFolder(const std::filesystem::path& folder, const PlannedOutput& first) {
  struct stat st {};
  // The missing folders from the deepest up to the first that exists.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path at = folder;
  for (;;) {
    ++calls_;
    if (::stat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT && errno != ENOTDIR) {
      ShowMessage(FolderRefusal(first, folder, "vytvorit", std::strerror(errno)));
      return false;
    }
    missing.push_back(at);
    const std::filesystem::path up = at.parent_path();
    if (up.empty() || up == at) {
      at = ".";
      ++calls_;
      if (::stat(at.c_str(), &st) != 0) {
        ShowMessage(FolderRefusal(first, folder, "vytvorit", std::strerror(errno)));
        return false;
      }
      break;
    }
    at = up;
  }
  if (!missing.empty() && !Texts(first.Role).MakeFolder) {
    ShowMessage(WriteRefusal(first, std::strerror(ENOENT)));
    return false;
  }
  if (missing.empty() && !S_ISDIR(st.st_mode)) {
    ShowMessage(FolderRefusal(first, folder, "vytvorit", "v ceste je soubor"));
    return false;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    ++calls_;
    if (::mkdir(it->c_str(), 0777) != 0) {
      ShowMessage(FolderRefusal(first, folder, "vytvorit", std::strerror(errno)));
      return false;
    }
    created_.insert(created_.begin(), *it);
  }
  // The folder takes a new file: write one and take it away again.
  ++calls_;
  SweepStalePendingFiles(folder);
  const std::string probe = (folder / (".framestack-probe-" + std::to_string(::getpid()))).string();
  ++calls_;
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    ShowMessage(FolderRefusal(first, folder, "zapsat", std::strerror(errno)));
    return false;
  }
  const char byte = 0;
  const bool wrote = ::write(fd, &byte, 1) == 1;
  const int error = errno;
  ::close(fd);
  ++calls_;
  ::unlink(probe.c_str());
  if (!wrote) {
    ShowMessage(FolderRefusal(first, folder, "zapsat", std::strerror(error)));
    return false;
  }
  return true;
}

OutputPlan::Verdict OutputPlan::Check(const std::vector<std::string>& frames,
                                      const std::vector<TImgRec>& described,
                                      const std::function<bool()>& cancelRequested) {
  calls_ = 0;
  auto stopped = [&](std::size_t i) {
    return cancelRequested && i % 64 == 63 && cancelRequested();
  };
  // One identity per input file; a frame's record may name a second one (BIF data).
  std::unordered_map<FileId, std::size_t, FileIdHash> inputs;
  inputs.reserve(frames.size() * 2);
  struct stat st {};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (stopped(i)) return Verdict::Cancelled;
    ++calls_;
    if (::stat(frames[i].c_str(), &st) == 0) inputs.emplace(FileId{st.st_dev, st.st_ino}, i);
    if (i < described.size()) {
      const std::string& data = described[i].FileName;
      if (!data.empty() && data != " -" && data != frames[i]) {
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
  const std::filesystem::path here = std::filesystem::current_path(noFolder);
  for (std::size_t k = 0; k < outputs_.size(); ++k) {
    if (stopped(k)) return Verdict::Cancelled;
    const PlannedOutput& output = outputs_[k];
    const std::string name = (here / output.Path).lexically_normal().string();
    auto [sameName, fresh] = byName.emplace(name, k);
    const PlannedOutput* earlier = fresh ? nullptr : &outputs_[sameName->second];

    ++calls_;
    // Followed through links: a link to an input is that input. A link to nowhere is
    // replaced, not followed, and anything else missing is simply new.
    if (::stat(output.Path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        ShowMessage(WriteRefusal(output, std::strerror(errno)));
        return Verdict::Refused;
      }
    } else {
      const FileId id{st.st_dev, st.st_ino};
      if (auto input = inputs.find(id); input != inputs.end()) {
        // The align command's own words for its frames, as it had them before the plan.
        if (output.Role == OutputRole::AlignedFrame)
          ShowMessage("The aligned frame " + output.Path.string() + " would overwrite the input " +
                      frames[input->second] + ".");
        else
          ShowMessage(std::string(Texts(output.Role).Subject) + " by prepsal vstupni soubor " +
                      frames[input->second] + ".");
        return Verdict::Refused;
      }
      if (S_ISDIR(st.st_mode)) {
        ShowMessage(WriteRefusal(output, std::strerror(EISDIR)));
        return Verdict::Refused;
      }
      if (!S_ISREG(st.st_mode)) {
        ShowMessage(WriteRefusal(output, "neni to obycejny soubor"));
        return Verdict::Refused;
      }
      auto [sameId, freshId] = byId.emplace(id, k);
      if (!freshId && !earlier) earlier = &outputs_[sameId->second];
    }
    if (earlier) {
      const auto isFrame = [](OutputRole role) {
        return role == OutputRole::NormalisedFrame || role == OutputRole::AlignedFrame ||
               role == OutputRole::CalibratedFrame;
      };
      if (isFrame(earlier->Role) && earlier->Role == output.Role) {
        ShowMessage("Dva snimky by byly zapsany do stejneho souboru " + output.Path.string() + ".");
      } else {
        ShowMessage(std::string(Texts(output.Role).Subject) + " by prepsal " +
                    Texts(earlier->Role).Object + " " + earlier->Path.string() + ".");
      }
      return Verdict::Refused;
    }
    const std::filesystem::path folder = FolderOf(output.Path);
    if (folders.insert(folder.lexically_normal().string()).second && !CheckFolder(folder, output))
      return Verdict::Failed;
  }
  return Verdict::Passed;
}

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
