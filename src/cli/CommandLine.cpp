#include <cstdio>

#include "cli/Commands.h"
#include "cli/Terminal.h"
#include "core/Messages.h"

namespace framestack::cli {

int RunCommandLine(int argc, const char* const* argv) {
  CLI::App app{"framestack-cli: combine series of astronomical frames, flatten backgrounds"};
  app.require_subcommand(1);
  int exitCode = 0;
  AddInfoCommand(app, exitCode);
  AddCombineCommands(app, exitCode);
  AddNormaliseCommand(app, exitCode);
  AddAlignCommand(app, exitCode);
  auto previous = SetMessageHandler(PrintMessage);
  int status = 0;
  try {
    app.parse(argc, argv);
    status = exitCode;
  } catch (const CLI::ParseError& e) {
    status = app.exit(e);
    if (status != 0) status = 2;
  }
  SetMessageHandler(std::move(previous));
  return status;
}

}  // namespace framestack::cli
