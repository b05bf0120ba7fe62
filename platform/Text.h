#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace burrow::platform {

// The number rule for port texts: an optional "+" or "-", then one or more ASCII digits,
// leading zeros allowed, as an unsigned 16-bit value. "-" only with the value 0. Anything
// else, and any value above 65535, gives none.
std::optional<uint16_t> ReadPort(std::string_view text);

// Whether the two texts are equal with the ASCII letters compared regardless of case; every
// other byte, those of UTF-8 sequences included, must be the same.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace burrow::platform
