// Master calibration frames: a series of bias, dark, flat or dark-flat frames combined in
// physical values into one float32 FITS master. Each frame is read once and kept as float
// samples in the run's private cache; the combine then reads every frame's rows band by band,
// so the memory stays flat in the number of frames. Also what the calibrate run shares with
// it: loading a frame in physical values, what a frame's header says of it, frame types.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/CacheFiles.h"
#include "core/base/RunObserver.h"
#include "core/combine/reduce/CombineOperation.h"
#include "core/io/frame/MyGlobal.h"
#include "core/prepare/Calibration.h"

namespace framestack {

enum class MasterKind { Bias, Dark, Flat, DarkFlat };

// "bias", "dark", "flat", "dark-flat"; nothing for another text.
std::optional<MasterKind> MasterKindOf(const std::string& text);
// "MASTERBIAS", "MASTERDARK", "MASTERFLAT", "MASTERDARKFLAT".
const char* MasterImageType(MasterKind kind);

// What a frame's header (or a camera raw file) says of how it was taken.
enum class FrameType { Unknown, Light, Bias, Dark, Flat, DarkFlat, Master };
struct FrameFacts {
  FrameType Type = FrameType::Unknown;
  std::string TypeText;              // the IMAGETYP / FRAME / FRAMETYPE value as written
  double Exposure = 0.0;             // seconds; 0: not known
  std::optional<double> Temperature;  // CCD-TEMP, deg C
  std::optional<double> Gain;        // GAIN, or a camera's ISO
  std::optional<double> Offset;      // OFFSET
  int XBinning = 1;
  int YBinning = 1;
  bool BiasFree = false;             // a master dark whose bias was taken away
  std::vector<std::string> Cards;    // FITS: the cards worth carrying on (FrameCards)
};
// described: the frame as DescribeImage gave it.
FrameFacts ReadFrameFacts(const std::string& file, const TImgRec& described);

// The frame in physical values: FITS frames as the file means them (ReadPhysicalFITSFrame),
// every other format as stored through the loader at 16 bits. Mosaic frames stay mosaics
// (one channel, Pattern set). Throws IoError naming the file.
FloatFrame LoadPhysicalFrame(const std::string& file, const TImgRec& described);
// DescribeImage, then LoadPhysicalFrame, with the exposure from the header.
FloatFrame LoadPhysicalFile(const std::string& file);

// Notices of the frames of a series of lights whose header says it is a master, a bias, a
// dark or a flat frame: the first three named, the others counted; none when there are none.
std::vector<std::string> FrameTypeNotices(const std::vector<std::string>& frames);

// The first frame (in list order, after the first) that differs from the first in exposure,
// temperature (by more than 1 deg C), gain, offset, binning or size, and how; nothing when
// none does.
std::optional<std::string> MixedSeriesProblem(const std::vector<std::string>& frames,
                                              const std::vector<TImgRec>& described,
                                              const std::vector<FrameFacts>& facts);

// The cards that tell a reader the mosaic of a frame written from samples loaded top row
// first with the loaded pattern `pattern`: BAYERPAT and ROWORDER.
std::vector<std::string> MosaicCards(const BayerCell& pattern, int height);
// A FITS card "KEY     = value"; text values are quoted.
std::string NumberCard(const std::string& key, double value, const std::string& comment = "");
std::string TextCard(const std::string& key, const std::string& value,
                     const std::string& comment = "");

// Writes frame (interleaved samples) as float32 FITS at path through WriteFloatFits.
void WriteFloatFrame(const std::string& path, const FloatFrame& frame,
                     const std::vector<std::string>& cards, const std::vector<std::string>& history);

struct MasterRunOptions {
  MasterKind Kind = MasterKind::Bias;
  std::filesystem::path Output;           // empty: master-<kind>.fits
  std::optional<ReduceMethod> Method;     // nothing: MasterMethod (8 frames or more sigma-
                                          // clipped at 3:3 to convergence, else the median)
  std::filesystem::path Bias;             // dark: taken away; flat: taken away
  std::filesystem::path DarkFlat;         // flat: taken away instead of the bias
  bool Mixed = false;                     // accept a mixed series with a note
  int Threads = 0;                        // 0: all processors
  std::int64_t BandBytes = 4ll * 1024 * 1024;  // one thread's slab of every frame's rows
  FreeSpaceFunction FreeSpace;            // of the run's cache folder; empty: the real one
};

// The method a master is combined with when none is asked for.
ReduceMethod MasterMethod(std::size_t frames);
// The default output file of a kind ("master-bias.fits", ...).
std::filesystem::path MasterFileName(MasterKind kind);

// Done when the master was written; Refused for a mixed series (without Mixed), a master of
// another size, too few frames or an unusable output; Failed on a read or write error.
RunOutcome MasterRun(const std::vector<std::string>& frames, const MasterRunOptions& options,
                     RunObserver& observer);

}  // namespace framestack
