// align: registers a series on its stars or on a solar disk and writes every aligned frame,
// resampled onto the reference frame's grid, as a 16-bit TIFF (or FITS) for other tools.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/AlignOptions.h"
#include "cli/Commands.h"
#include "cli/Terminal.h"
#include "core/base/Messages.h"
#include "core/base/WorkerPool.h"
#include "core/align/Align.h"
#include "core/align/AlignReport.h"
#include "core/io/IOGraphics.h"
#include "core/normalise/Normalise.h"
#include "core/write/FITSWriter.h"
#include "core/write/TIFFWriter.h"

namespace framestack::cli {
namespace {

namespace fs = std::filesystem;

struct Arguments {
  std::string folder = "aligned";
  AlignArguments align;
  std::string format = "tiff";
  bool quiet = false;
  std::vector<std::string> frames;
};

bool SamePath(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

int Run(const Arguments& args) {
  if (args.frames.size() < 2) {
    ShowMessage(Text(Msg::RunTooFewTwo));
    return 1;
  }
  if (args.align.reference > int(args.frames.size())) {
    ShowMessage(Text(Msg::CliReferenceBeyondList, args.align.reference, args.frames.size()));
    return 2;
  }
  const AlignOptions options = ToAlignOptions(args.align);

  // Every output is checked before anything is read: never over an input, never two frames
  // into one file.
  const fs::path folder = args.folder;
  std::vector<fs::path> outputs;
  std::set<std::string> names;
  for (const std::string& frame : args.frames) {
    fs::path output = folder / (args.format == "fits" ? fs::path(frame).stem().string() + ".fits"
                                                      : NormalisedFileName(frame));
    if (!names.insert(output.lexically_normal().string()).second) {
      ShowMessage(Text(Msg::OutTwoFramesSameFile, output));
      return 1;
    }
    for (const std::string& input : args.frames) {
      if (SamePath(output, input)) {
        ShowMessage(Text(Msg::CliAlignedOverwritesInput, output, input));
        return 1;
      }
    }
    outputs.push_back(output);
  }

  // Resamples one aligned frame onto the reference grid and writes it.
  int refWidth = 0, refHeight = 0;
  // The processors beyond one a frame resample the frames (the same bits on any number).
  const int processors = options.Threads > 0 ? options.Threads : AvailableProcessors();
  auto writeFrame = [&](int i, const FrameAlignment& a, const TImgRec& image,
                        const PixelBuffer& buffer, int threads) {
    std::vector<Rgb16> frame = FrameToRgb16(image, buffer);
    // Every sample of out and footprint is written by the resampling: the thread's buffers
    // are kept for its next frame instead of being zeroed and faulted in again.
    thread_local std::vector<Rgb16> outBuffer;
    thread_local std::vector<std::uint8_t> footprintBuffer;
    std::vector<Rgb16>& out = outBuffer;
    std::vector<std::uint8_t>& footprint = footprintBuffer;
    out.resize(std::size_t(refWidth) * std::size_t(refHeight));
    footprint.resize(out.size());
    std::optional<WorkerPool> pool;
    if (threads > 1) pool.emplace(threads);
    ResampleFrame(frame, image.Width, image.Height, a.Matrix, options.Interp, refWidth, refHeight,
                  out, footprint, pool ? &*pool : nullptr);
    const std::string& path = outputs[std::size_t(i)].string();
    if (args.format != "fits") {
      SaveImageToTIFF(out.data(), refWidth, refHeight, path);
      return;
    }
    // Grey frames stay grey; rows as held (top first), the writer stores them for FITS.
    const int channels = image.Channels == 1 ? 1 : 3;
    std::vector<std::uint16_t> samples(out.size() * std::size_t(channels));
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (channels == 1) {
        samples[k] = out[k].R;
      } else {
        samples[3 * k] = out[k].R;
        samples[3 * k + 1] = out[k].G;
        samples[3 * k + 2] = out[k].B;
      }
    }
    ResultFitsHeader header;
    header.Method = "Frame " + args.frames[std::size_t(i)];
    header.FrameNames = {args.frames[std::size_t(i)]};
    FitsResultWriter writer(path, refWidth, refHeight, channels,
                            FitsResultWriter::Content::AlignedFrame, header);
    writer.WriteRows(0, refHeight, samples.data());
    writer.Commit();
  };

  InterruptGuard interrupts;
  TerminalObserver observer("Align", args.quiet);
  // Without --strict every frame is written while it is in memory, as soon as it is aligned;
  // --strict must see every frame aligned before it writes any.
  std::mutex writtenMutex;
  std::vector<fs::path> written;
  AlignedFrameSink sink;
  if (!args.align.strict) {
    sink = [&](int i, const FrameAlignment& a, const TImgRec& image, const PixelBuffer& buffer) {
      if (!a.Aligned) return;
      if (i == options.Reference) {
        refWidth = image.Width;
        refHeight = image.Height;
        fs::create_directories(folder);
      }
      const int frames = int(args.frames.size());
      writeFrame(i, a, image, buffer, (processors + frames - 1) / frames);
      std::lock_guard<std::mutex> lock(writtenMutex);
      written.push_back(outputs[std::size_t(i)]);
    };
  }
  auto fail = [&](const std::string& message) {
    observer.Finish();
    ShowMessage(message);
    return 1;
  };
  std::optional<std::vector<FrameAlignment>> alignments;
  try {
    alignments = AlignSeries(
        args.frames, options,
        [&](int done, int total) {
          observer.Progress(done * (args.align.strict ? 50 : 100) / std::max(total, 1));
          return !observer.CancelRequested();
        },
        sink);
  } catch (const std::bad_alloc&) {
    return fail(Text(Msg::CliNoMemory));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!alignments) {
    observer.Finish();
    return 130;
  }
  int aligned = 0;
  for (std::size_t i = 0; i < args.frames.size(); ++i) {
    const FrameAlignment& a = (*alignments)[i];
    if (a.Aligned) ++aligned;
    if (!a.Aligned || args.align.verbose) PrintMessage(DescribeAlignment(args.frames[i], a));
  }
  if (!args.align.transformsFile.empty() &&
      !WriteTransformsFile(args.align.transformsFile, args.frames, *alignments)) {
    observer.Finish();
    return 1;
  }
  if (args.align.strict && aligned < int(args.frames.size()))
    return fail(Text(Msg::CliAlignStrict));
  const FrameAlignment& ref = (*alignments)[std::size_t(options.Reference)];
  if (aligned < 2 || !ref.Aligned) {
    std::error_code ec;
    for (const fs::path& path : written) fs::remove(path, ec);
    if (!written.empty()) fs::remove(folder, ec);  // only when it is empty
    return fail(Text(Msg::CliAlignFewerThanTwo));
  }
  if (!args.align.strict) {
    observer.Finish();
    return 0;
  }

  try {
    fs::create_directories(folder);
    refWidth = ref.Width;
    refHeight = ref.Height;
    int done = 0;
    for (std::size_t i = 0; i < args.frames.size(); ++i) {
      const FrameAlignment& a = (*alignments)[i];
      if (observer.CancelRequested()) {
        observer.Finish();
        return 130;
      }
      TImgRec image;
      PixelBuffer buffer;
      LoadAndTransformImage(args.frames[i], image, buffer, 16, true, true);
      if (!image.Loaded) return fail(Text(Msg::FrameChanged, args.frames[i]));
      writeFrame(int(i), a, image, buffer, processors);
      ++done;
      observer.Progress(50 + done * 50 / aligned);
    }
  } catch (const std::bad_alloc&) {
    return fail(Text(Msg::CliNoMemory));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  observer.Finish();
  return 0;
}

}  // namespace

void AddAlignCommand(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<Arguments>();
  CLI::App* command = app.add_subcommand(
      "align", "Align the frames on the reference frame and write them into DIR (16-bit TIFF)");
  command->add_option("-o,--output", args->folder, "Folder for the aligned frames")
      ->default_str("aligned");
  AddAlignOptions(*command, args->align, true);
  command->add_option("--format", args->format, "Format of the aligned frames")
      ->check(CLI::IsMember({"tiff", "fits"}))
      ->default_str("tiff");
  command->add_flag("--quiet", args->quiet, "No progress bar");
  command->add_option("FRAME", args->frames, "Frames, in list order")->required();
  command->callback([args, &exitCode] { exitCode = Run(*args); });
}

}  // namespace framestack::cli
