/*
 * Checks the HTTP side of the handshake as plain functions on byte buffers, with no sockets.
 * DetectProtocol picks the protocol from the first bytes, then one parser handles CONNECT heads
 * and the other absolute-form request lines. Both parsers return a Step: done with the number of
 * bytes consumed and the destination, need more, or fail. Well-formed messages go through
 * ExpectMessageInEveryFraming, while limits and malformed input are checked with single calls.
 */
#include "ProxyTestSupport.h"

namespace burrow::proxy {
namespace {

using Kind = ProxyMain::AddressKind;
using Protocol = ProxyMain::Protocol;

ProxyMain::ProxyDest Connect(std::string_view host, uint16_t port) {
  return Dest(Protocol::Http_CONNECTION, Kind::Host, B(host), port);
}
// The rewritten request line becomes the destination's first data, which is sent on in place of
// the line the client wrote.
ProxyMain::ProxyDest Plain(std::string_view host, uint16_t port, std::string_view newLine) {
  return Dest(Protocol::Http_OTHER, Kind::Host, B(host), port, B(newLine));
}

// The answer stays open only while the bytes could still begin "CONNECT " with its blank. So
// "CONNECT" waits for an eighth byte, while "G" is decided at once. Case matters: "connect "
// counts as a plain request.
TEST(HttpHandshakeTest, DetectionByTheFirstBytes) {
  struct Case { std::string_view received; std::optional<Protocol> expected; };
  const Case cases[] = {
      {"", std::nullopt},
      {"\x04", Protocol::Socks4},
      {"\x05", Protocol::Socks5},
      {"CONNEC", std::nullopt},
      {"CONNECT", std::nullopt},
      {"CONNECT ", Protocol::Http_CONNECTION},
      {"CONNECTX", Protocol::Http_OTHER},
      {"connect ", Protocol::Http_OTHER},
      {"CONN\n", Protocol::Http_OTHER},
      {"GET ", Protocol::Http_OTHER},
      {"G", Protocol::Http_OTHER},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyMain::DetectProtocol(B(c.received)), c.expected) << Show(B(c.received));
}

TEST(HttpHandshakeTest, ConnectHeadsGiveTheAuthority) {
  struct Case { std::string_view head; ProxyMain::ProxyDest dest; };
  const Case cases[] = {
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", Connect("example.com", 443)},
      {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", Connect("::1", 8443)},
      {"CONNECT a:80 HTTP/1.1\r\n\r\n", Connect("a", 80)},  // four characters pass
      {"CONNECT host:0 HTTP/1.1\r\n\r\n", Connect("host", 0)},
      {"CONNECT host:65535 HTTP/1.1\r\n\r\n", Connect("host", 65535)},
      {"CONNECT host:+22 HTTP/1.0\r\n\r\n", Connect("host", 22)},
      {"CONNECT   host:22   HTTP/1.1 extra\r\n\r\n", Connect("host", 22)},
      {"CONNECT h\xC3\xA9:443 HTTP/1.1\r\n\r\n", Connect("h??", 443)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // The consumed count covers the head alone, so whatever follows stays in the buffer for the
    // tunnel.
    const Bytes head = B(c.head);
    // What follows the head is tunnel data, however much it looks like another head.
    ExpectMessageInEveryFraming(ProxyMain::HandshakeHttp_CONNECTION, head, Step::Done(head.size(), c.dest),
                                {B("\x16\x03\x01\x02\x00"), B("\r\n\r\n"), head});
  }
}

TEST(HttpHandshakeTest, ConnectEdges) {
  // The fixed text takes 34 bytes: 30 up to and including "X: " and 4 for the line ends. The head
  // therefore fills the buffer exactly, and the next one is a single byte too long.
  const std::string longHead = "CONNECT host:443 HTTP/1.1\r\nX: " +
                               std::string(ProxyMain::kConnectHeadBufferSize - 34, 'x') + "\r\n\r\n";
  ASSERT_EQ(longHead.size(), ProxyMain::kConnectHeadBufferSize);
  const std::string tooLong = "CONNECT host:443 HTTP/1.1\r\nX: " +
                              std::string(ProxyMain::kConnectHeadBufferSize - 33, 'x') + "\r\n\r\n";
  // NeedMore is right only while more bytes could still complete the head. A head that cannot fit
  // or has a bad authority must fail, or the client would be waited on for nothing. Both host and
  // port have to be present.
  struct Case { std::string head; Step expected; };
  const Case cases[] = {
      {longHead, Step::Done(longHead.size(), Connect("host", 443))},
      {tooLong, Step::Fail()},
      {"CONNECT host:443 HTTP/1.1\r\n", Step::NeedMore()},
      {"CONNECT host:443 HTTP/1.1\n\n", Step::NeedMore()},  // a bare LF ends no line
      {"CONNECT host:443\r\n\r\n", Step::Fail()},           // no version
      {"CONNECT a:1 HTTP/1.1\r\n\r\n", Step::Fail()},       // three characters
      {"CONNECT [::1] HTTP/1.1\r\n\r\n", Step::Fail()},
      {"CONNECT example.com HTTP/1.1\r\n\r\n", Step::Fail()},
      {"CONNECT host:65536 HTTP/1.1\r\n\r\n", Step::Fail()},
      {"CONNECT host:44a HTTP/1.1\r\n\r\n", Step::Fail()},
      {"CONNECT host:-1 HTTP/1.1\r\n\r\n", Step::Fail()},
      {"CONNECT :4433 HTTP/1.1\r\n\r\n", Step::Fail()},
      {"CONNECT host: HTTP/1.1\r\n\r\n", Step::Fail()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyMain::HandshakeHttp_CONNECTION(B(c.head)), c.expected) << Show(B(c.head.substr(0, 40)));
  }
}

TEST(HttpHandshakeTest, PlainRequestLinesAreRewrittenToOriginForm) {
  // The scheme and authority are cut out, a missing port means 80, and the line always ends in CR
  // LF even if it came with a bare LF. Blanks after the method shrink to one, but a blank inside
  // the path stays. Unlike CONNECT, an empty host before a port passes.
  struct Case { std::string_view line; ProxyMain::ProxyDest dest; };
  const Case cases[] = {
      {"GET http://example.com/a?b=c#f HTTP/1.1\r\n", Plain("example.com", 80, "GET /a?b=c#f HTTP/1.1\r\n")},
      {"POST http://example.com:8080/x HTTP/1.1\r\n", Plain("example.com", 8080, "POST /x HTTP/1.1\r\n")},
      {"GET http://example.com/ HTTP/1.0\n", Plain("example.com", 80, "GET / HTTP/1.0\r\n")},
      {"GET  http://example.com/ HTTP/1.1\r\n", Plain("example.com", 80, "GET / HTTP/1.1\r\n")},
      {"GET http://example.com/a b HTTP/1.1\r\n", Plain("example.com", 80, "GET /a b HTTP/1.1\r\n")},
      {"GET http://[::1]/ HTTP/1.1\r\n", Plain("::1", 80, "GET / HTTP/1.1\r\n")},
      {"GET http://[::1]:8080/v6 HTTP/1.1\r\n", Plain("::1", 8080, "GET /v6 HTTP/1.1\r\n")},
      {"GET http://:8080/ HTTP/1.1\r\n", Plain("", 8080, "GET / HTTP/1.1\r\n")},
      {"GET http://abcd/ HTTP/1.1\r\n", Plain("abcd", 80, "GET / HTTP/1.1\r\n")},
      {"PROPFINDX http://example.com/d HTTP/1.1\r\n", Plain("example.com", 80, "PROPFINDX /d HTTP/1.1\r\n")},
      {"M http://hhhh/ V\r\n", Plain("hhhh", 80, "M / V\r\n")},  // 18 bytes
      {"GET http://example.com/\xC3\xA9 HTTP/1.1\r\n", Plain("example.com", 80, "GET /?? HTTP/1.1\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The count to consume is the length of the original line, not of the shorter rewritten one.
    // The headers after it are left untouched.
    const Bytes line = B(c.line);
    ExpectMessageInEveryFraming(ProxyMain::HandshakeHttp_OTHER, line, Step::Done(line.size(), c.dest),
                                {B("Host: example.com\r\n\r\n"), line});
  }
}

TEST(HttpHandshakeTest, PlainRequestEdges) {
  const std::string longPath(ProxyMain::kFirstBufferSize - 33, 'p');
  const std::string fits = "GET http://example.com/" + longPath + " HTTP/1.1\n";  // LF at 1023
  const std::string tooLong = "GET http://example.com/" + longPath + "p HTTP/1.1\n";
  ASSERT_EQ(fits.size(), ProxyMain::kFirstBufferSize);
  // The minimum of four characters counts the port as well: "abc" fails here, while ":8080" passes
  // in the test above. The 17-byte line fails although the same line with CR LF, 18 bytes, is
  // accepted. An empty line in front is not skipped, and only a missing LF asks for more.
  struct Case { std::string line; Step expected; };
  const Case cases[] = {
      {fits, Step::Done(fits.size(), Plain("example.com", 80, "GET /" + longPath + " HTTP/1.1\r\n"))},
      {tooLong, Step::Fail()},
      {"GET http://example.com HTTP/1.1\r\n", Step::Fail()},  // no path
      {"GET http://abc/ HTTP/1.1\r\n", Step::Fail()},         // host part under four characters
      {"GET HTTP://example.com/ HTTP/1.1\r\n", Step::Fail()},
      {"GET https://example.com/ HTTP/1.1\r\n", Step::Fail()},
      {"GET http://example.com/\r\n", Step::Fail()},  // two parts
      {"GET http://example.com:65536/ HTTP/1.1\r\n", Step::Fail()},
      {"GET http://example.com:8o/ HTTP/1.1\r\n", Step::Fail()},
      {"connect example.com:443 HTTP/1.1\r\n\r\n", Step::Fail()},
      {"M http://hhhh/ V\n", Step::Fail()},  // 17 bytes
      {"\nGET http://example.com/ HTTP/1.1\r\n", Step::Fail()},
      {"\r\nGET http://example.com/ HTTP/1.1\r\n", Step::Fail()},
      {"GET http://example.com/ HTTP/1.1", Step::NeedMore()},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that a failure on one of the long lines stays readable.
    EXPECT_EQ(ProxyMain::HandshakeHttp_OTHER(B(c.line)), c.expected) << Show(B(c.line.substr(0, 40)));
  }
}

}  // namespace
}  // namespace burrow::proxy
