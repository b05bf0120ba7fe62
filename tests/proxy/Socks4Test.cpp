/*
 * Checks how HandshakeSocks4 finds the end of a request and what it refuses. Valid requests go
 * through the shared framing helper, so they must also parse the same with more data behind them;
 * malformed or refused ones are parsed once, as a whole.
 */
#include "ProxyTestSupport.h"

namespace burrow::proxy {
namespace {

using Kind = ProxyMain::AddressKind;
using Protocol = ProxyMain::Protocol;

// Port 80 is fixed as 0x00, 0x50. The size is 8 bytes, the user id and its NUL, so "bob" gives 12.
Bytes Request(uint8_t cd, Bytes address, Bytes userId) {
  return Cat({{0x04, cd, 0x00, 0x50}, address, userId, {0x00}});
}

TEST(Socks4Test, ConnectRequestsEndAtTheNulOfTheUserId) {
  const Bytes loopback = {0x7F, 0, 0, 1};
  struct Case { const char* name; Bytes request; ProxyMain::ProxyDest dest; };
  // In the last case 8 fixed bytes, kFirstBufferSize - 9 of user id and the NUL fill the buffer
  // exactly.
  const Case cases[] = {
      {"empty user id", Request(0x01, loopback, {}), Dest(Protocol::Socks4, Kind::IPv4, loopback, 80)},
      {"user id", Request(0x01, {10, 0, 0, 0}, B("bob")), Dest(Protocol::Socks4, Kind::IPv4, {10, 0, 0, 0}, 80)},
      // No SOCKS4a: 0.0.0.1 is that address, and a host name after the user id is client data.
      {"SOCKS4a form", Request(0x01, {0, 0, 0, 1}, B("u")), Dest(Protocol::Socks4, Kind::IPv4, {0, 0, 0, 1}, 80)},
      {"NUL at the first buffer's last byte",
       Request(0x01, loopback, Repeat('u', ProxyMain::kFirstBufferSize - 9)),
       Dest(Protocol::Socks4, Kind::IPv4, loopback, 80)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectMessageInEveryFraming(ProxyMain::HandshakeSocks4, c.request, Step::Done(c.request.size(), c.dest),
                                {B(std::string_view("example.com\0", 12)), {0x00, 0x00}, c.request});
  }
}

TEST(Socks4Test, RequestEdges) {
  const Bytes address = {192, 0, 2, 7};
  struct Case { const char* name; Bytes request; Step expected; };
  // One more user id byte than the longest valid request puts the NUL just past the first buffer,
  // which fails instead of asking for more. The refusal of CD 02 repeats port and address but
  // neither the user id nor the early data.
  const Case cases[] = {
      {"three bytes wait for the rest", {0x04, 0x01, 0x00}, Step::NeedMore()},
      {"CD 02 refused with 5B, port and address", Cat({Request(0x02, address, B("me")), B("early")}),
       Step::Fail({0x00, 0x5B, 0x00, 0x50, 192, 0, 2, 7})},
      {"no NUL within the first buffer", Cat({{0x04, 0x01, 0x00, 0x50}, address,
                                              Repeat('u', ProxyMain::kFirstBufferSize - 8), {0x00}}),
       Step::Fail()},
      {"not version 4", {0x03, 0x01, 0x00, 0x50, 192, 0, 2, 7, 0x00}, Step::Fail()},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyMain::HandshakeSocks4(c.request), c.expected) << c.name;
}

}  // namespace
}  // namespace burrow::proxy
