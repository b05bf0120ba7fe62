#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace burrow {

// Removes white space at both ends of UTF-8 text typed by a person; white space is the Unicode
// white-space class (tab to carriage return, blank, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and the ideographic space U+3000). Protocol text is trimmed by
// proxy::TrimAsciiWhiteSpace instead, which leaves all of these but the ASCII ones.
std::string TrimUnicodeWhiteSpace(std::string_view text);

}  // namespace burrow
