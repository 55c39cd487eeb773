// Checks a run makes before it reads a pixel: every frame exists, its reader accepts it, it
// has the size of the size-giving frame, and no output would overwrite an input.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/prepare/PreparedFrames.h"
#include "core/io/frame/MyGlobal.h"

namespace framestack {

// Describes every frame (headers only where the format allows) into described (one record
// per frame, in order). Fails on the first frame that is missing ("Soubor <name> nebyl
// nalezen."), that its reader refuses (the reader's own messages), or whose size differs from
// frames[sizeIndex] ("Snimek <name> ma jiny rozmer (w x h) nez prvni oznaceny snimek (W x H).").
// The message is shown through ShowMessage; returns false on failure.
// sameSize false leaves the sizes unchecked (the align command takes frames of any size).
// prepare: how mosaic frames are described (as the colour frames they become).
bool CheckSeries(const std::vector<std::string>& frames, std::size_t sizeIndex,
                 std::vector<TImgRec>& described, bool sameSize = true,
                 const PrepareOptions& prepare = {});

enum class PixelCheck { Passed, Failed, Cancelled };

// Hears of each frame that CheckPixelData decoded whole and accepted, with its record and
// pixels (16 bits a sample, as LoadAndTransformImage gives them); it may take the buffer
// (move from it) so that the run need not decode the frame again.
using KeepDecodedFrame =
    std::function<void(std::size_t frame, const TImgRec& image, PixelBuffer& buffer)>;

// Reads the pixel data of every described frame as a run will: a frame read in place must
// hold all its data; any other frame is decoded whole (and its pixels dropped again). Fails
// on the first frame that does not load, or whose decoded size or channels differ from its
// record; the reader's messages and "Snimek <name> nelze nacist." are shown. Polls
// cancelRequested after every frame.
PixelCheck CheckPixelData(const std::vector<std::string>& frames,
                          const std::vector<TImgRec>& described,
                          const std::function<bool()>& cancelRequested = {},
                          const KeepDecodedFrame& keep = {});

}  // namespace framestack
