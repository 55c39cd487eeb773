/*
 * Runs looks at frames on two single-thread pools and hands the answers back as queued calls on
 * this object's own thread. Glances share a counter that Request and Stop raise; a job or answer
 * carrying an older number is dropped. Opening bypasses the counter, so later glances leave it
 * alone.
 */
#include "gui/preview/PreviewWorker.h"

#include <QPointer>
#include <QThreadPool>

#include "gui/preview/FrameGlance.h"

namespace framestack::gui {

TPreviewWorker::TPreviewWorker(QObject* parent)
    : QObject(parent),
      pool_(new QThreadPool(this)),
      openPool_(new QThreadPool(this)),
      generation_(std::make_shared<std::atomic<int>>(0)) {
  // One preview at a time: a look at a large frame reads it whole.
  pool_->setMaxThreadCount(1);
  openPool_->setMaxThreadCount(1);
}

TPreviewWorker::~TPreviewWorker() {
  Stop();
}

// The counter goes up first, so a running glance gives up at its next check. Clearing drops jobs
// not yet started; the waits then let running ones end while this object still exists. An opening
// in progress runs to its end.
void TPreviewWorker::Stop() {
  ++*generation_;
  pool_->clear();
  openPool_->clear();
  pool_->waitForDone();
  openPool_->waitForDone();
}

// The size cap in GlanceAt still holds here: a larger frame is answered with its line and a null
// view.
void TPreviewWorker::Open(const QDir& folder, const QString& name) {
  QPointer<TPreviewWorker> self(this);
  openPool_->start([self, folder, name] {
    // A frame of any size: the view takes its own size (within what a picture can hold).
    const TGlance glance = GlanceAt(
        name, folder.absoluteFilePath(name), true, [] { return false; }, 1 << 15);
    QMetaObject::invokeMethod(
        self.data(),
        [self, name, info = glance.info, view = glance.view] {
          if (self) emit self->Opened(name, info, view);
        },
        Qt::QueuedConnection);
  });
}

void TPreviewWorker::Request(const QDir& folder, const QString& previewName,
                             const QString& infoName) {
  // If job 5 is running when this makes the counter 6, job 5 finds 6 != 5 and ends without an
  // answer.
  const int generation = ++*generation_;
  pool_->clear();
  QPointer<TPreviewWorker> self(this);
  auto latest = generation_;
  pool_->start([self, latest, generation, folder, previewName, infoName] {
    const auto stale = [&] { return latest->load() != generation; };
    if (stale()) return;
    TGlance info;
    TGlance preview;
    if (!infoName.isEmpty()) {
      // When both names are the same, one look serves for line and view, so the file is not read
      // twice.
      info = GlanceAt(infoName, folder.absoluteFilePath(infoName), infoName == previewName, stale);
      if (infoName == previewName) preview = info;
    }
    if (!previewName.isEmpty() && previewName != infoName) {
      preview = GlanceAt(previewName, folder.absoluteFilePath(previewName), true, stale);
    }
    if (stale()) return;
    const bool hasInfo = !infoName.isEmpty();
    QMetaObject::invokeMethod(
        self.data(),
        [self, latest, generation, previewName, hasInfo, info = info.info, view = preview.view,
         mosaic = info.mosaic] {
          // Checked once more on delivery, since a newer request can arrive while this answer
          // waits in the event queue.
          if (self && latest->load() == generation)
            emit self->Glanced(previewName, hasInfo, info, view, mosaic);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace framestack::gui
