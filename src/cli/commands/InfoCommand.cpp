#include <algorithm>
#include <cstdio>
#include <optional>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands/Commands.h"
#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "core/io/fits/PhysicalValues.h"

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

// Min, median and max of the samples as loaded (16-bit, documented units), every channel.
nlohmann::ordered_json LoadedValues(const TImgRec& r, const PixelBuffer& buffer) {
  const std::size_t count = std::size_t(std::max(r.Width, 0)) * std::size_t(std::max(r.Height, 0)) *
                            std::size_t(std::max(r.Channels, 0));
  if (!r.Loaded || r.DataType != "WORD" || count == 0 || buffer.Size() < 2 * count) return nullptr;
  std::vector<std::size_t> histogram(65536, 0);
  const std::uint16_t* words = buffer.Words();
  for (std::size_t i = 0; i < count; ++i) ++histogram[words[i]];
  // The value of rank k (from 0).
  auto rank = [&](std::size_t k) {
    std::size_t seen = 0;
    for (std::size_t v = 0; v < histogram.size(); ++v) {
      seen += histogram[v];
      if (seen > k) return double(v);
    }
    return 65535.0;
  };
  const double median =
      count % 2 == 1 ? rank(count / 2) : (rank(count / 2 - 1) + rank(count / 2)) / 2.0;
  return {rank(0), median, rank(count - 1)};
}

// The same of the values the file means: BZERO + BSCALE x stored, no instrument offset, BLANK
// and NaN left out. Raster samples of 8 and 16 bits are loaded as stored; other raster
// samples have no summary here.
nlohmann::ordered_json PhysicalValues(const TImgRec& r, const nlohmann::ordered_json& loaded) {
  if (!r.Loaded) return nullptr;
  if (!r.HasBZero) return r.FileDataType == "BYTE" || r.FileDataType == "WORD" ? loaded : nullptr;
  const std::optional<ValueSummary> summary = SummarisePhysicalValues(r);
  if (!summary) return nullptr;
  return {summary->Min, summary->Median, summary->Max};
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
          ShowMessage(Text(Msg::CliInfoNoMemory, file));
        } catch (const std::exception& e) {
          image.Loaded = false;
          ShowMessage(e.what());
        }
        messages = capture.Messages();
      }
      if (!image.Loaded) status = 1;
      auto record = RecordJson(image);
      // Both domains: min, median, max.
      record["LoadedValues"] = LoadedValues(image, buffer);
      record["PhysicalValues"] = PhysicalValues(image, record["LoadedValues"]);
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
