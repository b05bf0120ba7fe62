#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

// A property that does not hold is a finding: say which, then trap so that libFuzzer keeps the
// input as a crash artifact.
#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      __builtin_trap();                                                                        \
    }                                                                                          \
  } while (0)

namespace burrow::fuzz {

// Pseudo-random numbers seeded from the input itself, so that a run is reproducible from its
// input alone and every mutation of the input also moves the numbers.
class InputRandom {
 public:
  explicit InputRandom(std::span<const uint8_t> input) {
    uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
    for (const uint8_t b : input) hash = (hash ^ b) * 0x100000001b3u;
    state_ = hash | 1;
  }

  uint64_t Next() {
    // xorshift64*
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545f4914f6cdd1du;
  }

  // A number from 0 to `bound` inclusive.
  size_t Upto(size_t bound) { return static_cast<size_t>(Next() % (uint64_t{bound} + 1)); }

 private:
  uint64_t state_;
};

}  // namespace burrow::fuzz
