/*
 * Compares the bytes a run would write with an allowance, and turns a typed size into that
 * allowance. A size text goes through ParseSizeArgument and BudgetOf into an OutputBudget, which
 * CheckOutputBudget reads. A byte count of 0 there falls back to the sizes of the input files. The
 * sums and products of sizes stop at the largest 64-bit value instead of wrapping round to a small
 * one.
 */
#include "core/run/OutputBudget.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/base/Messages.h"

namespace framestack {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kMax / b ? kMax : a * b;
}

}  // namespace

// A frame whose size cannot be read adds nothing, so with no readable frame the floor is the
// result.
std::uint64_t DefaultOutputBudget(const std::vector<std::string>& frames) {
  std::uint64_t inputs = 0;
  for (const std::string& frame : frames) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(frame, ec);
    if (!ec) inputs = size > kMax - inputs ? kMax : inputs + size;
  }
  const std::uint64_t scaled = SaturatingMul(inputs, kOutputBudgetPerInputByte);
  return scaled > kOutputBudgetFloor ? scaled : kOutputBudgetFloor;
}

SizeArgument ParseSizeArgument(std::string_view text) {
  SizeArgument size;
  if (text == "none") {
    size.Unlimited = true;
    return size;
  }
  const std::string usage = Text(Msg::UsageSize, text);
  std::size_t digits = 0;
  std::uint64_t value = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const std::uint64_t d = std::uint64_t(text[digits] - '0');
    // Tested before the step, because value * 10 + d would wrap silently past 64 bits.
    if (value > (kMax - d) / 10) {
      size.Error = usage;
      return size;
    }
    value = value * 10 + d;
  }
  std::uint64_t unit = 1;
  // Exactly one character may follow the digits: "20G" stops at digits = 2 with size 3, and 20 is
  // multiplied by 2^30. "20GB" falls to the next branch.
  if (digits + 1 == text.size()) {
    switch (text[digits]) {
      case 'K': case 'k': unit = std::uint64_t(1) << 10; break;
      case 'M': case 'm': unit = std::uint64_t(1) << 20; break;
      case 'G': case 'g': unit = std::uint64_t(1) << 30; break;
      case 'T': case 't': unit = std::uint64_t(1) << 40; break;
      default: unit = 0;
    }
  } else if (digits != text.size()) {
    unit = 0;
  }
  if (digits == 0 || unit == 0 || value == 0 || value > kMax / unit) {
    size.Error = usage;
    return size;
  }
  size.Bytes = value * unit;
  return size;
}

OutputBudget BudgetOf(const SizeArgument& size) {
  OutputBudget budget;
  budget.Bytes = size.Bytes;
  budget.Unlimited = size.Unlimited;
  return budget;
}

// 1536 bytes give "1.5 KiB"; the limit on unit keeps the index inside kUnits.
std::string SizeText(std::uint64_t bytes) {
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return PluralText(Msg::SizeBytes, std::int64_t(bytes), bytes);
  double value = double(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

bool CheckOutputBudget(const std::vector<std::string>& frames, std::uint64_t bytesPerFrame,
                       std::int64_t width, std::int64_t height, const OutputBudget& budget) {
  const std::uint64_t total = SaturatingMul(bytesPerFrame, frames.size());
  if (budget.Unlimited) return true;
  const std::uint64_t allowed = budget.Bytes != 0 ? budget.Bytes : DefaultOutputBudget(frames);
  if (total > allowed) {
    ShowMessage(Text(Msg::OutBudgetExceeded, SizeText(total), frames.size(), width, height,
                     SizeText(allowed), budget.Hint));
    return false;
  }
  return true;
}

}  // namespace framestack
