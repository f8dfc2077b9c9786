#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace Fuzzing {

inline std::string AsText(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Inputs of the targets that try both what the kernel writes and anything at all: the first
// byte's lowest bit chooses, the rest is the material.
struct Choice {
  bool kernelWritten = false;
  std::string rest;
};

inline Choice SplitChoice(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {(data[0] & 1u) != 0, AsText(data + 1, size - 1)};
}

// A broken property is a finding like a crash: aborting makes libFuzzer keep the input.
inline void Require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "Property broken: %s\n", property);
  std::abort();
}

}  // namespace Fuzzing
