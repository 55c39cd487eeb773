// How a series' alignment is told: one line per frame, and the transforms as JSON, one
// object per frame in list order.
#pragma once

#include <string>
#include <vector>

#include "core/align/Align.h"

namespace framestack {

// "<frame>: aligned, S stars, M matched, rms R px, matrix [[..]]" or
// "<frame>: not aligned: <reason>".
std::string DescribeAlignment(const std::string& frame, const FrameAlignment& alignment);

// [{"frame", "aligned", "matrix": [[a, b, tx], [c, d, ty]], "stars", "matched", "rms",
// "reason"}, ...], ending with a newline.
std::string TransformsJson(const std::vector<std::string>& frames,
                           const std::vector<FrameAlignment>& alignments);

// Writes TransformsJson to path in place of any older file; false (and a message shown) when
// it cannot be written.
bool WriteTransformsFile(const std::string& path, const std::vector<std::string>& frames,
                         const std::vector<FrameAlignment>& alignments);

}  // namespace framestack
