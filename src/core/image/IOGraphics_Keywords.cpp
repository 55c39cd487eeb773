// Keyword-line routines: to be written.
#include "core/image/IOGraphics.h"

namespace framestack {
// The line comes back unchanged, comment included.
std::string StripComment(const std::string& line) { return line; }
// The output argument keeps the caller's value, as in the two routines below.
void ReadIntegerKeyword(const std::string&, const std::string&, std::int32_t&) {}
void ReadRealKeyword(const std::string&, const std::string&, double&) {}
void ReadStringKeyword(const std::string&, const std::string&, std::string&) {}
}  // namespace framestack
