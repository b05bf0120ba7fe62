/*
 * Checks the bytes a client is sent once the outcome of its forward is known. A table pairs a
 * destination, which carries the client's protocol, with an outcome, and SetupReply must turn the
 * two into the expected reply. An empty expectation means that nothing is sent.
 */
#include "ProxyTestSupport.h"

namespace burrow::proxy {
namespace {

using Kind = ProxyMain::AddressKind;
using Outcome = ProxyMain::SetupOutcome;
using Protocol = ProxyMain::Protocol;

TEST(SetupReplyTest, EachProtocolIsToldTheForwardsFate) {
  const auto socks5v4 = Dest(Protocol::Socks5, Kind::IPv4, {127, 0, 0, 1}, 80);
  const auto socks5name = Dest(Protocol::Socks5, Kind::Host, B("example.com"), 443);
  const auto socks5v6 = Dest(Protocol::Socks5, Kind::IPv6, Cat({Repeat(0, 15), {1}}), 22);
  const auto socks4 = Dest(Protocol::Socks4, Kind::IPv4, {10, 1, 2, 3}, 8080);
  const auto connect = Dest(Protocol::Http_CONNECTION, Kind::Host, B("example.com"), 443);
  const auto plain = Dest(Protocol::Http_OTHER, Kind::Host, B("example.com"), 80, B("GET / HTTP/1.1\r\n"));
  const Bytes ok = B(ProxyMain::kHttpConnectOk);
  const Bytes bad = B(ProxyMain::kHttpConnectBadRequest);
  // The table takes its CONNECT replies from these same constants, so it would not notice a change
  // in them; the lengths are pinned here.
  ASSERT_EQ(ok.size(), 19u);
  ASSERT_EQ(bad.size(), 47u);

  struct Case { const char* name; ProxyMain::ProxyDest dest; Outcome outcome; Bytes expected; };
  // The SOCKS5 replies repeat the destination with the port last, the SOCKS4 ones put the port
  // before the address: 8080 is 0x1F, 0x90. SOCKS5 tells Refused (5) from the other failures (1),
  // while SOCKS4 answers 0x5B for both failures listed.
  const Case cases[] = {
      {"SOCKS5 IPv4 opened", socks5v4, Outcome::Opened, {5, 0x00, 0, 1, 127, 0, 0, 1, 0, 80}},
      {"SOCKS5 IPv4 refused", socks5v4, Outcome::Refused, {5, 0x05, 0, 1, 127, 0, 0, 1, 0, 80}},
      {"SOCKS5 IPv4 not opened", socks5v4, Outcome::NotOpened, {5, 0x01, 0, 1, 127, 0, 0, 1, 0, 80}},
      {"SOCKS5 IPv4 failed", socks5v4, Outcome::Failed, {5, 0x01, 0, 1, 127, 0, 0, 1, 0, 80}},
      {"SOCKS5 name opened", socks5name, Outcome::Opened, Cat({{5, 0, 0, 3, 11}, B("example.com"), {1, 0xBB}})},
      {"SOCKS5 IPv6 opened", socks5v6, Outcome::Opened, Cat({{5, 0, 0, 4}, Repeat(0, 15), {1, 0, 22}})},
      {"SOCKS4 opened", socks4, Outcome::Opened, {0, 0x5A, 0x1F, 0x90, 10, 1, 2, 3}},
      {"SOCKS4 refused", socks4, Outcome::Refused, {0, 0x5B, 0x1F, 0x90, 10, 1, 2, 3}},
      {"SOCKS4 failed", socks4, Outcome::Failed, {0, 0x5B, 0x1F, 0x90, 10, 1, 2, 3}},
      {"CONNECT opened", connect, Outcome::Opened, ok},
      {"CONNECT refused", connect, Outcome::Refused, bad},
      {"CONNECT not opened", connect, Outcome::NotOpened, bad},
      {"CONNECT failed before a forward", connect, Outcome::Failed, {}},
      {"plain opened", plain, Outcome::Opened, {}},
      {"plain refused", plain, Outcome::Refused, {}},
  };
  // Show gives different bytes different text, so comparing the strings is as strict as comparing
  // the bytes.
  for (const auto& c : cases) EXPECT_EQ(Show(ProxyMain::SetupReply(c.dest, c.outcome)), Show(c.expected)) << c.name;
}

}  // namespace
}  // namespace burrow::proxy
