// Every file a run will write, decided and checked before the run computes anything: none of
// them may be an input (also through symbolic or hard links), another output, a folder, a
// device or any other file that is not a regular one, and each must lie in a folder that
// exists (or can be made) and takes a new file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/io/frame/MyGlobal.h"

namespace framestack {

// What an output is: it decides the texts of the refusals and whether its folder is made.
enum class OutputRole {
  Result,           // a combine's result; its folder is made when missing
  NormalisedFrame,  // one of Normalise's frames; its folder is made when missing
  Preview,          // an 8-bit view beside a result; its folder must exist
  LinearResult,     // a combine's result before the tone step (FITS); its folder is made
  RejectionMap,     // the samples a clipping combine rejected (FITS); its folder is made
  AlignedFrame,     // one of the align command's frames; its folder is made when missing
  Transforms,       // the align command's transforms (JSON); its folder must exist
};

struct PlannedOutput {
  std::filesystem::path Path;
  OutputRole Role = OutputRole::Result;
};

class OutputPlan {
 public:
  OutputPlan() = default;
  // Removes every folder that Check made and that is still empty, so that a refused, failed
  // or cancelled run leaves no new empty folder behind.
  ~OutputPlan();
  OutputPlan(const OutputPlan&) = delete;
  OutputPlan& operator=(const OutputPlan&) = delete;

  void Add(std::filesystem::path path, OutputRole role);
  const std::vector<PlannedOutput>& Outputs() const { return outputs_; }

  enum class Verdict {
    Passed,
    Refused,    // an output would replace an input or another output, or is no regular file
    Failed,     // a folder cannot be made or written
    Cancelled,  // cancelRequested said so; no message
  };
  // Checks every output against the frames (and the data files their records name, as for
  // BIF) and makes the folders. On the first fault shows its message through ShowMessage.
  // Polls cancelRequested as it goes. Makes a fixed number of file-system calls per frame
  // and per output whatever their number.
  Verdict Check(const std::vector<std::string>& frames, const std::vector<TImgRec>& described,
                const std::function<bool()>& cancelRequested = {});

  // The file-system calls the last Check made (stat, lstat, mkdir, open, unlink).
  std::size_t FileSystemCalls() const { return calls_; }

 private:
  bool CheckFolder(const std::filesystem::path& folder, const PlannedOutput& first);

  std::vector<PlannedOutput> outputs_;
  std::vector<std::filesystem::path> created_;  // deepest first
  std::size_t calls_ = 0;
};

// What a run that the plan stopped ends with: Refused, Failed or Cancelled as the verdict says.
RunOutcome StoppedRunOutcome(OutputPlan::Verdict verdict);

}  // namespace framestack
