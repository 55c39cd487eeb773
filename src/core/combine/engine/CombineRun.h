// One combine run over checked frames: the reduction pass (each thread claims bands, reads
// them from every frame, reduces, tones and places them), the strips written as they are
// done and reported in order, and with the band from the image a tone pass over the held
// reduced image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/combine/engine/ClaimedItems.h"
#include "core/combine/engine/StackingEngine.h"
#include "core/combine/engine/StripBoard.h"
#include "core/combine/read/StripReader.h"
#include "core/combine/reduce/MaskedKernels.h"
#include "core/stats/AutoBand.h"

namespace framestack {

class TiffResultFile;
class FitsResultWriter;

class CombineRun {
 public:
  CombineRun(const std::vector<std::string>& frames, const std::vector<TImgRec>& described,
             const CombineOperation& op, std::int32_t width, std::int32_t height,
             const EngineOptions& options);
  ~CombineRun();

  RunOutcome Run(RunObserver& observer, const std::filesystem::path& resultFile,
                 StackingSummary* summary);

 private:
  struct Band {
    PixelBatch Pixels;
    std::size_t Strip = 0;
  };
  struct ThreadSlab;
  // What the threads found, merged when each is done; guarded by mutex_.
  struct Counts {
    std::uint64_t Pinned = 0;
    std::uint64_t Rejected = 0;
    BrightnessHistogram Histogram;
  };

  void PlanBands();
  void ReductionPass(RunObserver& observer);
  void ReduceBands(int thread, RunObserver* observer);
  void RunBand(const Band& band, ThreadSlab& slab, int thread);
  void KeepExtras(const Band& band, ThreadSlab& slab);
  void HoldReduced(const Band& band, ThreadSlab& slab);
  void FinishStrip(std::size_t s);
  bool TonePass(RunObserver& observer);
  void ToneStrip(std::size_t s, std::uint64_t& pinned);
  void Merge(std::uint64_t pinned, std::uint64_t rejected, const BrightnessHistogram& histogram);
  void ReportTo(RunObserver* observer, bool showStrips);

  ReduceMethod method_;
  std::int32_t width_;
  std::int32_t height_;
  std::size_t frames_;
  std::int64_t budget_;
  const EngineResults& results_;
  bool fromImage_;
  bool wantsLinear_;
  bool wantsRejected_;
  ToneBand band_;
  ToneTable tone_;
  WorkerPool pool_;
  StripReader reader_;
  MissingSamples missing_;
  std::int64_t* emptyPixels_;
  int channels_ = 3;

  std::vector<Band> bands_;
  std::int64_t largestBand_ = 1;
  std::unique_ptr<StripBoard> board_;
  ClaimedItems claims_;
  // The reduced image, for the band from the image: rows of width_ x channels_ samples.
  std::vector<std::uint16_t> held_;
  std::vector<std::uint8_t> empty_;  // 1 for a pixel of held_ without any sample
  // With HoldLinear: the linear result, as the linear file holds it, for the summary.
  std::vector<float> heldLinear_;

  TiffResultFile* toned_ = nullptr;
  FitsResultWriter* linear_ = nullptr;
  FitsResultWriter* rejected_ = nullptr;
  std::mutex fitsMutex_;  // one thread at a time may write a FITS file
  std::mutex mutex_;
  Counts counts_;
};

}  // namespace framestack
