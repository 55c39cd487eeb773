// Which cards of a frame's FITS header a file written from the frame carries over. One rule for
// every writer (the linear result and the rejection map, aligned frames, normalised frames), so
// they all tell the same story about the frame they came from.
#pragma once

#include <string>
#include <vector>

namespace framestack {

enum class CardGroup {
  Structural,  // the data array's own description, the file's own (SIMPLE, BITPIX, NAXISn,
               // BZERO, BSCALE, BLANK, CHECKSUM, DATE, the compression and table cards...)
  Grid,        // what ties a pixel to the sky or the Sun: the WCS (CRPIX, CD, PC, SIP, PV,
               // RADESYS...) and the observer's position it is seen from (DSUN_OBS, HGLN_OBS...)
  PixelValues, // statistics of the frame's own samples (DATAMEAN, DATAP99, MISSVALS...): not
               // the values of anything computed from it
  Other        // everything else: the observation (DATE-OBS, EXPTIME, TELESCOP, BUNIT...)
};

// The group of a card (80 characters or fewer, as stored).
CardGroup GroupOfCard(const std::string& card);

// The keyword of a card: columns 1 to 8 without trailing blanks.
std::string CardKeyword(const std::string& card);

// The cards of a frame's header (as ReadFrameHeaderCards gives them) that a file whose pixels
// lie on that frame's grid carries over, in their order: all but the structural ones, the
// statistics of its pixel values and the keywords in ownKeywords (which the writer writes
// itself), and cards with bytes a header may not hold. A CONTINUE card goes with the card it
// continues. The two COMMENT cards the FITS
// library writes into every primary header are not copied a second time.
std::vector<std::string> CopiedHeaderCards(const std::vector<std::string>& cards,
                                           const std::vector<std::string>& ownKeywords);

// For a frame resampled onto another frame's grid: the frame's own cards less its grid, and
// the grid of the frame it was resampled onto (the reference's WCS and observer), each list
// filtered as CopiedHeaderCards does.
std::vector<std::string> ResampledHeaderCards(const std::vector<std::string>& frameCards,
                                              const std::vector<std::string>& referenceCards,
                                              const std::vector<std::string>& ownKeywords);

// For a frame whose pixel grid was moved (cut at an edge): the cards with the grid's pixel
// positions (CRPIXn and its alternates, the Sun's centre in pixels) moved by dx and dy pixels
// along the FITS axes 1 and 2; every other card as it is.
std::vector<std::string> MovedGridCards(const std::vector<std::string>& cards, double dx,
                                        double dy);

}  // namespace framestack
