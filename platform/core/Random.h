#pragma once
// Random numbers from the operating system's secure generator.
#include <cstdint>
#include <functional>

namespace platform {

std::uint32_t RandomUInt32();
// Uniform in [0, upperBound) without modulo bias; 0 when upperBound is 0.
std::uint32_t RandomUniform(std::uint32_t upperBound);
// Uniform in [0, 1).
double RandomDouble();

// Tests may script the draws of RandomUInt32 (and the two derived draws);
// an empty function restores the system source.
void SetRandomSourceForTesting(std::function<std::uint32_t()> source);

}  // namespace platform
