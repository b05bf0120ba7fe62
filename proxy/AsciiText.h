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

// Blank, tab, LF, VT, FF and CR: what trimming removes. Splitting uses the blank alone.
constexpr bool IsWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsWhite(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhite(text.back())) text.remove_suffix(1);
  return text;
}

constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace burrow::proxy
