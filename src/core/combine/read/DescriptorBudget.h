// How many files a run may hold open: the reading threads and the pool of open frames both
// stay within the process's soft limit, whatever the number of frames.
#pragma once

#include <cstddef>

namespace framestack {

// Descriptors the process may still open under its soft limit (a large number when there
// is no limit).
std::size_t DescriptorRoom();

// Descriptors each reading thread may hold beside the pool of open frames: one frame opened
// for a read, and while decoding, the decoder's file and the cache file it writes.
constexpr std::size_t DescriptorsPerThread = 2;
// Kept free for the result file and what the front end opens meanwhile.
constexpr std::size_t ReservedDescriptors = 4;
// The pool of frames kept open for the whole run holds at most this many.
constexpr std::size_t MostOpenFrames = 256;

// threads, or fewer when the descriptors left do not let each have its own (at least 1).
int ThreadsWithinDescriptors(int threads);

// Frames to keep open for the run beside threads reading threads: at most a quarter of the
// descriptors they leave, at most MostOpenFrames.
std::size_t OpenFramePoolSize(int threads);

}  // namespace framestack
