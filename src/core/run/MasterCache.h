// Masters kept between runs. A master made from frames is kept in a cache folder under a name
// given by its kind and its frames' names, beside a key file that says what it was made from:
// each frame's name, size and modification time (frames in name order), what changes the
// master (its kind, the method, the masters taken away from it, each by its name, size and
// time) and the kept master's own size and time. A kept master is used only when the key
// made now equals the kept one exactly; else it is made again and replaces the one kept.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/run/MasterRun.h"

namespace framestack {

// The key of a master made from frames with options (its Output and the options that do not
// change the master's samples are not part of it); nothing when a frame or a master it is
// calibrated by cannot be looked at.
std::optional<std::string> MasterCacheKey(const std::vector<std::string>& frames,
                                          const MasterRunOptions& options);

// How a master of a run came to be: given as a file, made and kept, made for the run only
// (the cache folder could not be written), or the kept one used again.
enum class MasterSource { Given, Built, BuiltNotKept, Reused };
struct MasterNote {
  MasterKind Kind = MasterKind::Bias;
  MasterSource Source = MasterSource::Given;
  std::filesystem::path Path;
  std::size_t Frames = 0;  // 0 for a master given as a file
};

// What a person reads of how a master came to be (empty for a master given as a file).
std::string MasterNoteText(const MasterNote& note);

// How many masters a cache folder keeps; the ones used longest ago go first.
inline constexpr std::size_t MostCachedMasters = 24;

// The master of frames (made as MasterRun makes it, from the frames in name order) taken from
// folder when its key matches, else made into folder, replacing what was kept for the same
// frames' names. Where folder cannot be made or written into, the master is made at
// options.Output and not kept. note says where the master is and how it came to be. A
// master that cannot be keyed is made without a key, so it is not used again.
RunOutcome CachedMasterRun(const std::vector<std::string>& frames, const MasterRunOptions& options,
                           const std::filesystem::path& folder, MasterNote& note,
                           RunObserver& observer);

}  // namespace framestack
