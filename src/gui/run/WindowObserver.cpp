/*
 * Relays a run's reports from its worker thread to the run control, which handles them on the
 * thread it lives in. Post queues a report as a call carrying its values, so the worker goes on at
 * once. Finished strips are the exception: the worker copies the pixels, arms the gate, posts the
 * drawing and waits for the gate. Cancelling travels the other way and is read straight from the
 * gate, past the event queue.
 */
#include "gui/run/WindowObserver.h"

#include <QImage>
#include <QMetaObject>
#include <cstring>

#include "gui/progress/RunGate.h"
#include "gui/run/RunControl.h"

namespace framestack::gui {

TWindowObserver::TWindowObserver(TRunControl* control, bool combine, std::shared_ptr<TRunGate> gate)
    : control_(control), combine_(combine), gate_(std::move(gate)) {}

template <typename Call>
void TWindowObserver::Post(Call call) {
  // Queued calls run in the order posted, from the event loop of control_'s thread; Qt drops those
  // still waiting when control_ is destroyed.
  QMetaObject::invokeMethod(control_, std::move(call), Qt::QueuedConnection);
}

void TWindowObserver::RunStarted(std::int32_t width, std::int32_t height) {
  Post([control = control_, width, height, combine = combine_] {
    control->RunStartedOnWindows(width, height, combine);
  });
}

void TWindowObserver::Progress(int percent) {
  Post([control = control_, percent] { control->ProgressOnWindows(percent); });
}

void TWindowObserver::AlignmentProgress(int done, int total) {
  Post([control = control_, done, total] { control->AlignmentOnWindows(done, total); });
}

void TWindowObserver::StripFinished(const ResultStrip& strip) {
  if (!combine_ || strip.Width <= 0 || strip.Rows <= 0) return;
  const auto rowBytes = static_cast<std::size_t>(strip.Width) * 3;
  if (strip.DisplayRGB.size() < rowBytes * static_cast<std::size_t>(strip.Rows)) return;
  QImage rows(strip.Width, strip.Rows, QImage::Format_RGB888);
  for (int y = 0; y < strip.Rows; ++y) {
    // Copied row by row because QImage pads its rows to multiples of four bytes: 5 pixels fill 15
    // bytes of a 16-byte row.
    std::memcpy(rows.scanLine(y), strip.DisplayRGB.data() + rowBytes * y, rowBytes);
  }
  if (gate_->Abandoned()) return;
  // Armed before posting, so that Open on the other thread cannot run ahead of Arm.
  gate_->Arm();
  Post([control = control_, gate = gate_, firstRow = strip.FirstRow, rows] {
    control->StripOnWindows(firstRow, rows);
    gate->Open();
  });
  gate_->WaitShown();
}

bool TWindowObserver::CancelRequested() {
  return gate_->CancelRequested();
}

void TWindowObserver::ResultHeld(std::shared_ptr<const TLinearResult> linear,
                                 const ToneBand& band, bool fromImage) {
  Post([control = control_, linear = std::move(linear), band, fromImage] {
    control->HoldResultOnWindows(linear, band, fromImage);
  });
}

void TWindowObserver::CalibrationStarted() {
  Post([control = control_] { control->CalibrationOnWindows(); });
}

void TWindowObserver::MastersReady(std::vector<MasterNote> notes) {
  Post([control = control_, notes = std::move(notes)] { control->MastersOnWindows(notes); });
}

void TWindowObserver::Ended(RunOutcome outcome) {
  Post([control = control_, outcome] { control->RunEnded(outcome); });
}

}  // namespace framestack::gui
