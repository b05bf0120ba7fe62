/*
 * Turns a port text into a number, sign first, then digit by digit.
 */
#include "platform/Text.h"

namespace burrow::platform {

std::optional<uint16_t> ReadPort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so `value` peaks at 655359 and cannot overflow, however long the
    // text.
    if (value > 65535) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace burrow::platform
