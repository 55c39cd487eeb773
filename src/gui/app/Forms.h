// The program's three windows and the session the settings file keeps of them.
#pragma once

#include <memory>

namespace framestack::gui {

class TMainForm;
class TProgressForm;
class TImageForm;

// The three windows, created in start-up order: main, progress (hidden), result (hidden).
struct TForms {
  std::unique_ptr<TMainForm> MainForm;
  std::unique_ptr<TProgressForm> ProgressForm;
  std::unique_ptr<TImageForm> ImageForm;
  TForms();
  ~TForms();
  TForms(TForms&&) noexcept;

  // The window places and the last folder, as the settings file keeps them.
  void RestoreSession();
  void SaveSession() const;
};

TForms CreateForms();

}  // namespace framestack::gui
