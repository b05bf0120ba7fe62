#include "app/Text.h"

#include <gtest/gtest.h>

namespace burrow {
namespace {

TEST(TextTest, TrimUnicodeWhiteSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case { std::string_view text, trimmed; };
  const Case cases[] = {
      {"  srv  ", "srv"},
      {"\t\r\n\v\fsrv\t", "srv"},
      {"\u3000srv\u3000", "srv"},
      {"\u00a0\u2003\u2028\u202f\u205f\u0085srv\u1680\u2029", "srv"},
      {"a b\u3000c", "a b\u3000c"},
      {" \u3000 ", ""},
      {"", ""},
      {"\u200bsrv", "\u200bsrv"},  // a zero-width space is no white space
      {" 中文 ", "中文"},
      {" \xe3\x80", "\xe3\x80"},  // a broken character stops the trimming
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeWhiteSpace(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
}

}  // namespace
}  // namespace burrow
