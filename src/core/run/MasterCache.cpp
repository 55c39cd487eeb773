/*
 * Looks for a finished master in a folder before making one, and files new masters there.
 * CachedMasterRun drives it: the kind and the sorted frame names give a slot name, MasterCacheKey
 * describes the inputs as they are on disk, and a hit needs the key file's text to equal that
 * description plus the master's own stamp. On a miss MasterRun writes to a part file, which is
 * renamed into place before its key is written, so the key comes last and vouches for a whole
 * master. Prune then limits the folder.
 */
#include "core/run/MasterCache.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <tuple>

#include "core/base/Catalogue.h"

namespace framestack {
namespace {

namespace fs = std::filesystem;

// Changed whenever a master made from the same frames would come out otherwise.
constexpr const char* kKeyVersion = "framestack master cache 1";

// The word goes into both the slot name and the key text, so changing one leaves the masters kept
// under the old word unfound.
const char* KindWord(MasterKind kind) {
  switch (kind) {
    case MasterKind::Bias:
      return "bias";
    case MasterKind::Dark:
      return "dark";
    case MasterKind::Flat:
      return "flat";
    case MasterKind::DarkFlat:
      return "dark-flat";
  }
  return "bias";
}

// Makes one spelling of a path without touching the file: from /data, "x/../a.fits" and "a.fits"
// both become "/data/a.fits". Symbolic links are not resolved, so a link and its target count as
// two names.
std::string Normal(const std::string& file) {
  std::error_code failed;
  const fs::path absolute = fs::absolute(file, failed);
  return (failed ? fs::path(file) : absolute).lexically_normal().string();
}

// "name<TAB>size<TAB>time" of a regular file; nothing when it cannot be looked at.
std::optional<std::string> Stamp(const std::string& file) {
  std::error_code failed;
  const fs::path path = Normal(file);
  if (!fs::is_regular_file(path, failed)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, failed);
  if (failed) return std::nullopt;
  const fs::file_time_type time = fs::last_write_time(path, failed);
  if (failed) return std::nullopt;
  // The count is only compared for equality with one made the same way, so the clock's epoch does
  // not matter.
  const auto ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return path.string() + "\t" + std::to_string(size) + "\t" + std::to_string(ticks);
}

// Sorting lets the same frames given in another order find the same slot and key. A frame given
// twice stays twice.
std::vector<std::string> SortedNames(const std::vector<std::string>& frames) {
  std::vector<std::string> names;
  names.reserve(frames.size());
  for (const std::string& frame : frames) names.push_back(Normal(frame));
  std::sort(names.begin(), names.end());
  return names;
}

// The name a kind and its frames' names keep their master under (FNV-1a, 64 bits): a later
// master of the same frames' names replaces the one kept.
std::string SlotName(MasterKind kind, const std::vector<std::string>& sortedNames) {
  std::uint64_t hash = 1469598103934665603ull;
  const auto add = [&hash](const std::string& text) {
    for (const unsigned char c : text) {
      hash ^= c;
      hash *= 1099511628211ull;
    }
    // Ends each text, so that the names "ab", "c" and "a", "bc" do not feed the hash the same
    // bytes.
    hash ^= 0xff;
    hash *= 1099511628211ull;
  };
  add(KindWord(kind));
  for (const std::string& name : sortedNames) add(name);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("master-") + KindWord(kind) + "-" + hex;
}

// A missing key file reads as empty text, which cannot equal a wanted key, since that starts with
// kKeyVersion.
std::string ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process id keeps two runs that fill the same slot at once from writing into one part file.
std::string PartSuffix() {
  return ".part-" + std::to_string(::getpid());
}

// Keeps the newest MostCachedMasters keys (and their masters); masters without a key are
// left from a run that stopped half-way, or being made by another one: gone after a day.
void Prune(const fs::path& folder) {
  std::error_code failed;
  std::vector<std::pair<fs::file_time_type, fs::path>> keys;
  std::vector<fs::path> masters;
  for (fs::directory_iterator it(folder, failed), end; !failed && it != end; it.increment(failed)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (name.rfind("master-", 0) != 0) continue;
    std::error_code ignored;
    if (path.extension() == ".key") {
      // On an error the time comes back as the smallest one, so such a key sorts as the oldest.
      keys.emplace_back(fs::last_write_time(path, ignored), path);
    } else {
      masters.push_back(path);
    }
  }
  // A listing that broke off gives an incomplete count, so nothing is removed on the strength of
  // it.
  if (failed) return;
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::error_code ignored;
  // A hit renews its key's time, so this order is by last use: of 26 keys, those at 24 and 25 go.
  for (std::size_t i = MostCachedMasters; i < keys.size(); ++i) {
    fs::remove(keys[i].second, ignored);
    fs::path master = keys[i].second;
    fs::remove(master.replace_extension(".fits"), ignored);
  }
  const auto dayAgo = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const fs::path& master : masters) {
    fs::path key = master;
    // A part file such as "master-bias-<hash>.part-4711.fits" looks for a ".part-4711.key", finds
    // none and falls under the day's grace.
    if (master.extension() == ".fits" && fs::exists(key.replace_extension(".key"), ignored))
      continue;
    if (fs::last_write_time(master, ignored) < dayAgo) fs::remove(master, ignored);
  }
}

}  // namespace

std::optional<std::string> MasterCacheKey(const std::vector<std::string>& frames,
                                          const MasterRunOptions& options) {
  std::string key = std::string(kKeyVersion) + "\nkind " + KindWord(options.Kind) + "\nmethod ";
  // "default" is not the same as naming the method it leads to: MasterRun clips until convergence
  // only when no method was asked for.
  key += options.Method ? std::to_string(int(*options.Method)) : std::string("default");
  key += options.Mixed ? "\nmixed yes\n" : "\nmixed no\n";
  // Only the masters the kind takes away change it.
  const bool takesBias = options.Kind == MasterKind::Dark || options.Kind == MasterKind::Flat;
  const bool takesDarkFlat = options.Kind == MasterKind::Flat;
  for (const auto& [word, master, used] :
       {std::tuple{"bias", &options.Bias, takesBias},
        std::tuple{"dark-flat", &options.DarkFlat, takesDarkFlat}}) {
    key += word;
    if (used && !master->empty()) {
      const std::optional<std::string> stamp = Stamp(master->string());
      if (!stamp) return std::nullopt;
      key += " " + *stamp;
    } else {
      // A master that is not used still gets its line, so a bias path set for a bias run leaves
      // the key as it was.
      key += " -";
    }
    key += "\n";
  }
  std::vector<std::string> stamps;
  stamps.reserve(frames.size());
  for (const std::string& name : SortedNames(frames)) {
    std::optional<std::string> stamp = Stamp(name);
    if (!stamp) return std::nullopt;
    stamps.push_back("frame " + *stamp + "\n");
  }
  for (const std::string& stamp : stamps) key += stamp;
  return key;
}

std::string MasterNoteText(const MasterNote& note) {
  if (note.Source == MasterSource::Given) return {};
  const char* word = note.Kind == MasterKind::DarkFlat ? "dark flat" : KindWord(note.Kind);
  const Msg id = note.Source == MasterSource::Reused        ? Msg::CalMasterReused
                 : note.Source == MasterSource::BuiltNotKept ? Msg::CalMasterMadeNotKept
                                                             : Msg::CalMasterMade;
  return PluralText(id, std::int64_t(note.Frames), word, note.Frames);
}

RunOutcome CachedMasterRun(const std::vector<std::string>& frames, const MasterRunOptions& asked,
                           const fs::path& folder, MasterNote& note, RunObserver& observer) {
  note = MasterNote{};
  note.Kind = asked.Kind;
  note.Frames = frames.size();
  MasterRunOptions options = asked;
  const std::vector<std::string> sorted = SortedNames(frames);
  const std::string slot = SlotName(asked.Kind, sorted);
  const fs::path master = folder / (slot + ".fits");
  const fs::path keyFile = folder / (slot + ".key");
  std::error_code failed;
  fs::create_directories(folder, failed);
  // Creating a folder that exists succeeds even if it is read-only, hence the separate question
  // about writing.
  if (failed || !fs::is_directory(folder, failed) || ::access(folder.c_str(), W_OK) != 0) {
    const RunOutcome outcome = MasterRun(sorted, options, observer);
    note.Source = MasterSource::BuiltNotKept;
    note.Path = options.Output.empty() ? MasterFileName(options.Kind) : options.Output;
    return outcome;
  }
  // Taken before the frames are read: a frame that changes during the run then no longer matches
  // its stamp, and the next run makes the master again.
  const std::optional<std::string> key = MasterCacheKey(frames, asked);
  if (key) {
    // The kept key ends with the master's own stamp: a master changed or replaced since is
    // not the one the key speaks of.
    const std::optional<std::string> masterStamp = Stamp(master.string());
    if (masterStamp && ReadWhole(keyFile) == *key + "master " + *masterStamp + "\n") {
      std::error_code ignored;
      fs::last_write_time(keyFile, fs::file_time_type::clock::now(), ignored);  // used now
      note.Source = MasterSource::Reused;
      note.Path = master;
      return RunOutcome::Done;
    }
  }
  // Made again: the old key goes first, so that no key speaks of a master half replaced.
  fs::remove(keyFile, failed);
  const fs::path part = folder / (slot + PartSuffix() + ".fits");
  options.Output = part;
  const RunOutcome outcome = MasterRun(sorted, options, observer);
  // The former master may still lie in the slot, but its key is gone, so it will not be reused.
  if (outcome != RunOutcome::Done) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return outcome;
  }
  fs::rename(part, master, failed);
  if (failed) {
    // Left where it was written: this run still has its master.
    note.Source = MasterSource::BuiltNotKept;
    note.Path = part;
    return RunOutcome::Done;
  }
  note.Source = MasterSource::Built;
  note.Path = master;
  // Stamped after the rename because the stamp holds the path, which must be the final one.
  const std::optional<std::string> masterStamp = Stamp(master.string());
  if (key && masterStamp) {
    const fs::path keyPart = folder / (slot + PartSuffix() + ".key-part");
    {
      std::ofstream out(keyPart, std::ios::binary | std::ios::trunc);
      out << *key << "master " << *masterStamp << "\n";
      // Closing flushes the text, so a full disk shows in the stream's state before the key is put
      // in place.
      out.close();
      if (!out) {
        fs::remove(keyPart, failed);
        return RunOutcome::Done;
      }
    }
    fs::rename(keyPart, keyFile, failed);
    if (failed) fs::remove(keyPart, failed);
  }
  Prune(folder);
  return RunOutcome::Done;
}

}  // namespace framestack
