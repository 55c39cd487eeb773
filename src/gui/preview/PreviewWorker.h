// Looks at frames off the window's thread, one at a time, answering only the newest request.
#pragma once

#include <QDir>
#include <QImage>
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

class QThreadPool;

namespace framestack::gui {

class TPreviewWorker : public QObject {
  Q_OBJECT

 public:
  explicit TPreviewWorker(QObject* parent = nullptr);
  ~TPreviewWorker() override;

  // Looks at previewName (for its view) and infoName (for its line, none when empty) in
  // folder; an earlier request not yet answered is dropped.
  void Request(const QDir& folder, const QString& previewName, const QString& infoName);
  // Reads name in folder whole for the result window, stretched as the preview is.
  void Open(const QDir& folder, const QString& name);
  // Drops every request and waits for the one being worked on.
  void Stop();

 signals:
  // The answer to the newest request, on the window's thread; mosaic: the frame of the line
  // is a colour camera's.
  void Glanced(const QString& file, bool hasInfo, const QString& info, const QImage& view,
               bool mosaic);
  // The frame Open asked for (a null view when it could not be read).
  void Opened(const QString& file, const QString& info, const QImage& view);

 private:
  QThreadPool* pool_;
  // Opening is asked for once, by a double click: a new glance does not drop it.
  QThreadPool* openPool_;
  std::shared_ptr<std::atomic<int>> generation_;
};

}  // namespace framestack::gui
