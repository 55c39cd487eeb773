/*
 * Reads a rectangle of one frame from its file and leaves it as 16-bit samples in the caller's
 * slab. A source carries the layout and the conversion; the read is split into planned blocks, and
 * each row is placed by its position in the image, so the order in which blocks arrive does not
 * matter. The buffers belong to the caller and keep their size from one call to the next.
 */
#include "core/combine/read/FrameBlockReads.h"

#include "core/io/frame/SampleConversion.h"

namespace framestack {

FrameSource InPlaceSource(const std::string& name, const TImgRec& described, std::int32_t width,
                          std::int32_t height) {
  FrameSource source;
  source.Name = name;
  source.Path = described.FileName;
  source.Conversion = described;
  // The copied description serves sample conversion only, so the copy gives up its bitmap.
  source.Conversion.Bitmap.reset();
  source.Layout = {width,
                   height,
                   described.Channels,
                   StoredSampleBytes(SampleKindOf(described.FileDataType)),
                   described.ColourPlanes && described.Channels == 3,
                   described.FlipRows,
                   described.DataOffset};
  return source;
}

void ReadFrameBand(const FrameSource& source, const PixelBatch& batch, std::uint16_t* slab,
                   int channels, BlockReadBuffers& buffers) {
  std::unique_ptr<InputFile> transient;
  const InputFile* file = source.File.get();
  if (!file) {
    transient = std::make_unique<InputFile>(source.Path);
    file = transient.get();
  }
  const StoredLayout& layout = source.Layout;
  if (buffers.Raw.empty()) {
    buffers.Raw.resize(std::size_t(MaxBlockReadBytes));
    buffers.Converted.resize(std::size_t(MaxBlockReadBytes));
  }
  // A block of a colour-plane file holds one channel, so a column is one sample there.
  const std::int64_t pixelSamples = layout.ColourPlanes ? 1 : layout.Channels;
  for (const BlockRead& read : PlanBlockReads(layout, batch, MaxBlockReadBytes)) {
    file->ReadAt(read.Offset, buffers.Raw.data(), std::size_t(read.Bytes));
    const std::size_t rowSamples = std::size_t(read.Columns * pixelSamples);
    const std::size_t rowBytes = rowSamples * std::size_t(layout.SampleBytes);
    for (std::int32_t k = 0; k < read.Rows; ++k) {
      const std::int32_t imageRow = read.ImageRow + k * read.RowStep;
      // For a batch from row 100 and 50 columns wide, image row 102 at the batch's first column is
      // pixel 2 * 50 = 100, sample 300 with three channels.
      const std::int64_t first = std::int64_t(imageRow - batch.FirstRow) * batch.Columns +
                                 (read.FirstColumn - batch.FirstColumn);
      std::uint16_t* out = slab + first * channels;
      const std::uint8_t* stored = buffers.Raw.data() + std::size_t(k) * rowBytes;
      if (read.Plane < 0 && layout.Channels == channels) {
        ConvertStoredSamples(source.Conversion, stored, rowSamples, out);
        continue;
      }
      std::uint16_t* converted = buffers.Converted.data();
      ConvertStoredSamples(source.Conversion, stored, rowSamples, converted);
      if (read.Plane < 0) {
        // Grey: the one sample is R, G and B.
        for (std::size_t x = 0; x < rowSamples; ++x)
          out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = converted[x];
      } else {
        // Fills one sample in three; the blocks of the other planes fill the rest.
        for (std::size_t x = 0; x < rowSamples; ++x)
          out[3 * x + std::size_t(read.Plane)] = converted[x];
      }
    }
  }
}

}  // namespace framestack
