/*
 * Registers the colour options and later turns their texts into PrepareOptions. The checks run
 * while the command line is parsed, and ColourOptions parses the same texts again, so it relies on
 * them having passed and reports no error itself.
 */
#include "cli/ColourOptions.h"

#include "core/base/Messages.h"
#include "core/base/Paths.h"

namespace framestack::cli {

void AddColourOptions(CLI::App& command, std::string& debayer, std::string& bayer,
                      std::string& whiteBalance) {
  command
      .add_option("--debayer", debayer,
                  "How frames of colour cameras (a Bayer mosaic) become colour: rcd, vng, "
                  "bilinear, or none (kept as one grey channel)")
      ->check(CLI::IsMember({"rcd", "vng", "bilinear", "none"}))
      ->capture_default_str();
  // Has no default to show; the checks return an empty string for an accepted text, as CLI11
  // expects.
  command
      .add_option("--bayer", bayer,
                  "The Bayer pattern of every grey frame, whatever its header says: RGGB, BGGR, "
                  "GRBG or GBRG")
      ->check([](const std::string& text) {
        return ParseBayerPattern(text) ? std::string() : Text(Msg::CliBayerPatternBad);
      });
  command
      .add_option("--white-balance", whiteBalance,
                  "Multipliers of a mosaic's red, green and blue before debayering: camera (a "
                  "camera raw file's own; none for FITS), none, or R:G:B")
      ->check([](const std::string& text) {
        // The probe is thrown away: only whether the text parses matters here.
        PrepareOptions probe;
        return ParseWhiteBalance(text, probe) ? std::string() : Text(Msg::CliWhiteBalanceBad);
      })
      ->capture_default_str();
}

PrepareOptions ColourOptions(const std::string& debayer, const std::string& bayer,
                             const std::string& whiteBalance) {
  PrepareOptions options;
  options.Debayer = ParseDebayerMethod(debayer);  // "none" gives no method
  // Lower case is accepted, so rggb is stored as RGGB.
  options.ForcedPattern = UpperAscii(bayer);
  ParseWhiteBalance(whiteBalance, options);
  return options;
}

}  // namespace framestack::cli
