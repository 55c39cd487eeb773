/*
 * Defines AddNormaliseCommand with an empty body: it registers no subcommand.
 */
#include "cli/Commands.h"

namespace framestack::cli {

void AddNormaliseCommand(CLI::App&, int&) {}

}  // namespace framestack::cli
