/*
 * Keeps one constant record per combine method and hands out references to them, so that callers
 * take a method's names, frame minimum and pixel reducer from one place.
 */
#include "core/combine/reduce/CombineOperation.h"

#include "core/combine/reduce/Reducers.h"

namespace framestack {
namespace {

// Filled by position, so the order must follow CombineOperation's fields. The minimum and its
// message belong together: 2 with RunTooFewTwo, 8 with RunTooFewEight.
const CombineOperation kAverage{
    ReduceMethod::Average, "Average", "average", 2, Msg::RunTooFewTwo, AverageReducePixel,
    "AverageResult.tif"};
const CombineOperation kMedian{
    ReduceMethod::Median, "Median", "median", 2, Msg::RunTooFewTwo, MedianReducePixel,
    "MedianResult.tif"};
const CombineOperation kSigmaClipping{
    ReduceMethod::SigmaClipping, "Sigma Clipping", "sigma-clipping", 8, Msg::RunTooFewEight,
    SigmaClippingReducePixel,    "SigmaClippingResult.tif"};
const CombineOperation kSigmaMedianClipping{ReduceMethod::SigmaMedianClipping,
                                            "Sigma Median Clipping",
                                            "sigma-median-clipping",
                                            8,
                                            Msg::RunTooFewEight,
                                            SigmaMedianClippingReducePixel,
                                            "SigmaMedianClippingResult.tif"};

}  // namespace

// The reference stays valid for the whole run, as the record has static storage.
const CombineOperation& AverageOperation() {
  return kAverage;
}
const CombineOperation& MedianOperation() {
  return kMedian;
}
const CombineOperation& SigmaClippingOperation() {
  return kSigmaClipping;
}
const CombineOperation& SigmaMedianClippingOperation() {
  return kSigmaMedianClipping;
}

// Goes by Method alone, so another rejecting method would have to be added here.
bool RejectsSamples(const CombineOperation& op) {
  return op.Method == ReduceMethod::SigmaClipping || op.Method == ReduceMethod::SigmaMedianClipping;
}

}  // namespace framestack
