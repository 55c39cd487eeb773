// Decoding untrusted compressed data where a fault of the decoding library cannot take the
// program down: the decoding runs in a child process (forked once per frame) with a memory
// and a time limit and leaves its output in memory shared with the parent. A crash, a limit
// or a timeout ends in "File X cannot be decoded: <reason>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/base/SharedBlock.h"

namespace framestack {

struct DecoderLimits {
  std::int64_t memoryBytes = 0;  // beyond what the process held when it forked
  int seconds = 60;
};

// What a decoder child hands back besides its bytes.
struct DecoderValues {
  std::int64_t value[4] = {};
};

// Runs decode(out, values) in a child process; out holds outBytes. Returns the values once the
// child has delivered; deliver(out, values) runs in this process before the shared memory is
// released. An IoError that decode throws is thrown here with its text; a child killed by a
// signal, by its memory limit or its time limit is an IoError naming fileName. The limits can
// be shortened (FRAMESTACK_DECODER_SECONDS) and a fault provoked (FRAMESTACK_DECODER_FAULT =
// crash, hang, allocate) from the environment, for tests.
void DecodeInChild(
    const std::string& fileName, std::size_t outBytes, const DecoderLimits& limits,
    const std::function<void(std::uint8_t* out, DecoderValues& values)>& decode,
    const std::function<void(const std::uint8_t* out, const DecoderValues& values)>& deliver);

// Asked by a decoder child for the block it hands back beside its fixed bytes, once it knows
// how large the block is: memory shared with the parent, bytes long. It may be a mapping an
// earlier decoding of this process wrote into (see KeptMapping): the child writes every byte
// it hands back. Throws std::bad_alloc when it cannot be had.
using BlockRequest = std::function<std::uint8_t*(std::size_t bytes)>;

// DecodeInChild whose child may also ask (once) for a block of the size it found, so that one
// child both describes and decodes a file whose size only it can tell. Returns the block the
// child filled (nullptr when it asked for none), mapped in this process: its size is what the
// child asked for, and the caller checks it against what the child described. The block is
// shared with no other child; once it goes, its mapping is kept for another decoding.
std::shared_ptr<SharedBlock> DecodeInChildWithBlock(
    const std::string& fileName, std::size_t outBytes, const DecoderLimits& limits,
    const std::function<void(std::uint8_t* out, DecoderValues& values, const BlockRequest& block)>& decode,
    const std::function<void(const std::uint8_t* out, const DecoderValues& values)>& deliver);

// True in a decoder child.
bool InDecoderChild();

// Whether untrusted frames go to a child at all in this build.
bool DecodersRunInChildren();

// Held (shared) by every use of a decoding library in this process: a child is only forked
// while no thread is inside one, so that it never inherits one of the library's locks taken.
std::shared_lock<std::shared_mutex> LibraryUseLock();

}  // namespace framestack
