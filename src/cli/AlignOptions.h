// The alignment options shared by the align command and the four combine commands.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "core/align/Align.h"
#include "core/run/StackingRun.h"

namespace framestack::cli {

struct AlignArguments {
  std::string method;  // "stars" or "phase"; empty: not aligned
  std::string transform = "similarity";
  std::string interpolation = "lanczos3";
  int reference = 1;  // from 1
  std::string transformsFile;
  bool verbose = false;
  bool strict = false;
  bool skipBadFrames = false;
};

// Adds --align, --transform, --reference, --interpolation, --transforms, --verbose,
// --strict and --skip-bad-frames to command; alignDefaultsToStars for the align command.
void AddAlignOptions(CLI::App& command, AlignArguments& args, bool alignDefaultsToStars);

// Throws CLI::ValidationError when --reference is below 1, naming the valid range 1 to
// frames (a number above it is the run's to refuse, with its own text).
void CheckReferenceArgument(const AlignArguments& args, std::size_t frames);

// The core's options for args (Reference counted from 0).
AlignOptions ToAlignOptions(const AlignArguments& args);

// A combine's alignment: on when --align was given.
void ApplyAlignArguments(const AlignArguments& args, StackingOptions::AlignmentOptions& alignment);

}  // namespace framestack::cli
