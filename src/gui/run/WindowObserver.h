// The run's observer on its worker thread: hands every report to the run control on the
// windows' thread.
#pragma once

#include <memory>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/run/MasterCache.h"
#include "core/stats/ToneTable.h"

namespace framestack::gui {

class TRunControl;
class TRunGate;
class TLinearResult;

// Copies a strip's pixels before handing them over, since the run reuses its buffers once
// the call returns; waits after each strip until the windows have drawn it.
class TWindowObserver : public RunObserver {
 public:
  TWindowObserver(TRunControl* control, bool combine, std::shared_ptr<TRunGate> gate);

  void RunStarted(std::int32_t width, std::int32_t height) override;
  void Progress(int percent) override;
  void AlignmentProgress(int done, int total) override;
  void StripFinished(const ResultStrip& strip) override;
  bool CancelRequested() override;
  // The result before its tone step, handed over by a finished run, and its run's band.
  void ResultHeld(std::shared_ptr<const TLinearResult> linear, const ToneBand& band,
                  bool fromImage);
  // The masters are being made or the lights calibrated (their checks passed), before the
  // combine starts.
  void CalibrationStarted();
  // How the run's calibration masters came to be (before the combine starts).
  void MastersReady(std::vector<MasterNote> notes);
  void Ended(RunOutcome outcome);

 private:
  template <typename Call>
  void Post(Call call);

  TRunControl* control_;
  bool combine_;
  std::shared_ptr<TRunGate> gate_;
};

}  // namespace framestack::gui
