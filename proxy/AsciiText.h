#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace burrow::proxy {

// Protocol text is ASCII: a received byte above 127 reads as '?'.
inline std::string DecodeAscii(std::span<const uint8_t> bytes) {
  std::string text(bytes.size(), '?');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] < 0x80) text[i] = static_cast<char>(bytes[i]);
  }
  return text;
}

inline std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Blank, tab, LF, VT, FF and CR: what trimming protocol text removes. Splitting uses the blank
// alone.
constexpr bool IsAsciiWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes the ASCII white space at both ends of protocol text, and nothing else: a byte above
// 127 is never white space here (unlike the console's TrimUnicodeWhiteSpace).
constexpr std::string_view TrimAsciiWhiteSpace(std::string_view text) {
  while (!text.empty() && IsAsciiWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace burrow::proxy
