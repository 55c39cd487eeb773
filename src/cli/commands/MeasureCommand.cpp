// measure: the quality figures of every frame (stars, FWHM, roundness, sky level and noise),
// so that a user can see which frames of a series are trailed, cloudy or out of focus.
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands/Commands.h"
#include "core/align/Align.h"
#include "core/align/FrameSelection.h"
#include "core/align/Quality.h"
#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"

namespace framestack::cli {

void AddMeasureCommand(CLI::App& app, int& exitCode) {
  auto* measure = app.add_subcommand(
      "measure", "Measure every frame: stars, FWHM, roundness, sky level and noise");
  auto files = std::make_shared<std::vector<std::string>>();
  auto json = std::make_shared<bool>(false);
  measure->add_flag("--json", *json, "One JSON object per frame, one per line");
  measure->add_option("FRAME", *files, "Frames")->required();
  measure->callback([files, json, &exitCode] {
    int status = 0;
    TImgRec image;
    PixelBuffer buffer;
    for (const std::string& file : *files) {
      image = TImgRec{};
      try {
        LoadAndTransformImage(file, image, buffer, 16, true, true);
      } catch (const std::bad_alloc&) {
        image.Loaded = false;
        ShowMessage(Text(Msg::CliInfoNoMemory, file));
      } catch (const std::exception& e) {
        image.Loaded = false;
        ShowMessage(e.what());
      }
      const std::vector<float> luminance =
          image.Loaded ? LoadedLuminance(image, buffer) : std::vector<float>{};
      if (luminance.empty()) {
        if (image.Loaded)
          ShowMessage(file + ": neither a grey nor an RGB frame");
        else
          ShowMessage(file + ": " +
                      (image.FileName == " -" ? "file not found" : "cannot be loaded"));
        status = 1;
        continue;
      }
      const AlignOptions options = MeasureOptions();
      const FrameQuality q = MeasureQuality(luminance, image.Width, image.Height, options);
      if (*json) {
        nlohmann::ordered_json j;
        j["frame"] = file;
        j["stars"] = q.Stars;
        j["measured"] = q.Measured;
        j["fwhm"] = q.Fwhm;
        j["roundness"] = q.Roundness;
        j["background"] = q.Background;
        j["noise"] = q.Noise;
        std::printf(
            "%s\n",
            j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
      } else {
        std::printf(
            "%s: %d stars, FWHM %.3f px, roundness %.3f (%d measured), background %.2f, noise "
            "%.2f\n",
            file.c_str(), q.Stars, q.Fwhm, q.Roundness, q.Measured, q.Background, q.Noise);
      }
    }
    std::fflush(stdout);
    exitCode = status;
  });
}

}  // namespace framestack::cli
