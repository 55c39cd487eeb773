// The small stretched view of a frame beside the file list.
#pragma once

#include <QImage>
#include <cstdint>

namespace framestack::gui {

// A small view of a frame's 16-bit samples (channels interleaved, 1 or 3 a pixel) at most
// longest pixels on its longer side, stretched between its darkest and brightest samples.
QImage StretchedPreview(const std::uint16_t* samples, int width, int height, int channels,
                        int longest);

}  // namespace framestack::gui
