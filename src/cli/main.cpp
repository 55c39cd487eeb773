#include <cstdio>
#include <exception>

#include "cli/Commands.h"

int main(int argc, char** argv) {
  // Whatever escapes becomes a message and status 1, never an abort.
  try {
    return framestack::cli::RunCommandLine(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Neocekavana chyba.\n");
  }
  return 1;
}
