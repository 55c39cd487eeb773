/*
 * Passes the frame's path to ReadFrameHeaderCards and returns its cards unchanged.
 */
#include "core/io/fits/FrameCards.h"

#include "core/io/fits/HeaderCards.h"

namespace framestack {

std::vector<std::string> FrameCards(const std::string& frame) {
  return ReadFrameHeaderCards(frame);
}

}  // namespace framestack
