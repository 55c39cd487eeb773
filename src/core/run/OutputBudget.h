// How much a run that writes a file per frame (Normalise) may write, checked from the frames'
// declared sizes before a pixel is decoded: a small file that claims a huge picture (a
// decompression bomb) is refused up front instead of filling memory and disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace framestack {

// The default budget: the larger of 1 GiB and 256 times the frames' total file size. Real
// frames, even 8-bit JPEGs, grow by well under 256 times into 16-bit RGB; a bomb grows by
// thousands.
constexpr std::uint64_t kOutputBudgetFloor = std::uint64_t(1) << 30;
constexpr std::uint64_t kOutputBudgetPerInputByte = 256;
std::uint64_t DefaultOutputBudget(const std::vector<std::string>& frames);

struct OutputBudget {
  std::uint64_t Bytes = 0;  // 0: DefaultOutputBudget of the frames
  bool Unlimited = false;   // no budget (the free space is still checked)
  // How the front end names the way to allow more, in the refusal.
  std::string Hint = "--max-output";
};

// The command line's SIZE: a whole number of bytes with an optional K, M, G or T (powers of
// 1024, e.g. 20G), or "none" for no budget. Error, when not empty, is the reason without the
// option's name.
struct SizeArgument {
  std::uint64_t Bytes = 0;
  bool Unlimited = false;
  std::string Error;
};
SizeArgument ParseSizeArgument(std::string_view text);
OutputBudget BudgetOf(const SizeArgument& size);

// "1.5 GiB", "300.0 MiB", "12 bytes".
std::string SizeText(std::uint64_t bytes);

// Checks frames.size() outputs of bytesPerFrame each (width x height the pixels of one)
// against budget. Shows the refusal through ShowMessage and returns false when they exceed it.
bool CheckOutputBudget(const std::vector<std::string>& frames, std::uint64_t bytesPerFrame,
                       std::int64_t width, std::int64_t height, const OutputBudget& budget);

}  // namespace framestack
