/*
 * Defines AddInfoCommand with an empty body: it registers no subcommand.
 */
#include "cli/Commands.h"

namespace framestack::cli {

void AddInfoCommand(CLI::App&, int&) {}

}  // namespace framestack::cli
