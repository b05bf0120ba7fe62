#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace burrow::platform {

// The number rule for port texts: an optional "+" or "-", then one or more ASCII digits,
// leading zeros allowed, as an unsigned 16-bit value. "-" only with the value 0. Anything
// else, and any value above 65535, gives none.
std::optional<uint16_t> ReadPort(std::string_view text);
std::optional<uint16_t> ReadPort(std::string_view text);

}  // namespace burrow::platform
