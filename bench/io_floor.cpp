// The floor under any combine run: read every input file once, as cat would, and write one
// result image of the frames' size with SaveImageToTIFF.
//
//   io_floor RESULT.tif WIDTH HEIGHT FRAME...
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/io/frame/MyGlobal.h"
#include "core/write/TIFFWriter.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: io_floor RESULT.tif WIDTH HEIGHT FRAME...\n");
    return 2;
  }
  const int W = std::atoi(argv[2]), H = std::atoi(argv[3]);
  std::vector<char> block(1 << 20);
  long long total = 0;
  for (int i = 4; i < argc; ++i) {
    int fd = ::open(argv[i], O_RDONLY);
    if (fd < 0) return 1;
    ssize_t got;
    while ((got = ::read(fd, block.data(), block.size())) > 0) total += got;
    ::close(fd);
  }
  std::vector<framestack::Rgb16> result(std::size_t(W) * H,
                                        framestack::Rgb16{1, 2, std::uint16_t(total)});
  try {
    framestack::SaveImageToTIFF(result.data(), W, H, argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
