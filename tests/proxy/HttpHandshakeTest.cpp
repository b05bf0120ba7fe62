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
  // The rest of the head follows the new line unchanged; what follows the head is not the
  // handshake's.
  const std::string_view rests[] = {"Host: example.com\r\nAccept: */*\r\n\r\n", "\r\n",
                                    "Host: example.com\nContent-Length: 3\n\n"};
  for (const auto& c : cases) {
    for (const std::string_view rest : rests) {
      SCOPED_TRACE(std::string(c.line) + std::string(rest));
      const Bytes head = Cat({B(c.line), B(rest)});
      ProxyMain::ProxyDest dest = c.dest;
      dest.FirstData = Cat({dest.FirstData, B(rest)});
      ExpectMessageInEveryFraming(ProxyMain::HandshakeHttp_OTHER, head, Step::Done(head.size(), dest),
                                  {B("abc"), B("\r\n"), head});
    }
  }
}

TEST(HttpHandshakeTest, PlainRequestEdges) {
  constexpr size_t limit = ProxyMain::kHttpHeadLimit;
  // "GET http://example.com/" + path + " HTTP/1.1\r\n" takes 34 bytes besides the path.
  const auto line = [](size_t size) { return "GET http://example.com/" + std::string(size - 34, 'p') + " HTTP/1.1\r\n"; };
  const auto newLine = [](size_t size) { return "GET /" + std::string(size - 34, 'p') + " HTTP/1.1\r\n"; };
  const std::string fits = line(limit - 2) + "\r\n";
  const std::string headerFits = line(100) + "X: " + std::string(limit - 100 - 7, 'x') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), limit);
  ASSERT_EQ(headerFits.size(), limit);
  const Step uriTooLong = Step::Fail(B(ProxyMain::kHttpUriTooLong));
  const Step headTooLarge = Step::Fail(B(ProxyMain::kHttpHeadTooLarge));
  const Step badFraming = Step::Fail(B(ProxyMain::kHttpBadFraming));
  struct Case { std::string head; Step expected; };
  const Case cases[] = {
      {fits, Step::Done(limit, Plain("example.com", 80, newLine(limit - 2) + "\r\n"))},
      {headerFits, Step::Done(limit, Plain("example.com", 80, newLine(100) + headerFits.substr(100)))},
      {line(limit - 1) + "\r\n", headTooLarge},  // the line fits, the empty line does not
      {line(limit) + "\r\n", headTooLarge},
      {line(limit + 1) + "\r\n", uriTooLong},  // its LF is past the limit
      {line(limit + 5000), uriTooLong},
      {std::string(limit, 'G'), uriTooLong},
      {line(100) + "X: " + std::string(limit - 100 - 6, 'x') + "\r\n\r\n", headTooLarge},
      {line(100) + "X: " + std::string(limit, 'x'), headTooLarge},
      {line(100) + std::string(limit - 101, 'x'), Step::NeedMore()},  // one byte short of the limit
      {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n", Step::NeedMore()},
      {"GET http://example.com/ HTTP/1.1\r\n", Step::NeedMore()},
      // A body that the tunnel could not frame.
      {"POST http://example.com/ HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", badFraming},
      {"POST http://example.com/ HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", badFraming},
      {"POST http://example.com/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", badFraming},
      {"POST http://example.com/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", badFraming},
      {"GET http://example.com/ HTTP/1.1\r\nHost example.com\r\n\r\n", badFraming},
      // The request line decides at once.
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
    EXPECT_EQ(ProxyMain::HandshakeHttp_OTHER(B(c.head)), c.expected) << Show(B(c.head.substr(0, 60)));
  }
}

}  // namespace
}  // namespace burrow::proxy
