// One combine run in physical values: the frames' physical values (PhysicalFrameCache) reduced
// in float32 slabs by the float kernels; the float result is the linear file as it is, and the
// toned TIFF comes from it through the band from the image: the finite range of the result
// mapped onto 0..65535, then the stretch from the image's statistics.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/FileIO.h"
#include "core/base/TempFiles.h"
#include "core/combine/engine/ClaimedItems.h"
#include "core/combine/engine/StackingEngine.h"
#include "core/combine/engine/StripBoard.h"
#include "core/combine/engine/TunedRejection.h"
#include "core/combine/read/PhysicalFrameCache.h"
#include "core/stats/AutoBand.h"

namespace framestack {

class TiffResultFile;
class FitsResultWriter;

class PhysicalCombineRun {
 public:
  PhysicalCombineRun(const std::vector<std::string>& frames, const std::vector<TImgRec>& described,
                     const CombineOperation& op, std::int32_t width, std::int32_t height,
                     const EngineOptions& options);
  ~PhysicalCombineRun();

  RunOutcome Run(RunObserver& observer, const std::filesystem::path& resultFile,
                 StackingSummary* summary);

 private:
  struct Band {
    PixelBatch Pixels;
    std::size_t Strip = 0;
  };
  struct ThreadSlab;

  void PlanBands();
  void ReduceBands(int thread, RunObserver* observer);
  void RunBand(const Band& band, ThreadSlab& slab, int thread);
  void FinishStrip(std::size_t s);
  float* StripValues(std::size_t s);
  std::string SpillPath(std::size_t s) const;
  void MapPass();
  void ChooseBand();
  struct ToneBuffers {
    std::vector<float> Values;
    std::vector<std::uint16_t> Mapped;
  };
  // The map and tone passes read a strip this many rows at a time.
  static constexpr std::int32_t kToneRows = 4;
  // file: strip s's file in the run's folder, null when the linear file holds the values.
  void ReadStripRows(std::size_t s, const std::unique_ptr<InputFile>& file, std::int32_t first,
                     std::int32_t rows, std::vector<float>& values) const;
  std::unique_ptr<InputFile> SpillOf(std::size_t s) const;
  double MappedSpan() const;
  void ToneStrip(std::size_t s, ToneBuffers& buffers, std::uint64_t& pinned);
  void ReportTo(RunObserver* observer, bool showStrips);

  ReduceMethod method_;
  std::int32_t width_;
  std::int32_t height_;
  std::size_t frames_;
  std::int64_t budget_;
  const EngineResults& results_;
  bool wantsRejected_;
  ToneBand band_;
  WorkerPool pool_;
  PhysicalFrameCache cache_;
  std::int64_t* emptyPixels_;
  int channels_ = 3;

  std::vector<Band> bands_;
  std::int64_t largestBand_ = 1;
  std::unique_ptr<StripBoard> board_;
  ClaimedItems claims_;
  // Each strip's values until it is written; the rows of written strips for the next ones.
  std::vector<std::vector<float>> stripValues_;  // guarded by mutex_
  std::vector<std::vector<float>> spareValues_;  // guarded by mutex_
  std::unique_ptr<RunTempFolder> spill_;         // without a linear file: the strips' values
  // Each pixel's brightness once the result is mapped onto 0..65535 (for a grey result its
  // mapped sample), for the band's choice and the tone step.
  std::vector<std::uint16_t> brightness_;
  std::vector<float> heldLinear_;  // with HoldLinear: the whole result, for the summary
  BrightnessHistogram histogram_;  // of brightness_
  std::vector<std::uint8_t> empty_;    // 1 for a pixel without any sample
  std::unique_ptr<ToneTable> tone_;

  bool showsStrips_ = true;  // false: the toned rows go on to the next strip once written
  TiffResultFile* toned_ = nullptr;
  FitsResultWriter* linear_ = nullptr;
  FitsResultWriter* rejected_ = nullptr;
  // Strips waiting for the FITS files, written by whichever thread holds fitsMutex_ while the
  // others go on reducing.
  struct PendingRows {
    std::size_t Strip = 0;
    std::vector<float> Values;
    StripExtras Extras;
  };
  void WriteFitsRows(bool wait);
  // Toned strips waiting for the TIFF, written the same way.
  void WriteTonedRows(bool wait);
  std::deque<std::size_t> pendingToned_;  // guarded by mutex_
  std::mutex tiffMutex_;
  std::deque<PendingRows> pendingRows_;  // guarded by mutex_
  std::mutex fitsMutex_;
  std::mutex mutex_;
  // Merged from the threads; guarded by mutex_.
  std::uint64_t pinned_ = 0;
  std::uint64_t rejectedSum_ = 0;
  std::int64_t emptyCount_ = 0;
  double low_ = 0, high_ = 0;  // the finite range of the result
  bool anyValue_ = false;

  // A tuned rejection (TunedRejection.h): the frames' estimates, measured once after the
  // frames are converted, and the low and high counts of the whole result.
  void EstimateFrames(StackingSummary* summary);
  const TunedRejection* tuned_ = nullptr;
  const std::vector<std::string>& names_;
  const std::vector<TImgRec>& described_;
  TunedEstimates estimates_;
  std::optional<RejectionMethod> rejection_;
  std::vector<std::uint16_t> lowCounts_, highCounts_;
};

}  // namespace framestack
