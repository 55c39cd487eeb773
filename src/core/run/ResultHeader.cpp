/*
 * Rebuilds the reference-dependent fields of a result's header, clearing them first so that
 * nothing of an earlier reference survives when the new one has no cards.
 */
#include "core/run/ResultHeader.h"

#include "core/io/fits/HeaderCards.h"

namespace framestack {

void SetReferenceFrame(ResultFitsHeader& header, const std::string& path, const TImgRec& reference) {
  header.FrameCards.clear();
  header.CardsFrom.clear();
  header.DocumentedOffset = 0.0;
  header.UnappliedScale.reset();
  header.FloatSamples = false;
  // Only the FITS reader marks its records HasBZero.
  if (!reference.HasBZero) return;
  header.FrameCards = ReadFrameHeaderCards(path);
  // CardsFrom is set only after this test, so it names a file only when cards were read.
  if (header.FrameCards.empty()) return;
  header.CardsFrom = path;
  const DocumentedUnits units = DocumentedUnitsOf(reference, header.FrameCards);
  header.DocumentedOffset = units.Offset;
  if (units.ScaleDiffers) header.UnappliedScale = units.HeaderScale;
  header.FloatSamples = units.FloatSamples;
}

}  // namespace framestack
