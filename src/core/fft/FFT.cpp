/*
 * Runs single-precision FFTW transforms in two ways. The 3600 x 3600 inverse keeps one work buffer
 * and one plan between calls, rebuilt when the wanted thread count changes, and g_inverseMutex is
 * held from preparation until the map is written. The 10 x 10 forward and the ComplexGrid
 * transforms instead plan, execute and destroy on each call, directly on the caller's data.
 * Planning and destruction go through g_plannerMutex; where both mutexes are needed,
 * g_inverseMutex is taken first.
 */
#include "core/fft/FFT.h"

#include <fftw3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/Messages.h"
#include "core/base/Rounding.h"
#include "core/base/WorkerPool.h"

namespace framestack {
namespace {

constexpr int kGridSize = 10;
constexpr std::size_t kMapPoints = std::size_t(kMapSize) * kMapSize;

// The casts between the two types and the byte count copied into the work buffer rely on this.
static_assert(sizeof(fftwf_complex) == sizeof(ComplexSingle));

// FFTW's planner (and plan destruction) is not thread-safe; execution is.
std::mutex g_plannerMutex;
// There is one work buffer, so inverse transforms take turns.
std::mutex g_inverseMutex;

// Process-lifetime work buffer and its plan; both are made on first use.
fftwf_complex* g_workBuffer = nullptr;
fftwf_plan g_inversePlan = nullptr;
// The thread count is fixed into a plan when it is made, so this tells PrepareInverse whether the
// kept plan still fits.
int g_inversePlanThreads = 0;
int g_requestedThreads = 0;  // 0: the default

bool ThreadsAvailable() {
  static const bool available = fftwf_init_threads() != 0;
  return available;
}

// More than four threads made the 3600 x 3600 transform slower here: it is bound by
// memory bandwidth, not arithmetic.
int DefaultThreads() {
  // The standard lets this return 0 when the count is unknown; that gives one thread, while 16
  // gives 4.
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : int(std::min(hardware, 4u));
}

int ThreadsToUse() {
  int wanted = g_requestedThreads > 0 ? g_requestedThreads : DefaultThreads();
  return ThreadsAvailable() ? wanted : 1;
}

// Caller holds g_inverseMutex.
void PrepareInverse() {
  if (g_workBuffer == nullptr) {
    g_workBuffer = static_cast<fftwf_complex*>(fftwf_malloc(kMapPoints * sizeof(fftwf_complex)));
    if (g_workBuffer == nullptr)
      throw IoError(Text(Msg::FftNoMemoryMap));
  }
  int threads = ThreadsToUse();
  if (g_inversePlan != nullptr && g_inversePlanThreads == threads) return;
  std::lock_guard<std::mutex> planner(g_plannerMutex);
  if (g_inversePlan != nullptr) {
    fftwf_destroy_plan(g_inversePlan);
    // Cleared at once, so that if planning fails below, the next call plans again and does not run
    // a destroyed plan.
    g_inversePlan = nullptr;
  }
  if (ThreadsAvailable()) fftwf_plan_with_nthreads(threads);
  // Estimate mode does not touch the buffer while planning.
  g_inversePlan = fftwf_plan_dft_2d(kMapSize, kMapSize, g_workBuffer, g_workBuffer, FFTW_BACKWARD,
                                    FFTW_ESTIMATE);
  if (g_inversePlan == nullptr)
    throw IoError(Text(Msg::FftNoInversePlan));
  g_inversePlanThreads = threads;
}

}  // namespace

// Waits for a running inverse; the next one picks up the new count. Negative counts become 0, the
// default.
void SetFFTThreads(int threads) {
  std::lock_guard<std::mutex> lock(g_inverseMutex);
  g_requestedThreads = std::max(threads, 0);
}

void ForwardFFT10x10(const std::uint16_t* Values, ComplexSingle* Spectrum) {
  for (int i = 0; i < kGridSize * kGridSize; ++i) {
    // Dividing by the 100 points makes the unnormalised Spectrum[0] the mean: 100 values of 500
    // become 5 each and sum to 500.
    Spectrum[i].Re = static_cast<float>(Values[i] / 100.0);
    Spectrum[i].Im = 0.0f;
  }
  auto* data = reinterpret_cast<fftwf_complex*>(Spectrum);
  fftwf_plan plan = nullptr;
  {
    std::lock_guard<std::mutex> planner(g_plannerMutex);
    // The planner's thread count is global and stays set, so a count left by PrepareInverse must
    // be reset under the same lock.
    if (ThreadsAvailable()) fftwf_plan_with_nthreads(1);
    plan = fftwf_plan_dft_2d(kGridSize, kGridSize, data, data, FFTW_FORWARD, FFTW_ESTIMATE);
  }
  if (plan == nullptr)
    throw IoError(Text(Msg::FftNoSmallPlan));
  fftwf_execute(plan);
  std::lock_guard<std::mutex> planner(g_plannerMutex);
  fftwf_destroy_plan(plan);
}

void InverseFFT3600x3600(const ComplexSingle* Grid, std::uint16_t* Map) {
  std::lock_guard<std::mutex> lock(g_inverseMutex);
  PrepareInverse();
  // The plan is bound to the work buffer and overwrites it, so the copy is what leaves Grid
  // unchanged.
  std::memcpy(g_workBuffer, Grid, kMapPoints * sizeof(fftwf_complex));
  fftwf_execute(g_inversePlan);
  const fftwf_complex* work = g_workBuffer;
  // The module's own pool lives as long as its work buffer.
  static WorkerPool pool(std::min(AvailableProcessors(), 8));
  // Work is split by rows, so each range writes its own part of Map.
  pool.ParallelFor(kMapSize, 64, pool.Threads(), [&](std::int64_t begin, std::int64_t end, int) {
    for (std::size_t i = std::size_t(begin) * kMapSize; i < std::size_t(end) * kMapSize; ++i)
      Map[i] = RoundToSample(work[i][0]);
  });
}

void ComplexGrid::Free::operator()(ComplexSingle* p) const {
  fftwf_free(p);
}

ComplexGrid::ComplexGrid(int rows, int columns)
    : rows_(std::max(rows, 0)), columns_(std::max(columns, 0)) {
  // An empty grid still gets one element, so a null pointer means only that allocation failed.
  std::size_t bytes = std::max<std::size_t>(Size(), 1) * sizeof(ComplexSingle);
  data_.reset(static_cast<ComplexSingle*>(fftwf_malloc(bytes)));
  if (!data_) throw IoError(Text(Msg::FftNoMemory));
  std::fill(data_.get(), data_.get() + std::max<std::size_t>(Size(), 1), ComplexSingle{});
}

namespace {

void Transform2D(ComplexGrid& grid, int direction) {
  if (grid.Size() == 0) return;
  auto* data = reinterpret_cast<fftwf_complex*>(grid.Data());
  fftwf_plan plan = nullptr;
  {
    std::lock_guard<std::mutex> planner(g_plannerMutex);
    if (ThreadsAvailable()) fftwf_plan_with_nthreads(1);
    // Estimate mode does not touch the data while planning.
    plan = fftwf_plan_dft_2d(grid.Rows(), grid.Columns(), data, data, direction, FFTW_ESTIMATE);
  }
  if (plan == nullptr)
    throw IoError(Text(Msg::FftNoPlan, grid.Rows(), grid.Columns()));
  // Run outside the planner lock, so different grids can transform at the same time.
  fftwf_execute(plan);
  std::lock_guard<std::mutex> planner(g_plannerMutex);
  fftwf_destroy_plan(plan);
}

}  // namespace

void ForwardFFT2D(ComplexGrid& grid) {
  Transform2D(grid, FFTW_FORWARD);
}
void InverseFFT2D(ComplexGrid& grid) {
  Transform2D(grid, FFTW_BACKWARD);
}

// Tries each size in turn, dividing out the four factors until 1 is left: 121 to 124 keep 11, 61,
// 41 and 31, so 121 gives 125. Below 1, n counts as 1.
int GoodFFTSize(int n) {
  for (int size = std::max(n, 1);; ++size) {
    int rest = size;
    for (int factor : {2, 3, 5, 7})
      while (rest % factor == 0) rest /= factor;
    if (rest == 1) return size;
  }
}

}  // namespace framestack
