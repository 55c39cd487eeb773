// The options of one-shot-colour frames, shared by the combine commands and align.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "core/prepare/PreparedFrames.h"

namespace framestack::cli {

// Adds --debayer, --bayer and --white-balance to command, parsed into the given texts.
void AddColourOptions(CLI::App& command, std::string& debayer, std::string& bayer,
                      std::string& whiteBalance);

// The preparation the texts ask for (checked by the options' own checks).
PrepareOptions ColourOptions(const std::string& debayer, const std::string& bayer,
                             const std::string& whiteBalance);

}  // namespace framestack::cli
