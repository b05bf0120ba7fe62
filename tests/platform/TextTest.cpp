/*
 * Checks by example how text is read as a port number and how strings are compared without regard
 * to ASCII case.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

namespace burrow::platform {
namespace {

TEST(TextTest, ReadPortFollowsTheNumberRule) {
  // An empty optional means refusal, which keeps port 0 a result of its own: "-0" reads as 0, "-5"
  // as nothing.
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

TEST(TextTest, EqualsIgnoringAsciiCaseComparesAsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoringAsciiCase("AnY", "any"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("anyx", "any"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("an", "any"));
  EXPECT_TRUE(EqualsIgnoringAsciiCase("Host-Name.Example", "host-name.example"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\u00c4", "\u00e4"));  // no case beyond ASCII
  // They differ only in bit 0x20, as the two cases of a letter do, so masking that bit without a
  // letter check would call them equal.
  EXPECT_FALSE(EqualsIgnoringAsciiCase("[", "{"));         // 0x5b and 0x7b are no letters
}

}  // namespace
}  // namespace burrow::platform
