#include "cli/Commands.h"

int main(int argc, char** argv) { return framestack::cli::RunCommandLine(argc, argv); }
