// Small writers of FITS and BIF frames for the demo, the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace framestack::tools {

// A BITPIX 16 FITS frame: big-endian, rows bottom first, three planes (NAXIS3 3) when
// channels is 3. samples: width x height x channels values, top row first, interleaved.
// Samples are stored with BZERO 32768, so every value loads back unchanged; a telescope
// containing "SDO" stores value - 100 (clamped) with BZERO 0 instead, as the loader adds
// that instrument's offset of 100. telescope may be empty (no TELESCOP card).
// Throws IoError when the file cannot be written.
void WriteFITS16(const std::string& path, int width, int height, int channels,
                 const std::uint16_t* samples, const std::string& telescope);

// A BIF frame of WORD samples, top row first, interleaved. With separateDataFile the pixels
// go to "<header stem>.raw" beside the header, which names it; otherwise they follow the
// header text in the header file itself. bigEndian selects BYTEORDER MAC over PC.
// Throws IoError when a file cannot be written.
void WriteBIF(const std::string& headerPath, int width, int height, int channels,
              const std::uint16_t* samples, bool separateDataFile, bool bigEndian);

}  // namespace framestack::tools
