/*
 * Builds the command line, runs the chosen subcommand and turns every outcome into an exit status.
 * The subcommands' callbacks run inside app.parse and leave their status in exitCode; exceptions
 * that are not parse errors reach RunCommandLine, which prints them and returns 1.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "cli/commands/Commands.h"
#include "cli/Terminal.h"
#include "core/base/Messages.h"

namespace framestack::cli {

namespace {

// Output lost on a full or closed stdout is a failure, not a success.
bool StdoutWritten() {
  const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (!ok) {
    // Saved first, since later calls may change errno.
    const int error = errno;
    PrintMessage(Text(Msg::CliOutputCannotWrite, SystemErrorText(error)));
    std::clearerr(stdout);
  }
  return ok;
}

int RunCommandLineUnguarded(int argc, const char* const* argv) {
  CLI::App app{"framestack-cli: combine series of astronomical frames, flatten backgrounds"};
  app.require_subcommand(1);
  int exitCode = 0;
  AddInfoCommand(app, exitCode);
  AddCombineCommands(app, exitCode);
  AddNormaliseCommand(app, exitCode);
  AddAlignCommand(app, exitCode);
  AddMeasureCommand(app, exitCode);
  auto previous = SetMessageHandler(PrintMessage);
  int status = 0;
  try {
    app.parse(argc, argv);
    status = exitCode;
  } catch (const CLI::ParseError& e) {
    status = app.exit(e);
    // Help also arrives as a ParseError but exits with 0; every other one, including a
    // ValidationError thrown by a callback, becomes 2.
    if (status != 0) status = 2;
  } catch (...) {
    SetMessageHandler(std::move(previous));
    throw;
  }
  SetMessageHandler(std::move(previous));
  if (!StdoutWritten()) status = 1;
  return status;
}

}  // namespace

int RunCommandLine(int argc, const char* const* argv) {
  try {
    return RunCommandLineUnguarded(argc, argv);
  } catch (const std::exception& e) {
    PrintMessage(e.what());
  } catch (...) {
    PrintMessage(Text(Msg::CliUnexpected));
  }
  return 1;
}

}  // namespace framestack::cli
