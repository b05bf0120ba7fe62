/*
 * Checks how raw address bytes at an offset in a buffer become IPv4 and IPv6 text, with nullopt
 * when too few bytes remain.
 */
#include "ProxyTestSupport.h"

namespace burrow::proxy {
namespace {

// Offset 2 skips the two nines and gives 10.0.0.7. Offset 9 lies beyond a 4-byte buffer, where an
// unsigned "size minus offset" would wrap to a huge number.
TEST(AddressFormatTest, IPv4IsDottedDecimal) {
  struct Case { Bytes bytes; size_t offset; std::optional<std::string> expected; };
  const Case cases[] = {
      {{0x7F, 0x00, 0x00, 0x01}, 0, "127.0.0.1"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0, "255.255.255.255"},
      {{9, 9, 10, 0, 0, 7}, 2, "10.0.0.7"},
      {{0x7F, 0x00, 0x00}, 0, std::nullopt},
      {{1, 2, 3, 4}, 1, std::nullopt},
      {{1, 2, 3, 4}, 9, std::nullopt},
      {{}, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyMain::GetArrayIPv4(c.bytes, c.offset), c.expected) << Show(c.bytes);
}

// Each pair of bytes is one big-endian group without leading zeros: 0x00 0x10 becomes "10". Runs
// of zero groups are written out, never as "::".
TEST(AddressFormatTest, IPv6IsEightUnshortenedLowerCaseGroups) {
  const Bytes loopback = Cat({Repeat(0, 15), {1}});
  const Bytes mapped = Cat({Repeat(0, 10), {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x01}});
  const Bytes doc = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0x00, 0x10};
  struct Case { Bytes bytes; size_t offset; std::optional<std::string> expected; };
  const Case cases[] = {
      {loopback, 0, "0:0:0:0:0:0:0:1"},
      {mapped, 0, "0:0:0:0:0:ffff:7f00:1"},
      {Cat({{0xEE, 0xEE}, doc}), 2, "2001:db8:0:0:0:0:abcd:10"},
      {Repeat(0, 15), 0, std::nullopt},
      {loopback, 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyMain::GetArrayIPv6(c.bytes, c.offset), c.expected) << Show(c.bytes);
}

}  // namespace
}  // namespace burrow::proxy
