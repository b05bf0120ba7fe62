#include "app/Text.h"

namespace burrow {
namespace {

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point of the UTF-8 sequence at `text`'s start and its length in bytes; a byte that
// begins no valid sequence reads as itself, one byte long (and is never white space above 0x7f).
std::pair<char32_t, size_t> DecodeFirst(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 0;
  if (length == 0 || length > text.size()) return {0xfffd, 1};
  char32_t c = length == 1 ? lead : lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (byte(i) & 0x3f);
  }
  return {c, length};
}

// The code point that ends `text` and its length, read back from the last lead byte.
std::pair<char32_t, size_t> DecodeLast(std::string_view text) {
  size_t start = text.size() - 1;
  for (size_t back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80; ++back) --start;
  const auto [c, length] = DecodeFirst(text.substr(start));
  if (start + length != text.size()) return {0xfffd, 1};
  return {c, length};
}

}  // namespace

std::string TrimUnicodeWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    const auto [c, length] = DecodeFirst(text);
    if (!IsWhiteSpace(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    const auto [c, length] = DecodeLast(text);
    if (!IsWhiteSpace(c)) break;
    text.remove_suffix(length);
  }
  return std::string(text);
}

}  // namespace burrow
