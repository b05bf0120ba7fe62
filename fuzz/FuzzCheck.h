#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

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

// The number rule, written another way: optional sign, 1+ digits, at most 65535, "-" only for 0.
inline std::optional<uint16_t> PortByRule(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (text.starts_with('+') || negative) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 5) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535 || (negative && value != 0)) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace burrow::fuzz
