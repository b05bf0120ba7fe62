#include "app/Text.h"

#include <gtest/gtest.h>

namespace burrow {
namespace {

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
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
  for (const auto& c : cases) EXPECT_EQ(Trim(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
}

TEST(TextTest, ReadPortFollowsTheNumberRule) {
  struct Case { std::string_view text; std::optional<uint16_t> port; };
  const Case cases[] = {
      {"22", 22}, {"0", 0}, {"65535", 65535}, {"+222", 222}, {"0222", 222}, {"000000000000022", 22},
      {"-0", 0}, {"+0", 0}, {"-00", 0},
      {"65536", std::nullopt}, {"99999999999999999999", std::nullopt}, {"-5", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"abc", std::nullopt},
      {"22a", std::nullopt}, {"2 2", std::nullopt}, {"1,000", std::nullopt}, {"+-1", std::nullopt},
      {" 22", std::nullopt}, {"0x16", std::nullopt}, {"２２", std::nullopt},  // full-width digits are not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(ReadPort(c.text), c.port) << c.text;
}

TEST(TextTest, EqualsIgnoringCaseComparesAsciiLetters) {
  EXPECT_TRUE(EqualsIgnoringCase("AnY", "any"));
  EXPECT_FALSE(EqualsIgnoringCase("anyx", "any"));
  EXPECT_FALSE(EqualsIgnoringCase("an", "any"));
}

}  // namespace
}  // namespace burrow
