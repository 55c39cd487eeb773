#pragma once

#include <CLI/CLI.hpp>

namespace framestack::cli {

// Each adds its subcommand(s) to app; the callback sets exitCode.
void AddInfoCommand(CLI::App& app, int& exitCode);
void AddCombineCommands(CLI::App& app, int& exitCode);
void AddNormaliseCommand(CLI::App& app, int& exitCode);
void AddAlignCommand(CLI::App& app, int& exitCode);
void AddMeasureCommand(CLI::App& app, int& exitCode);

// Runs the command line in-process; returns the exit status (0, 1, 2 usage, 128 + signal
// cancelled). An exception that escapes a command is shown and gives 1, as does output that
// cannot be written to stdout.
int RunCommandLine(int argc, const char* const* argv);

}  // namespace framestack::cli
