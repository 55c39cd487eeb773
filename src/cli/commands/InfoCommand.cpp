#include <cstdio>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands/Commands.h"
#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"

namespace framestack::cli {

namespace {

// Every field of the record but Bitmap, in declared order.
nlohmann::ordered_json RecordJson(const TImgRec& r) {
  nlohmann::ordered_json j;
  j["FileName"] = r.FileName;
  j["Width"] = r.Width;
  j["Height"] = r.Height;
  j["Channels"] = r.Channels;
  j["DataType"] = r.DataType;
  j["Loaded"] = r.Loaded;
  j["ErrorText"] = r.ErrorText;
  j["DarkLevels"] = r.DarkLevels;
  j["BrightLevels"] = r.BrightLevels;
  j["InstrumentOffset"] = r.InstrumentOffset;
  j["DataSize"] = r.DataSize;
  j["DataOffset"] = r.DataOffset;
  j["ColourPlanes"] = r.ColourPlanes;
  j["BytesPerPixel"] = r.BytesPerPixel;
  j["FileDataType"] = r.FileDataType;
  j["SwapBytes"] = r.SwapBytes;
  j["FlipRows"] = r.FlipRows;
  j["HasBZero"] = r.HasBZero;
  j["BZero"] = r.BZero;
  j["BScale"] = r.BScale;
  j["DataMin"] = r.DataMin;
  j["DataMax"] = r.DataMax;
  j["CRPix1"] = r.CRPix1;
  j["CRPix2"] = r.CRPix2;
  j["CRota2"] = r.CRota2;
  j["CDelt1"] = r.CDelt1;
  j["CDelt2"] = r.CDelt2;
  j["Wavelength"] = r.Wavelength;
  j["DateObs"] = r.DateObs;
  j["Telescope"] = r.Telescope;
  j["Instrument"] = r.Instrument;
  j["RSun"] = r.RSun;
  j["NullPixels"] = r.NullPixels;
  j["Hdu"] = r.Hdu;
  j["Pages"] = r.Pages;  // TIFF: pages in the file, the first read
  // Mosaic and camera fields only where a frame has them.
  if (!r.BayerPattern.empty()) j["BayerPattern"] = r.BayerPattern;
  if (!r.Camera.empty()) j["Camera"] = r.Camera;
  if (r.ExposureTime > 0) j["ExposureTime"] = r.ExposureTime;
  if (r.Iso > 0) j["Iso"] = r.Iso;
  if (r.WhiteLevel > 0) j["WhiteLevel"] = r.WhiteLevel;
  if (r.CameraWhiteBalance[0] > 0) j["CameraWhiteBalance"] = r.CameraWhiteBalance;
  return j;
}

std::string Plain(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string text;
    for (const auto& v : value) text += (text.empty() ? "" : " ") + Plain(v);
    return text;
  }
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void AddInfoCommand(CLI::App& app, int& exitCode) {
  auto* info = app.add_subcommand("info", "Load frames and print their image records");
  auto files = std::make_shared<std::vector<std::string>>();
  auto json = std::make_shared<bool>(false);
  info->add_flag("--json", *json, "One JSON object per file, one per line");
  info->add_option("FILE", *files, "Image files")->required();
  info->callback([files, json, &exitCode] {
    int status = 0;
    // One record and one buffer for all files, as a run loads its frames.
    TImgRec image;
    PixelBuffer buffer;
    for (const auto& file : *files) {
      std::vector<std::string> messages;
      {
        ScopedMessageCapture capture;
        try {
          LoadAndTransformImage(file, image, buffer, 16, true, true);
        } catch (const std::bad_alloc&) {
          // A header may claim more pixels than there is memory for; the next file still counts.
          image.Loaded = false;
          ShowMessage("Pro snimek " + file + " neni dost pameti.");
        } catch (const std::exception& e) {
          image.Loaded = false;
          ShowMessage(e.what());
        }
        messages = capture.Messages();
      }
      if (!image.Loaded) status = 1;
      auto record = RecordJson(image);
      if (*json) {
        record["Messages"] = messages;
        // Header text and file names need not be UTF-8: invalid bytes become U+FFFD.
        std::printf(
            "%s\n",
            record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
      } else {
        std::printf("%s\n", file.c_str());
        for (const auto& [key, value] : record.items()) {
          std::printf("  %-16s %s\n", key.c_str(), Plain(value).c_str());
        }
        for (const auto& m : messages) std::printf("  Message          %s\n", m.c_str());
      }
    }
    std::fflush(stdout);
    exitCode = status;
  });
}

}  // namespace framestack::cli
