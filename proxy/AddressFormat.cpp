#include <cstdio>

#include "proxy/Handshakes.h"

namespace burrow::proxy {
namespace {

constexpr size_t kIPv4Size = 4;
constexpr size_t kIPv6Size = 16;

// The offset is compared first so that the subtraction cannot wrap; testing offset + size instead
// could overflow.
bool Fits(std::span<const uint8_t> bytes, size_t offset, size_t size) {
  return offset <= bytes.size() && bytes.size() - offset >= size;
}

}  // namespace

std::optional<std::string> GetArrayIPv4(std::span<const uint8_t> bytes, size_t offset) {
  if (!Fits(bytes, offset, kIPv4Size)) return std::nullopt;
  const uint8_t* b = bytes.data() + offset;
  char text[sizeof "255.255.255.255"];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

std::optional<std::string> GetArrayIPv6(std::span<const uint8_t> bytes, size_t offset) {
  if (!Fits(bytes, offset, kIPv6Size)) return std::nullopt;
  // Eight groups, none shortened: no "::", no brackets, no dotted IPv4 tail.
  std::string text;
  for (size_t i = 0; i < kIPv6Size; i += 2) {
    char group[sizeof ":ffff"];
    const unsigned value = bytes[offset + i] << 8 | bytes[offset + i + 1];
    std::snprintf(group, sizeof group, i == 0 ? "%x" : ":%x", value);
    text += group;
  }
  return text;
}

}  // namespace burrow::proxy
