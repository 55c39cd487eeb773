// Checks of a tile-compressed image's table and tiles, made before the library decodes a tile:
// a table or a tile that lies about its sizes is refused here instead of overrunning the
// library's decoders.
#pragma once

#include <fitsio.h>

#include <cstddef>
#include <vector>

namespace framestack {

// The compressed image of the current HDU (axes: its image axes): one table row for each tile,
// no tile vastly larger than the image, every tile's bytes inside the heap, and each RICE,
// GZIP, PLIO and HCOMPRESS tile's stream consistent with its tile. False (or a library status
// in status) when not.
bool CompressedTableIsSound(fitsfile* file, const std::vector<LONGLONG>& axes, int& status);
// Every RICE_1, GZIP, PLIO_1 and HCOMPRESS_1 tile of band (of bands) of the current compressed
// HDU: each stream consistent with its tile.
bool CompressedTilesAreSound(fitsfile* file, const std::vector<LONGLONG>& axes, std::size_t band,
                             std::size_t bands, int& status);

}  // namespace framestack
