/*
 * Defines AddCombineCommands with an empty body: it registers no subcommand.
 */
#include "cli/Commands.h"

namespace framestack::cli {

void AddCombineCommands(CLI::App&, int&) {}

}  // namespace framestack::cli
