// The main window's file list: its chosen files can be dragged (as the files of the folder
// shown) onto a frame group, or onto any program that takes files; they are only ever copied
// by such a drag, never moved.
#pragma once

#include <QDir>
#include <QList>
#include <QListWidget>
#include <QMimeData>
#include <QUrl>

namespace framestack::gui {

class TFileListBox : public QListWidget {
 public:
  explicit TFileListBox(QWidget* parent) : QListWidget(parent) {
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setDefaultDropAction(Qt::CopyAction);
  }

 protected:
  QStringList mimeTypes() const override { return {QStringLiteral("text/uri-list")}; }
  QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override {
    QList<QUrl> urls;
    const QDir folder = QDir::current();
    for (const QListWidgetItem* item : items)
      urls << QUrl::fromLocalFile(folder.absoluteFilePath(item->text()));
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
  }
  void startDrag(Qt::DropActions /*supportedActions*/) override {
    QListWidget::startDrag(Qt::CopyAction);
  }
};

}  // namespace framestack::gui
