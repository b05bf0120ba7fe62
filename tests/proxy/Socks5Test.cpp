/*
 * Checks the two SOCKS5 parsers separately: the greeting, which is answered with a method
 * selection, and the request, which yields a destination. Valid messages go through the shared
 * framing helper with the client's possible next bytes behind them. The edge tables fix where a
 * parser must fail at once, where it must wait for more, and which failures carry a reply.
 */
#include "ProxyTestSupport.h"

namespace burrow::proxy {
namespace {

using Kind = ProxyMain::AddressKind;
using Protocol = ProxyMain::Protocol;

// Version 5 and method 0, no authentication; expected even when the client offers only method 2.
const Bytes kSelection = {0x05, 0x00};
const Bytes kIPv4Request = {0x05, 0x01, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x50};
const Bytes kEarlyData = B("GET / HTTP/1.1\r\nHost: a\r\n\r\n");

// The message is 5 bytes, the name and 2 port bytes: a 3-byte name gives 10, a 253-byte name 260.
// The length must stay within 255 to fit its one byte.
Bytes NameRequest(uint8_t cmd, size_t length, uint16_t port = 443) {
  return Cat({{0x05, cmd, 0x00, 0x03, static_cast<uint8_t>(length)}, Repeat('n', length),
              {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}});
}

TEST(Socks5Test, GreetingsAreAnsweredWithNoAuthenticationWhateverTheyOffer) {
  struct Case { const char* name; Bytes greeting; };
  const Case cases[] = {
      {"no authentication", {0x05, 0x01, 0x00}},
      {"only username/password", {0x05, 0x01, 0x02}},
      {"two methods", {0x05, 0x02, 0x00, 0x02}},
      {"255 methods", Cat({{0x05, 0xFF}, Repeat(0x00, 255)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectMessageInEveryFraming(ProxyMain::HandshakeSocks5Greeting, c.greeting,
                                Step::Done(c.greeting.size(), std::nullopt, kSelection),
                                {kIPv4Request, c.greeting});
  }
}

TEST(Socks5Test, GreetingEdges) {
  struct Case { const char* name; Bytes greeting; Step expected; };
  // A method count of zero fails with or without a byte after it, since waiting could not make it
  // valid.
  const Case cases[] = {
      {"NMETHODS 0", {0x05, 0x00}, Step::Fail()},
      {"NMETHODS 0 with a method byte", {0x05, 0x00, 0x00}, Step::Fail()},
      {"two methods announced, one there", {0x05, 0x02, 0x00}, Step::NeedMore()},
      {"not version 5", {0x04, 0x01, 0x00}, Step::Fail()},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyMain::HandshakeSocks5Greeting(c.greeting), c.expected) << c.name;
}

TEST(Socks5Test, ConnectRequestsGiveTheirDestination) {
  const Bytes v6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case { const char* name; Bytes request; ProxyMain::ProxyDest dest; };
  // A nonzero reserved byte is accepted. The 253-byte name is the longest that passes, and the
  // 3-byte name the shortest tried here; the lengths just outside are among the request edges.
  const Case cases[] = {
      {"IPv4", kIPv4Request, Dest(Protocol::Socks5, Kind::IPv4, {0x7F, 0, 0, 1}, 80)},
      {"RSV not zero", {0x05, 0x01, 0x09, 0x01, 10, 0, 0, 2, 0x1F, 0x90},
       Dest(Protocol::Socks5, Kind::IPv4, {10, 0, 0, 2}, 8080)},
      {"three-byte name", NameRequest(0x01, 3), Dest(Protocol::Socks5, Kind::Host, B("nnn"), 443)},
      {"253-byte name fills the buffer", NameRequest(0x01, 253),
       Dest(Protocol::Socks5, Kind::Host, Repeat('n', 253), 443)},
      {"IPv6", Cat({{0x05, 0x01, 0x00, 0x04}, v6, {0x01, 0xBB}}), Dest(Protocol::Socks5, Kind::IPv6, v6, 443)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Early data may fill the rest of the first buffer, past the request buffer's size.
    ExpectMessageInEveryFraming(ProxyMain::HandshakeSocks5Request, c.request, Step::Done(c.request.size(), c.dest),
                                {kEarlyData, kIPv4Request, Repeat(0x00, ProxyMain::kFirstBufferSize)});
  }
}

TEST(Socks5Test, RequestEdges) {
  const Bytes v6 = Repeat(0x20, 16);
  Bytes bind = kIPv4Request;
  bind[1] = 0x02;
  Bytes bindRefusal = bind;
  // The refusal is the client's own request with the command byte replaced by reply code 7.
  bindRefusal[1] = 0x07;
  Bytes udp = NameRequest(0x03, 5);
  Bytes udpRefusal = udp;
  udpRefusal[1] = 0x07;
  Bytes atyp2 = kIPv4Request;
  atyp2[3] = 0x02;
  // One byte longer than the longest accepted name: 261 bytes in all.
  const Bytes name254 = NameRequest(0x01, 254);
  const Bytes name253 = NameRequest(0x01, 253);

  struct Case { const char* name; Bytes request; Step expected; };
  // The name length alone decides some failures: 254 fails after five bytes, and a two-byte name
  // fails even when later bytes take the input past 9. A prefix of a valid request, by contrast,
  // waits. The UDP refusal echoes 12 bytes, 5 + 5 + 2, so the early data has to be cut off. A bad
  // address type wins over a refused command, so that BIND gets no reply.
  const Case cases[] = {
      {"LEN 254 does not fit", name254, Step::Fail()},
      {"LEN 254 fails as soon as it is known", Bytes(name254.begin(), name254.begin() + 5), Step::Fail()},
      {"LEN 255", NameRequest(0x01, 255), Step::Fail()},
      {"LEN 253 lacking its last port byte", Bytes(name253.begin(), name253.end() - 1),
       Step::NeedMore()},
      {"two-byte name is 9 bytes", NameRequest(0x01, 2), Step::Fail()},
      {"two-byte name, even with more bytes after it", Cat({NameRequest(0x01, 2), kEarlyData}), Step::Fail()},
      {"empty name", NameRequest(0x01, 0), Step::Fail()},
      {"ATYP 02", atyp2, Step::Fail()},
      {"version 4", {0x04, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0, 80}, Step::Fail()},
      {"IPv6 short of its port", Cat({{0x05, 0x01, 0x00, 0x04}, v6}), Step::NeedMore()},
      {"BIND refused with its request echoed", bind, Step::Fail(bindRefusal)},
      {"UDP ASSOCIATE refused, early data not echoed", Cat({udp, kEarlyData}), Step::Fail(udpRefusal)},
      {"BIND of a bad address type gets no reply", Cat({{0x05, 0x02, 0x00, 0x02}, Repeat(1, 6)}), Step::Fail()},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyMain::HandshakeSocks5Request(c.request), c.expected) << c.name;
}

}  // namespace
}  // namespace burrow::proxy
