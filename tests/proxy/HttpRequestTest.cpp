/*
 * Checks how later chunks of a plain HTTP connection are treated once its tunnel is open, along
 * with two small helpers for packing text and reading ports. ParseHttpRequest edits the buffer in
 * place and returns how many bytes count and whether the request is for another destination.
 * ExpectChunks runs it for a fixed destination and compares both the result and the bytes left.
 */
#include "proxy/HttpRequest.h"

#include "ProxyTestSupport.h"

namespace burrow::proxy {
namespace {

using Chunk = ProxyDataForward::HttpChunk;

struct Case {
  std::string chunk;
  std::string expected;   // the chunk's first Count bytes afterwards
  // Defaults to false, so most cases give just the chunk and the expected bytes.
  bool otherDestination = false;
};

// The tunnel goes to example.com port 80.
void ExpectChunks(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    Bytes buffer = B(c.chunk);
    const Chunk result = ProxyDataForward::ParseHttpRequest(buffer, "example.com", 80);
    const Chunk expected{c.expected.size(), c.otherDestination};
    EXPECT_EQ(result, expected) << Show(B(c.chunk.substr(0, 48)));
    // A rewritten chunk is shorter than the original, so the buffer still has old bytes behind
    // Count that must not be compared.
    buffer.resize(result.Count);
    EXPECT_EQ(Show(buffer), Show(B(c.expected)));
  }
}

TEST(HttpRequestTest, LaterRequestsForTheTunnelsDestinationAreRewrittenInPlace) {
  ExpectChunks({
      {"GET http://example.com/b?c HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "GET /b?c HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"GET http://EXAMPLE.Com/ HTTP/1.1\r\n\r\nbody", "GET / HTTP/1.1\r\n\r\nbody"},
      {"GET http://example.com:80/ HTTP/1.1\n", "GET / HTTP/1.1\r\n"},
      {"OPTIONS http://example.com/ HTTP/1.1\r\n", "OPTIONS / HTTP/1.1\r\n"},  // seven characters
      // A body chunk that begins like a request line is taken for one.
      {"PUT http://example.com/x y\r\n", "PUT /x y\r\n"},
  });
}

// The chunk keeps its full length and content, with only the flag set. A port that cannot be read,
// such as 99999, also counts as another destination.
TEST(HttpRequestTest, LaterRequestsForAnotherDestinationEndTheTunnelUnwritten) {
  const std::string other = "GET http://other.example/ HTTP/1.1\r\nHost: other.example\r\n\r\n";
  ExpectChunks({
      {other, other, true},
      {"GET http://example.com:8080/ HTTP/1.1\r\n", "GET http://example.com:8080/ HTTP/1.1\r\n", true},
      {"GET http://example.com:99999/ HTTP/1.1\r\n", "GET http://example.com:99999/ HTTP/1.1\r\n", true},
      {"GET http://[::1]/ HTTP/1.1\r\n\r\n", "GET http://[::1]/ HTTP/1.1\r\n\r\n", true},
  });
}

// These checks are stricter than those for the first request: the method needs three to seven
// letters and exactly one blank after it, whereas the handshake accepts "M", "PROPFINDX" and two
// blanks. Only a line at the very start of a chunk is looked at, and it has to be complete.
TEST(HttpRequestTest, ChunksThatFailAGatePassUnchanged) {
  const std::string path1023(1023 - 32, 'p');  // "GET http://example.com/" + path + " HTTP/1.1" is 1023 bytes
  // Uses the same text as input and expected output.
  const auto unchanged = [](std::string chunk) { return Case{chunk, chunk}; };
  ExpectChunks({
      {"", ""},
      unchanged("GET http://example.c/ H\r\n"),  // a line of 23 bytes
      {"GET http://example.com/ H\r\n", "GET / H\r\n"},  // 24
      {"GET http://example.com/" + path1023 + " HTTP/1.1\n", "GET /" + path1023 + " HTTP/1.1\r\n"},  // LF at 1023
      unchanged("GET http://example.com/" + path1023 + " HTTP/1.1\r\n"),  // LF at 1024
      unchanged("G http://example.com/ HTTP/1.1\r\n"),
      unchanged("GE http://example.com/ HTTP/1.1\r\n"),
      unchanged("PROPFIND http://example.com/ HTTP/1.1\r\n"),
      unchanged("GET  http://example.com/ HTTP/1.1\r\n"),  // two blanks
      unchanged("GET HTTP://example.com/ HTTP/1.1\r\n"),
      unchanged("GET http://example.com HTTP/1.1\r\n"),    // the rewrite gives up: no path
      unchanged("GET /index.html HTTP/1.1\r\n\r\n"),
      unchanged("0\r\n\r\nGET http://example.com/ HTTP/1.1\r\n"),  // a second request mid-chunk
      unchanged("GET http://example.com/ HTTP/1."),                // split across chunks
  });
}

// The first character lands in the lowest byte, so "ab" is 0x6261. Lengths in between use the next
// smaller size: "abc" reads two bytes and "abcdefg" four, and anything past the eighth is ignored.
// Bytes outside ASCII count as question marks, 0x3F.
TEST(HttpRequestTest, GetAsciiStringAsLongReadsOneTwoFourOrEightBytes) {
  struct LongCase { std::string_view text; uint64_t expected; };
  const LongCase cases[] = {
      {"", 0},
      {"a", 0x61},
      {"ab", 0x6261},
      {"abc", 0x6261},
      {"abcd", 0x64636261},
      {"abcde", 0x64636261},
      {"abcdefg", 0x64636261},
      {"abcdefgh", 0x6867666564636261},
      {"abcdefghij", 0x6867666564636261},
      {"\xC3\xA9", 0x3F3F},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyDataForward::GetAsciiStringAsLong(c.text), c.expected) << c.text;
  EXPECT_EQ(ProxyDataForward::HttpTag, 0x2F2F3A7074746820u);
}

// Blanks around the number are dropped but not those inside it, and a number too large must give
// nullopt instead of wrapping round to a valid port.
TEST(HttpRequestTest, PortsAreDecimalFromZeroTo65535) {
  struct PortCase { std::string_view text; std::optional<uint16_t> expected; };
  const PortCase cases[] = {
      {"80", 80}, {"0", 0}, {"65535", 65535}, {"0080", 80}, {" 81\t", 81}, {"+82", 82}, {"-0", 0},
      {"65536", std::nullopt}, {"99999999999", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"8 0", std::nullopt}, {"8a", std::nullopt}, {"0x50", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.text), c.expected) << "'" << c.text << "'";
}

}  // namespace
}  // namespace burrow::proxy
