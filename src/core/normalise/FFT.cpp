// To be written.
#include "core/normalise/FFT.h"

#include "core/Messages.h"

namespace framestack {
// Both transforms throw IoError unconditionally, so BackgroundMaps leaves by exception before any
// map is written.
void ForwardFFT10x10(const std::uint16_t*, ComplexSingle*) { throw IoError("not built yet"); }
void InverseFFT3600x3600(const ComplexSingle*, std::uint16_t*) { throw IoError("not built yet"); }
}  // namespace framestack
