/*
 * Turns stored samples into 16-bit working samples or float32 physical values. The record's type
 * text is looked up in one table; BYTE, WORD and SMALLINT then convert sample by sample in blocks
 * of any length, while 32-bit frames are converted whole, since the range of all their floats
 * decides the scale. The 16-bit conversions can overwrite their own input, so the direction of the
 * loops and reading before writing matter. The physical conversion stands apart: it does not
 * clamp, and two companions tell whether float32 can hold, or did hold, the values exactly.
 */
#include "core/io/frame/SampleConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/base/Rounding.h"
#include "core/io/frame/SampleOps.h"

namespace framestack {

namespace {

// The lookups below scan this table. Unknown has no row, which is how they reach their fallback
// results.
constexpr struct {
  SampleKind Kind;
  const char* Text;
  int Bytes;
} kKinds[] = {
    {SampleKind::Byte, "BYTE", 1},         {SampleKind::Word, "WORD", 2},
    {SampleKind::SmallInt, "SMALLINT", 2}, {SampleKind::Integer, "INTEGER", 4},
    {SampleKind::Single, "SINGLE", 4},     {SampleKind::Comp, "COMP", 8},
    {SampleKind::Double, "DOUBLE", 8},
};

// Eight samples at a time through the compiler's generic vectors: the build's default
// optimisation level does not vectorise the scalar loops on its own.
using Words8 = std::uint16_t __attribute__((vector_size(16)));
using Longs8 = std::int32_t __attribute__((vector_size(32)));
// Must equal the lane count of the vector types: 16 / 2, 32 / 4 and, for Bytes8, 8 / 1.
constexpr std::size_t kLanes = 8;

// memcpy, because p may have any alignment.
Words8 LoadWords8(const std::uint8_t* p) {
  Words8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void StoreWords8(std::uint16_t* p, Words8 v) {
  std::memcpy(p, &v, sizeof v);
}
// In each lane 0x1234 gives 0x0012 | 0x3400 = 0x3412; the lanes are unsigned, so the right shift
// brings in zeros.
Words8 Swap8(Words8 v) {
  return Words8((v >> 8) | (v << 8));
}

// In place, the buffer needs 2 x count bytes although the stored samples fill only the first
// count.
void WidenBytes(const std::uint8_t* stored, std::size_t count, std::uint16_t* out) {
  using Bytes8 = std::uint8_t __attribute__((vector_size(8)));
  auto widen = [&](std::size_t i) {
    Bytes8 b;
    std::memcpy(&b, stored + i, sizeof b);  // read before the store that may cover these bytes
    StoreWords8(out + i, __builtin_convertvector(b, Words8));
  };
  // In place the 16-bit results overwrite the bytes ahead: work from the back.
  if (static_cast<const void*>(out) == static_cast<const void*>(stored)) {
    // With count 11 the vector step writes samples 3 to 10, then the single steps write 2, 1 and
    // 0. Result i lands in bytes 2i and 2i + 1, so going down never covers a byte still to be
    // read.
    std::size_t i = count;
    for (; i >= kLanes; i -= kLanes) widen(i - kLanes);
    while (i-- > 0) out[i] = stored[i];
    return;
  }
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) widen(i);
  // The last count % 8 samples, too few for a full load.
  for (; i < count; ++i) out[i] = stored[i];
}

void ConvertWords(const std::uint8_t* stored, std::size_t count, bool swap, std::uint16_t* out) {
  if (!swap) {
    // In place the samples already are the result, and memcpy must not be given overlapping
    // blocks.
    if (static_cast<const void*>(out) != static_cast<const void*>(stored))
      std::memcpy(out, stored, count * 2);
    return;
  }
  std::size_t i = 0;
  // Works in place as well: sample and result have the same width, and each step loads its 16
  // bytes before storing over them.
  for (; i + kLanes <= count; i += kLanes) StoreWords8(out + i, Swap8(LoadWords8(stored + 2 * i)));
  for (; i < count; ++i) out[i] = LoadWord(stored + 2 * i, true);
}

void ConvertSigned(const std::uint8_t* stored, std::size_t count, bool swap, std::int32_t offset,
                   std::uint16_t* out) {
  std::size_t i = 0;
  // The usual offset gets a path without widening or clamping: -32768 (0x8000) becomes 0 and -1
  // (0xFFFF) becomes 0x7FFF = 32767.
  if (offset == 32768) {
    // Adding 32768 to a signed 16-bit value never leaves 0..65535: it flips the top bit.
    const Words8 top = Words8{} + std::uint16_t(0x8000);
    for (; i + kLanes <= count; i += kLanes) {
      Words8 v = LoadWords8(stored + 2 * i);
      if (swap) v = Swap8(v);
      StoreWords8(out + i, v ^ top);
    }
  } else {
    // Other offsets can leave the 16-bit range, so the sum is made in 32 bits: 30000 + 40000 =
    // 70000 is clamped to 65535. SignedSampleOffset keeps the offset within 200000 either way, so
    // the sum cannot overflow.
    const Longs8 low = Longs8{} + 0;
    const Longs8 high = Longs8{} + 65535;
    for (; i + kLanes <= count; i += kLanes) {
      Words8 v = LoadWords8(stored + 2 * i);
      if (swap) v = Swap8(v);
      using Shorts8 = std::int16_t __attribute__((vector_size(16)));
      // Taken as signed before widening, so that 0xFFFF becomes -1 and not 65535.
      Longs8 wide = __builtin_convertvector(Shorts8(v), Longs8) + offset;
      // The comparison gives a mask per lane, and ?: picks lane by lane.
      wide = wide < low ? low : wide;
      wide = wide > high ? high : wide;
      StoreWords8(out + i, __builtin_convertvector(wide, Words8));
    }
  }
  // i carries on from whichever vector loop ran.
  for (; i < count; ++i)
    out[i] = OffsetSigned(std::int16_t(LoadWord(stored + 2 * i, swap)), offset);
}

}  // namespace

// The match is exact, case included: "byte" gives Unknown.
SampleKind SampleKindOf(const std::string& text) {
  for (const auto& k : kKinds) {
    if (text == k.Text) return k.Kind;
  }
  return SampleKind::Unknown;
}

const char* SampleKindText(SampleKind kind) {
  for (const auto& k : kKinds) {
    if (kind == k.Kind) return k.Text;
  }
  return "";
}

int StoredSampleBytes(SampleKind kind) {
  for (const auto& k : kKinds) {
    if (kind == k.Kind) return k.Bytes;
  }
  return 0;
}

std::int32_t SignedSampleOffset(const TImgRec& image) {
  if (!IsFITS(image)) return 32768;
  // Offsets beyond this saturate every sample anyway; the clamp keeps the cast defined.
  double offset = RoundHalfEven(image.BZero);
  // The negated test also catches a NaN offset, whose cast to an integer would be undefined. At
  // this end even 32767 - 200000 clamps to 0; at the other, -32768 + 200000 clamps to 65535.
  if (!(offset > -200000.0)) return -200000;
  if (offset > 200000.0) return 200000;
  return std::int32_t(offset);
}

bool ConvertsSampleBySample(SampleKind kind) {
  return kind == SampleKind::Byte || kind == SampleKind::Word || kind == SampleKind::SmallInt;
}

bool ConvertsSampleBySample(const std::string& fileDataType) {
  return ConvertsSampleBySample(SampleKindOf(fileDataType));
}

void ConvertStoredSamples(const TImgRec& image, const std::uint8_t* stored, std::size_t count,
                          std::uint16_t* out) {
  switch (SampleKindOf(image.FileDataType)) {
    case SampleKind::Byte:
      WidenBytes(stored, count, out);
      return;
    case SampleKind::Word:
      ConvertWords(stored, count, image.SwapBytes, out);
      return;
    // Meant for SMALLINT, but every other kind lands here too and would be read as 2-byte samples,
    // so the kind has to pass ConvertsSampleBySample beforehand.
    default:
      ConvertSigned(stored, count, image.SwapBytes, SignedSampleOffset(image), out);
      return;
  }
}

// A change to a conversion rule above has to be made here too, or the two no longer agree.
std::uint16_t ConvertStoredSample(const TImgRec& image, const std::uint8_t* stored) {
  switch (SampleKindOf(image.FileDataType)) {
    case SampleKind::Byte:
      return stored[0];
    case SampleKind::Word:
      return LoadWord(stored, image.SwapBytes);
    default:
      return OffsetSigned(std::int16_t(LoadWord(stored, image.SwapBytes)),
                          SignedSampleOffset(image));
  }
}

namespace {

// The conversion of 32-bit floats, a chunk at a time through buffers of its own: the samples of
// a chunk are read before its results are written, which land below the next chunk's samples.
// Each sample takes the steps of the loop below and RoundToSample's rounding and clamps (NaN
// fails the first test and gives 0), so the same bits, in a form that runs in vector lanes.
template <bool Swap>
[[gnu::always_inline]] inline void ConvertFloatChunks(std::uint8_t* data, std::size_t n,
                                                      double zero, double scale, double factor) {
  // Chunk 0 reads bytes 0 to 1023 and writes 0 to 511; chunk 1 reads 1024 to 2047 and writes 512
  // to 1023. No unread sample is overwritten.
  constexpr std::size_t kChunk = 256;
  float values[kChunk];
  std::uint16_t samples[kChunk];
  for (std::size_t at = 0; at < n; at += kChunk) {
    // The last chunk may be short: 600 samples go as 256, 256 and 88.
    const std::size_t count = std::min(kChunk, n - at);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, data + 4 * (at + i), 4);
      // Swapped as an integer, since the bytes are no meaningful float until they are in order.
      if constexpr (Swap) bits = __builtin_bswap32(bits);
      std::memcpy(&values[i], &bits, 4);
    }
    for (std::size_t i = 0; i < count; ++i) {
      // With factor 65535 a value of 0.5 gives 32767.5, which rounds to the even 32768.
      double r = RoundHalfEven((zero + scale * double(values[i])) * factor);
      r = r > 0.0 ? r : 0.0;
      r = r < 65535.0 ? r : 65535.0;
      // r is a whole number from 0 to 65535 by now, so neither cast loses anything.
      samples[i] = std::uint16_t(std::int32_t(r));
    }
    std::memcpy(data + 2 * at, samples, 2 * count);
  }
}

// Built twice, for AVX2 and for the baseline, with the choice made at run time by the processor.
// The chunk template is always inlined so that its loops are compiled for each of the two targets.
[[gnu::target_clones("avx2", "default")]] void ConvertFloatSamples(std::uint8_t* data,
                                                                   std::size_t n, bool swap,
                                                                   double zero, double scale,
                                                                   double factor) {
  if (swap)
    ConvertFloatChunks<true>(data, n, zero, scale, factor);
  else
    ConvertFloatChunks<false>(data, n, zero, scale, factor);
}

}  // namespace

void ConvertWideSamples(const TImgRec& image, std::uint8_t* data, std::size_t n) {
  const bool swap = image.SwapBytes;
  // Anything but SINGLE is read as a signed 32-bit integer.
  const bool isFloat = SampleKindOf(image.FileDataType) == SampleKind::Single;
  // Valid only while sample i is not yet overwritten, so the range scan below has to finish before
  // any result is stored.
  auto value = [&](std::size_t i) {
    std::uint32_t bits = LoadLong(data + 4 * i, swap);
    double stored;
    if (isFloat) {
      float f;
      std::memcpy(&f, &bits, 4);
      stored = f;
    } else {
      stored = double(std::int32_t(bits));
    }
    return image.BZero + image.BScale * stored;
  };
  double scale = 1.0;
  if (isFloat) {
    // Judged after BZero and BScale; NaN and infinities have no say. A single 1.5 ends the scan
    // and leaves the factor at 1 for the whole frame, where 0.5 then rounds to 0 instead of 32768.
    // A strip on its own could decide differently from its frame.
    bool unitRange = true;
    for (std::size_t i = 0; i < n && unitRange; ++i) {
      double v = value(i);
      if (std::isfinite(v) && (v < 0.0 || v > 1.0)) unitRange = false;
    }
    if (unitRange) scale = 65535.0;
    ConvertFloatSamples(data, n, swap, image.BZero, image.BScale, scale);
    return;
  }
  // Front to back: result i lands in bytes 2i, 2i + 1, never ahead of sample i's own bytes.
  auto* out = reinterpret_cast<std::uint16_t*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    // scale is still 1 here: integers are not stretched.
    std::uint16_t s = RoundToSample(value(i) * scale);
    std::memcpy(out + i, &s, 2);
  }
}

namespace {

// Reinterprets the bits and converts nothing. With swap, the bytes 01 02 load as 0x0201 on a
// little-endian machine and become 0x0102 = 258. One-byte types ignore swap.
template <typename Stored>
Stored LoadStored(const std::uint8_t* p, bool swap) {
  // The stored bits as the unsigned integer of their width, swapped by one instruction.
  using Bits = std::conditional_t<
      sizeof(Stored) == 1, std::uint8_t,
      std::conditional_t<sizeof(Stored) == 2, std::uint16_t,
                         std::conditional_t<sizeof(Stored) == 4, std::uint32_t, std::uint64_t>>>;
  Bits bits;
  std::memcpy(&bits, p, sizeof bits);
  if constexpr (sizeof(Bits) == 2) {
    if (swap) bits = __builtin_bswap16(bits);
  } else if constexpr (sizeof(Bits) == 4) {
    if (swap) bits = __builtin_bswap32(bits);
  } else if constexpr (sizeof(Bits) == 8) {
    if (swap) bits = __builtin_bswap64(bits);
  }
  Stored v;
  // Copied as bits, which brings back the sign of an integer or the fields of a float.
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

template <typename Stored>
void ConvertPhysical(bool swap, const PhysicalScaling& s, const std::uint8_t* stored,
                     std::size_t count, float* out) {
  const bool plain = s.Zero == 0.0 && s.Scale == 1.0;
  if (plain && !s.HasBlank) {
    // The common case, one conversion a sample with nothing to test.
    if (swap) {
      // The constant flag lets the swap test vanish from each loop once LoadStored is inlined.
      for (std::size_t i = 0; i < count; ++i)
        out[i] = float(LoadStored<Stored>(stored + i * sizeof(Stored), true));
    } else {
      for (std::size_t i = 0; i < count; ++i)
        out[i] = float(LoadStored<Stored>(stored + i * sizeof(Stored), false));
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Stored v = LoadStored<Stored>(stored + i * sizeof(Stored), swap);
    if constexpr (std::is_integral_v<Stored>) {
      // Compared before scaling and in the stored type's own range: an unsigned 0xFFFF matches a
      // Blank of 65535, not -1. Floats skip this test, as their NaN passes through the arithmetic
      // by itself.
      if (s.HasBlank && std::int64_t(v) == s.Blank) {
        out[i] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
    }
    // Without a scale the float nearest the stored value (a 64-bit integer beyond 2^53 is
    // rounded once, not twice through a double).
    if (plain)
      out[i] = float(v);
    else
      out[i] = float(s.Zero + s.Scale * double(v));
  }
}

}  // namespace

void ConvertPhysicalSamples(SampleKind kind, bool swapBytes, const PhysicalScaling& scaling,
                            const std::uint8_t* stored, std::size_t count, float* out) {
  switch (kind) {
    case SampleKind::Byte:
      return ConvertPhysical<std::uint8_t>(swapBytes, scaling, stored, count, out);
    case SampleKind::Word:
      return ConvertPhysical<std::uint16_t>(swapBytes, scaling, stored, count, out);
    case SampleKind::SmallInt:
      return ConvertPhysical<std::int16_t>(swapBytes, scaling, stored, count, out);
    case SampleKind::Integer:
      return ConvertPhysical<std::int32_t>(swapBytes, scaling, stored, count, out);
    case SampleKind::Comp:
      return ConvertPhysical<std::int64_t>(swapBytes, scaling, stored, count, out);
    case SampleKind::Single:
      return ConvertPhysical<float>(swapBytes, scaling, stored, count, out);
    case SampleKind::Double:
      return ConvertPhysical<double>(swapBytes, scaling, stored, count, out);
    case SampleKind::Unknown:
      break;
  }
  // An Unknown kind still leaves out fully written, with every sample marked missing.
  std::fill(out, out + count, std::numeric_limits<float>::quiet_NaN());
}

namespace {

constexpr double kFloatExactLimit = 16777216.0;  // 2^24: every integer below is a float

// An integer is a float exactly when its bits beyond the lowest set one span at most 24.
bool IntegerIsFloat(std::int64_t v) {
  // Negated as unsigned, because the smallest int64 has no positive counterpart; it gives 2^63
  // here.
  const std::uint64_t magnitude = v < 0 ? 0 - std::uint64_t(v) : std::uint64_t(v);
  // This return also keeps 0 away from __builtin_ctzll, which is undefined for it.
  if (magnitude < (std::uint64_t(1) << 24)) return true;
  // 16777217 is odd, shifts by nothing and fails; 16777218 shifts by one to 8388609 and passes.
  return (magnitude >> __builtin_ctzll(magnitude)) < (std::uint64_t(1) << 24);
}

bool ValueIsFloat(double p) {
  // Below 2^24 the answer is true even for a fraction such as 0.1 that a float rounds: only large
  // values are judged. The negated test lets NaN through as well.
  return !(std::abs(p) >= kFloatExactLimit) || double(float(p)) == p;
}

// Stops at the first rounded sample, so a frame without one costs a full pass. Unscaled integers
// are tested as integers because 2^53 + 1 would become 2^53 as a double, which a float holds, and
// the loss would go unseen.
template <typename Stored>
bool AnyRounded(bool swap, const PhysicalScaling& s, const std::uint8_t* stored,
                std::size_t count) {
  const bool plain = s.Zero == 0.0 && s.Scale == 1.0;
  for (std::size_t i = 0; i < count; ++i) {
    const Stored v = LoadStored<Stored>(stored + i * sizeof(Stored), swap);
    if constexpr (std::is_integral_v<Stored>) {
      if (s.HasBlank && std::int64_t(v) == s.Blank) continue;
      // Without a scale the integer itself, which a double may not hold beyond 2^53.
      if (plain ? !IntegerIsFloat(std::int64_t(v)) : !ValueIsFloat(s.Zero + s.Scale * double(v)))
        return true;
    } else {
      // A NaN sample is missing, not rounded.
      if (std::isnan(v)) continue;
      if (!ValueIsFloat(plain ? double(v) : s.Zero + s.Scale * double(v))) return true;
    }
  }
  return false;
}

}  // namespace

bool PhysicalValuesMayRound(SampleKind kind, const PhysicalScaling& scaling) {
  // An upper bound for the magnitude of any scaled 8 or 16-bit sample. Zero 32768 with Scale 1
  // reaches 98304, well below 2^24; Scale 300 reaches 19660800, so the data must be looked at.
  const double reach = std::abs(scaling.Zero) + std::abs(scaling.Scale) * 65536.0;
  switch (kind) {
    case SampleKind::Byte:
    case SampleKind::Word:
    case SampleKind::SmallInt:
      // Negated so that a NaN in the scaling answers true.
      return !(reach < kFloatExactLimit);
    case SampleKind::Single:
      // An unscaled float32 is its own result; scaling is done in double and may need more digits.
      return !(scaling.Zero == 0.0 && scaling.Scale == 1.0);
    case SampleKind::Integer:
    case SampleKind::Comp:
    case SampleKind::Double:
      // These types can hold values beyond 2^24 that need more than a float's 24 bits, whatever
      // the scaling.
      return true;
    case SampleKind::Unknown:
      break;
  }
  return false;
}

// Where PhysicalValuesMayRound says false this gives false too, so the pass over the data can be
// spared.
bool PhysicalSamplesRounded(SampleKind kind, bool swapBytes, const PhysicalScaling& scaling,
                            const std::uint8_t* stored, std::size_t count) {
  switch (kind) {
    case SampleKind::Byte:
      return AnyRounded<std::uint8_t>(swapBytes, scaling, stored, count);
    case SampleKind::Word:
      return AnyRounded<std::uint16_t>(swapBytes, scaling, stored, count);
    case SampleKind::SmallInt:
      return AnyRounded<std::int16_t>(swapBytes, scaling, stored, count);
    case SampleKind::Integer:
      return AnyRounded<std::int32_t>(swapBytes, scaling, stored, count);
    case SampleKind::Comp:
      return AnyRounded<std::int64_t>(swapBytes, scaling, stored, count);
    case SampleKind::Single:
      return AnyRounded<float>(swapBytes, scaling, stored, count);
    case SampleKind::Double:
      return AnyRounded<double>(swapBytes, scaling, stored, count);
    case SampleKind::Unknown:
      break;
  }
  return false;
}

// Calling it twice restores the data. data must be 2-byte aligned, as the last samples are stored
// through a uint16_t pointer.
void SwapSampleBytes(std::uint8_t* data, std::size_t count) {
  ConvertWords(data, count, true, reinterpret_cast<std::uint16_t*>(data));
}

bool ReadsInPlace(const TImgRec& described) {
  // A SINGLE or INTEGER frame fails here even with its pixels at a known offset, because
  // ConvertWideSamples takes whole frames.
  return !PixelsFromStep(described) && ConvertsSampleBySample(described.FileDataType) &&
         (described.Channels == 1 || described.Channels == 3);
}

}  // namespace framestack
