#include "proxy/AsciiText.h"

#include <gtest/gtest.h>

namespace burrow::proxy {
namespace {

// Protocol text loses the ASCII white space at its ends only; what the console's trimming also
// takes (U+00A0, U+3000 ...) stays, as bytes of the host or the line.
TEST(AsciiTextTest, TrimAsciiWhiteSpaceRemovesOnlyAsciiWhiteSpace) {
  struct Case { std::string_view text, trimmed; };
  const Case cases[] = {
      {" \t\r\n\v\fhost \t", "host"},
      {"a b", "a b"},
      {"  ", ""},
      {"", ""},
      {"\u00a0host\u3000", "\u00a0host\u3000"},
      {"\u0085host", "\u0085host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimAsciiWhiteSpace(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace burrow::proxy
