// Helpers for the window tests: isolated settings, frames on disk, reading results back.
#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/io/frame/MyGlobal.h"

class QListWidget;
class QMessageBox;

namespace framestack::gui::test {

// Keeps QSettings and the cache location of this test program inside folder; call before any
// QSettings exists.
void IsolateSettings(const QString& folder);

// Writes a width x height 16-bit RGB TIFF frame; pixel(x, y) gives each pixel.
void WriteFrame(const QString& path, int width, int height,
                const std::function<Rgb16(int x, int y)>& pixel);

// The pixels of a TIFF file as this program writes them (little-endian RGB16 from byte 192).
std::vector<Rgb16> ReadResultPixels(const QString& path, int width, int height);

// Selects exactly the given rows of list (clearing the others).
void SelectRows(QListWidget& list, const QList<int>& rows);

// The message boxes on screen now.
QList<QMessageBox*> VisibleMessageBoxes();
// Closes every message box on screen.
void CloseMessageBoxes();

}  // namespace framestack::gui::test
