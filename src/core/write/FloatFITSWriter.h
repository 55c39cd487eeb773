// A float32 FITS image with given header cards, written whole under a temporary name and
// renamed into place.
#pragma once

#include <string>
#include <vector>

namespace framestack {

// planes: channels planes of width x height floats, top row first; two axes for one channel,
// three otherwise. cards: a frame's header cards, of which those CopiedHeaderCards keeps are
// written. Throws IoError naming the file when it cannot be written.
void WriteFloatFits(const std::string& path, int width, int height, int channels,
                    const std::vector<float>& planes, const std::vector<std::string>& cards,
                    const std::vector<std::string>& history);

}  // namespace framestack
