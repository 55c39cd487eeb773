// measure: the quality figures of every frame (stars, FWHM, roundness, sky level and noise),
// so that a user can see which frames of a series are trailed, cloudy or out of focus.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands/Commands.h"
#include "core/align/Align.h"
#include "core/align/FrameSelection.h"
#include "core/align/Quality.h"
#include "core/base/Messages.h"
#include "core/base/WorkerPool.h"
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
    // What one frame leaves behind until its turn to print. Threads finish in any order, so text
    // is stored here, not printed where it arises.
    struct Measured {
      std::string line;     // stdout
      std::vector<std::string> messages;  // stderr, before the line
      bool failed = false;
    };
    // Runs on several threads at once. The record and buffer are local to the call, and the shared
    // json flag is only read, so no lock is needed here.
    auto measureOne = [json](const std::string& file) {
      Measured out;
      TImgRec image;
      PixelBuffer buffer;
      try {
        LoadAndTransformImage(file, image, buffer, 16, true, true);
      } catch (const std::bad_alloc&) {
        // Loaded may have been set before the throw; clearing it sends the frame down the failure
        // path below. Such a frame gets two messages, this one and "cannot be loaded".
        image.Loaded = false;
        out.messages.push_back(Text(Msg::CliInfoNoMemory, file));
      } catch (const std::exception& e) {
        image.Loaded = false;
        out.messages.push_back(e.what());
      }
      // An empty vector stands for both failures, a frame that did not load and one with no usable
      // luminance; image.Loaded tells them apart afterwards.
      const std::vector<float> luminance =
          image.Loaded ? LoadedLuminance(image, buffer) : std::vector<float>{};
      // The measurement needs only the luminance, so the pixels go first; otherwise every thread
      // would hold both during its longest step.
      buffer.Release();
      if (luminance.empty()) {
        if (image.Loaded)
          out.messages.push_back(file + ": neither a grey nor an RGB frame");
        else
          out.messages.push_back(file + ": " +
                                 (image.FileName == " -" ? "file not found" : "cannot be loaded"));
        // line stays empty, so a failed frame writes nothing to stdout; the other frames are still
        // measured.
        out.failed = true;
        return out;
      }
      const FrameQuality q =
          MeasureQuality(luminance, image.Width, image.Height, MeasureOptions());
      if (*json) {
        nlohmann::ordered_json j;
        j["frame"] = file;
        j["stars"] = q.Stars;
        j["measured"] = q.Measured;
        j["fwhm"] = q.Fwhm;
        j["roundness"] = q.Roundness;
        j["background"] = q.Background;
        j["noise"] = q.Noise;
        // A file name need not be UTF-8, and dump would throw on invalid bytes without the replace
        // handler.
        out.line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      } else {
        char text[256];
        // Only the figures go through the fixed buffer, where snprintf cuts off any excess; the
        // file name, of any length, is joined on outside it.
        std::snprintf(text, sizeof text,
                      ": %d stars, FWHM %.3f px, roundness %.3f (%d measured), background "
                      "%.2f, noise %.2f",
                      q.Stars, q.Fwhm, q.Roundness, q.Measured, q.Background, q.Noise);
        out.line = file + text;
      }
      return out;
    };
    // One loop over the frames, a frame a thread at a time; each line is printed as soon as
    // every frame before it in the list is done, so the output keeps the list's order.
    int status = 0;
    const std::size_t count = files->size();
    std::vector<Measured> done(count);
    // vector<bool> packs neighbouring flags into shared words, so even writes to different frames
    // need the lock.
    std::vector<bool> ready(count, false);
    // Index of the first frame not yet printed; everything below it is out. Guarded by printing.
    std::size_t next = 0;
    std::mutex printing;
    // No more threads than frames: 3 frames on 8 processors use 3.
    const int threads = std::max(1, std::min<int>(AvailableProcessors(), int(count)));
    WorkerPool pool(threads);
    pool.ParallelFor(std::int64_t(count), 1, threads,
                     [&](std::int64_t begin, std::int64_t end, int) {
                       for (std::int64_t k = begin; k < end; ++k) {
                         Measured m = measureOne((*files)[std::size_t(k)]);
                         std::lock_guard<std::mutex> lock(printing);
                         done[std::size_t(k)] = std::move(m);
                         ready[std::size_t(k)] = true;
                         // If frame 2 of 0, 1, 2 finishes first, next is 0 and nothing is printed.
                         // Frame 0 then prints itself, and frame 1 prints both 1 and 2.
                         for (; next < count && ready[next]; ++next) {
                           Measured& out = done[next];
                           for (const std::string& message : out.messages) ShowMessage(message);
                           if (!out.line.empty()) std::printf("%s\n", out.line.c_str());
                           if (out.failed) status = 1;
                           // Frees the printed text at once, so only frames waiting for an earlier
                           // one hold any.
                           out = Measured{};
                         }
                         std::fflush(stdout);
                       }
                     });
    // Read without the lock, since ParallelFor returns only when every range has finished.
    exitCode = status;
  });
}

}  // namespace framestack::cli
