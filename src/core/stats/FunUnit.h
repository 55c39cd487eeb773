// Sample statistics over arrays of 16-bit samples, and the tone functions of one pixel.
#pragma once

#include <cstdint>

namespace framestack {

double ArrayMean(const std::uint16_t* A, int n);
std::uint16_t SelectKth(int k, std::uint16_t* A, int n);
std::uint16_t ArrayMedian(std::uint16_t* A, int n);
double DeviationAboutMedian(std::uint16_t* A, int n);
void DeleteSample(std::uint16_t* A, int i, int& N);

void ScaleKeepingHue(std::uint16_t& R, std::uint16_t& G, std::uint16_t& B, double Target);
void FitBrightnessRange(std::uint16_t& R, std::uint16_t& G, std::uint16_t& B, std::uint16_t Low,
                        std::uint16_t High);
void GammaStretch(std::uint16_t& R, std::uint16_t& G, std::uint16_t& B, double Gamma,
                  std::uint16_t Low, std::uint16_t High);

}  // namespace framestack
