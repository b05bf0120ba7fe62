/*
 * Tests the reader that follows a client's HTTP requests through a tunnel to one destination,
 * rewrites absolute request lines to origin form and stops at a request for somewhere else. The
 * tables go through ExpectInEverySplit, which cuts each stream in many ways and hands every cut to
 * Run. Run plays the tunnel: it gives Feed the new bytes behind those kept before, and collects
 * what Feed releases. The reader keeps its place between calls, so each run starts a new one, and
 * the result must not depend on the cut. The last test feeds a long body directly.
 */
#include "proxy/HttpFraming.h"

#include <algorithm>

#include "ProxyTestSupport.h"

namespace burrow::proxy {

using FramingStep = HttpRequestFraming::Step;
using FramingStatus = FramingStep::Status;

// Stands outside the unnamed namespace, beside the type, where GoogleTest finds it by
// argument-dependent lookup and prints names instead of raw values.
inline void PrintTo(FramingStatus status, std::ostream* os) {
  switch (status) {
    case FramingStatus::Go: *os << "Go"; return;
    case FramingStatus::OtherDestination: *os << "OtherDestination"; return;
    case FramingStatus::Fail: *os << "Fail"; return;
  }
  *os << "Status(" << static_cast<int>(status) << ")";
}

namespace {

constexpr size_t kLimit = HttpRequestFraming::kHeadLimit;
constexpr uint8_t kGuardByte = 0xA5;
// This many guard bytes are put behind the bytes given to Feed; a change in them shows a write
// past the end of its span.
constexpr size_t kGuard = 16;

struct Outcome {
  std::string written;  // what reached the channel, the bytes kept at the client's end included
  FramingStatus result = FramingStatus::Go;
};

// The stream as the tunnel feeds it: pieces of the given sizes, each after what the last Feed
// kept; the kept bytes are written unchanged when the client ends. Every Feed keeps to its bytes.
Outcome Run(std::string_view stream, const std::vector<size_t>& pieces) {
  HttpRequestFraming framing("example.com", 80);
  Outcome outcome;
  Bytes held;
  size_t at = 0;
  for (const size_t piece : pieces) {
    held.insert(held.end(), stream.begin() + static_cast<ptrdiff_t>(at),
                stream.begin() + static_cast<ptrdiff_t>(at + piece));
    at += piece;
    // Taken before the guard is appended, so that Feed is shown the stream's bytes alone.
    const size_t size = held.size();
    held.insert(held.end(), kGuard, kGuardByte);
    const FramingStep step = framing.Feed(std::span(held).first(size));
    EXPECT_TRUE(std::all_of(held.end() - kGuard, held.end(), [](uint8_t b) { return b == kGuardByte; }));
    EXPECT_LE(step.Count + step.Kept, size);
    // What is kept is an unfinished part of a request, and one that reached the limit would have
    // to fail instead of waiting for more.
    EXPECT_LT(step.Kept, kLimit);
    outcome.written.append(held.begin(), held.begin() + static_cast<ptrdiff_t>(step.Count));
    if (step.Result != FramingStatus::Go) {
      // After an ending nothing may be left over, or the tunnel would still write part of the
      // refused request.
      EXPECT_EQ(step.Kept, 0u);
      // Once ended, it stays so.
      Bytes more = B("GET / HTTP/1.1\r\n\r\n");
      // Fail is expected here even if the first ending was OtherDestination.
      EXPECT_EQ(framing.Feed(more), (FramingStep{0, 0, FramingStatus::Fail}));
      outcome.result = step.Result;
      return outcome;
    }
    // The released bytes go first, which moves the kept ones to the front; resize then cuts off
    // the guard and any slack left by rewriting.
    held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(step.Count));
    held.resize(step.Kept);
  }
  outcome.written.append(held.begin(), held.end());
  return outcome;
}

// For a stream that ends early, written holds what was released before the ending, so it also says
// how far the reader may get.
struct Case {
  std::string name;
  std::string stream;
  std::string written;
  FramingStatus result = FramingStatus::Go;
};

// Every case whole, one byte at a time, and in every split into two pieces.
void ExpectInEverySplit(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.stream.size();
    // Returns false on a mismatch so that the caller can leave the case: a broken one is reported
    // once, not again for each of its splits.
    const auto check = [&](const std::vector<size_t>& pieces, const std::string& how) {
      const Outcome got = Run(c.stream, pieces);
      if (got.result != c.result || got.written != c.written) {
        // The output is cut to 300 bytes because some cases are many kilobytes long; the full
        // sizes are printed beside it.
        ADD_FAILURE() << how << ": " << testing::PrintToString(got.result) << " after writing "
                      << Show(B(got.written.substr(0, 300))) << " (" << got.written.size() << " bytes), expected "
                      << testing::PrintToString(c.result) << " after " << Show(B(c.written.substr(0, 300))) << " ("
                      << c.written.size() << " bytes)";
        return false;
      }
      return true;
    };
    if (!check({n}, "whole")) continue;
    if (!check(std::vector<size_t>(n, 1), "one byte at a time")) continue;
    // Puts the cut at each inner position, so also between CR and LF, inside a chunk size and
    // inside a header name.
    for (size_t split = 1; split < n; ++split) {
      if (!check({split, n - split}, "split at " + std::to_string(split))) break;
    }
  }
}

// The rest starts right behind the request line; by default it is the empty line that ends a head
// without headers.
std::string Get(std::string_view target, std::string_view rest = "\r\n") {
  return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(rest);
}

// The extra text must consist of whole header lines, each with its CR LF. The length is computed
// from the body, so the two always agree.
std::string Post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: example.com\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string Hex(size_t n) {
  // Room for the 16 digits of a 64-bit size and the NUL.
  char text[20];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// Used in two ways: as a request that must be stopped, and as bytes that must pass because they
// lie where no request is read.
const std::string kOther = Get("http://other.example/x", "Host: other.example\r\n\r\n");

TEST(HttpFramingTest, BodiesPassUntouchedAndEveryLaterRequestLineIsRewritten) {
  // If the reader lost its place in a body, the first line would end the tunnel and the second
  // would be rewritten; either shows in the output.
  const std::string lookalike = "GET http://other.example/ HTTP/1.1\r\nGET http://example.com/in-body HTTP/1.1\r\n";
  const std::string chunked =
      "POST http://example.com/c HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n" +
      Hex(lookalike.size()) + " ; name=\"v\"\r\n" + lookalike + "\r\n"
      "0;last\r\nTrailer: GET http://other.example/ HTTP/1.1\r\nX: y\r\n\r\n";
  // Differs from the input in the request line alone: extensions, chunk data and trailer come out
  // byte for byte.
  const std::string chunkedOut =
      "POST /c HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5;ext=1\r\nhello\r\n" +
      Hex(lookalike.size()) + " ; name=\"v\"\r\n" + lookalike + "\r\n" +
      "0;last\r\nTrailer: GET http://other.example/ HTTP/1.1\r\nX: y\r\n\r\n";
  const std::string path2k(2048, 'p'), path8k(8192, 'q');
  // A rewritten line ends in CR LF even if it came with a bare LF, while the lines after it keep
  // theirs. "EXAMPLE.com:80" counts as the tunnel's own destination, since the case of the host
  // and an explicit port 80 make no difference.
  ExpectInEverySplit({
      {"GET without a body", Get("http://example.com/a", "Host: example.com\r\n\r\n"),
       Get("/a", "Host: example.com\r\n\r\n")},
      {"a POST body that looks like requests", Post("http://example.com/p", lookalike) + Get("http://example.com/n"),
       Post("/p", lookalike) + Get("/n")},
      {"a chunked body with extensions and a trailer", chunked + Get("http://EXAMPLE.com:80/n"), chunkedOut + Get("/n")},
      {"chunk lines ended by a bare LF",
       "PUT http://example.com/u HTTP/1.1\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n" + Get("http://example.com/n"),
       "PUT /u HTTP/1.1\r\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n" + Get("/n")},
      {"two pipelined requests", Get("http://example.com/1") + Get("http://example.com/2"), Get("/1") + Get("/2")},
      {"three pipelined requests, one with a body",
       Get("http://example.com/1") + Post("http://example.com/2", "x=1") + Get("http://example.com/3"),
       Get("/1") + Post("/2", "x=1") + Get("/3")},
      {"later request lines of 2 KiB and 8 KiB",
       Get("http://example.com/" + path2k) + Get("http://example.com/" + path8k, "Host: example.com\r\n\r\n"),
       Get("/" + path2k) + Get("/" + path8k, "Host: example.com\r\n\r\n")},
      {"a body sent after Expect: 100-continue",
       Post("http://example.com/e", lookalike, "Expect: 100-continue\r\n") + Get("http://example.com/n"),
       Post("/e", lookalike, "Expect: 100-continue\r\n") + Get("/n")},
      {"equal copies of one length", "POST http://example.com/l HTTP/1.1\r\nContent-Length: 3, 3\r\ncontent-length:3\r\n\r\nabc" + Get("http://example.com/n"),
       "POST /l HTTP/1.1\r\nContent-Length: 3, 3\r\ncontent-length:3\r\n\r\nabc" + Get("/n")},
      {"requests already in origin form pass as they are", Get("/x") + "OPTIONS * HTTP/1.1\r\n\r\n" + Get("http://example.com/y"),
       Get("/x") + "OPTIONS * HTTP/1.1\r\n\r\n" + Get("/y")},
  });
}

TEST(HttpFramingTest, WhatIsNotARequestWhereOneMustBeginPassesUnchanged) {
  const std::string tls = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + kOther;
  // One character more than a method may have, so the reader takes it for another protocol and
  // lets the request for another host behind it pass.
  const std::string longWord = std::string(HttpRequestFraming::kMaxMethod + 1, 'A') + " " + kOther;
  // Once something other than a request appears, the rest is passed on unread, even a request for
  // another host. Blank lines are the exception: requests after them are still rewritten. After an
  // upgrade request, a body that it announces is counted off first.
  ExpectInEverySplit({
      {"CR LF between requests", "\r\n" + Get("http://example.com/1") + "\r\n\n\r" + Get("http://example.com/2"),
       "\r\n" + Get("/1") + "\r\n\n\r" + Get("/2")},
      {"binary after a request, with a request line in it", Get("http://example.com/1") + tls, Get("/1") + tls},
      {"a word too long for a method", Get("http://example.com/1") + longWord, Get("/1") + longWord},
      {"a line that is no request line", "hello there\r\n" + kOther, "hello there\r\n" + kOther},
      {"a control character in the request line", "GET http://other.example/\x01 HTTP/1.1\r\n\r\n",
       "GET http://other.example/\x01 HTTP/1.1\r\n\r\n"},
      {"after an upgrade, another protocol",
       Get("http://example.com/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n") + kOther + "\x81\x05hello",
       Get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n") + kOther + "\x81\x05hello"},
      {"an upgrade request's body comes first",
       Post("http://example.com/u", "abc", "Upgrade: h2c\r\n") + kOther, Post("/u", "abc", "Upgrade: h2c\r\n") + kOther},
      {"an incomplete head at the client's end", Get("http://example.com/1") + "GET http://other.example/ HTTP/1.1\r\nHost",
       Get("/1") + "GET http://other.example/ HTTP/1.1\r\nHost"},
  });
}

TEST(HttpFramingTest, ALaterRequestForAnotherDestinationIsNotWritten) {
  // This request is written in every case; of the one behind it not a single byte may be, however
  // the stream is cut.
  const std::string first = Get("http://example.com/1");
  ExpectInEverySplit({
      {"another host", first + kOther, Get("/1"), FramingStatus::OtherDestination},
      {"another port", first + Get("http://example.com:8080/"), Get("/1"), FramingStatus::OtherDestination},
      {"a port that is no port", first + Get("http://example.com:99999/"), Get("/1"), FramingStatus::OtherDestination},
      {"right behind a body", Post("http://example.com/p", "body") + kOther, Post("/p", "body"),
       FramingStatus::OtherDestination},
      {"CONNECT", first + "CONNECT example.com:80 HTTP/1.1\r\n\r\n", Get("/1"), FramingStatus::OtherDestination},
      {"a scheme in capitals", first + Get("HTTP://example.com/"), Get("/1"), FramingStatus::OtherDestination},
      {"https", first + Get("https://example.com/"), Get("/1"), FramingStatus::OtherDestination},
      {"no path", first + Get("http://example.com"), Get("/1"), FramingStatus::OtherDestination},
      {"an authority", first + Get("example.com:80"), Get("/1"), FramingStatus::OtherDestination},
  });
}

TEST(HttpFramingTest, FramingThatCannotBeReadEndsTheTunnel) {
  const std::string first = Get("http://example.com/1");
  const std::string atLimit = Get("http://example.com/" + std::string(kLimit - 36, 'p'));
  const std::string overLimit = Get("http://example.com/" + std::string(kLimit - 35, 'p'));
  ASSERT_EQ(atLimit.size(), kLimit);
  // Headers must end in CR LF, because the empty line follows directly. The body has 3 bytes, so a
  // plain length of 3 would be right and each case fails for its headers alone.
  const auto post = [](std::string_view headers) {
    return "POST http://example.com/p HTTP/1.1\r\n" + std::string(headers) + "\r\nabc";
  };
  // A head that fails is withheld whole, but chunked data is released as it is read: for "2", then
  // "abc", the output ends after "ab", since the "c" stands where the line end must be. The same
  // goes for a chunk size that grows too large: its earlier digits are already written. A length
  // of 19 digits is refused although it would fit in 64 bits.
  ExpectInEverySplit({
      {"a head at the limit", first + atLimit, Get("/1") + Get("/" + std::string(kLimit - 36, 'p'))},
      {"a head just over the limit", first + overLimit, Get("/1"), FramingStatus::Fail},
      {"a head without end", first + "GET / HTTP/1.1\r\n" + std::string(kLimit, 'x'), Get("/1"), FramingStatus::Fail},
      {"a length that is not digits", first + post("Content-Length: 3x\r\n"), Get("/1"), FramingStatus::Fail},
      {"a negative length", first + post("Content-Length: -3\r\n"), Get("/1"), FramingStatus::Fail},
      {"an empty length", first + post("Content-Length:\r\n"), Get("/1"), FramingStatus::Fail},
      {"a length too long", first + post("Content-Length: 1234567890123456789\r\n"), Get("/1"), FramingStatus::Fail},
      {"lengths that differ", first + post("Content-Length: 3\r\nContent-Length: 4\r\n"), Get("/1"), FramingStatus::Fail},
      {"a list of lengths that differ", first + post("Content-Length: 3, 4\r\n"), Get("/1"), FramingStatus::Fail},
      {"a length and chunked", first + post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), Get("/1"),
       FramingStatus::Fail},
      {"chunked, then another coding", first + post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
       Get("/1"), FramingStatus::Fail},
      {"a coding without chunked", first + post("Transfer-Encoding: identity\r\n"), Get("/1"), FramingStatus::Fail},
      {"white space before a colon", first + post("Content-Length : 3\r\n"), Get("/1"), FramingStatus::Fail},
      {"a line without a colon", first + post("Content-Length 3\r\n"), Get("/1"), FramingStatus::Fail},
      {"a continued line", first + post("X: a\r\n b\r\n"), Get("/1"), FramingStatus::Fail},
      {"a chunk size that is not hexadecimal",
       "PUT http://example.com/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",
       "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", FramingStatus::Fail},
      {"a chunk size too large",
       "PUT http://example.com/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000000000000", FramingStatus::Fail},
      {"chunk data longer than its size",
       "PUT http://example.com/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
       "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab", FramingStatus::Fail},
      {"a CR without its LF in a size line",
       "PUT http://example.com/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\rab\r\n",
       "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r", FramingStatus::Fail},
  });
}

// A body costs a count: a long one is passed in as few steps as the pieces it comes in, whatever
// its bytes.
TEST(HttpFramingTest, ABodyOfMegabytesPassesAsItCame) {
  HttpRequestFraming framing("example.com", 80);
  Bytes head = B(Post("http://example.com/big", ""));
  // Takes off the computed length of 0 and the end of the head, so that a length of 64 MiB can be
  // put there without building such a body.
  head.erase(head.end() - 5, head.end());  // "0\r\n\r\n"
  const std::string length = std::to_string(size_t{64} << 20);
  Bytes start = Cat({head, B(length + "\r\n\r\n")});
  const FramingStep first = framing.Feed(start);
  EXPECT_EQ(first, (FramingStep{start.size() - std::string_view("http://example.com").size(), 0, FramingStatus::Go}));
  Bytes piece(1 << 20, 'G');
  for (size_t i = 0; i < 64; ++i) {
    // Request lines at every offset of the body change nothing.
    std::memcpy(piece.data() + i * 1000, "GET http://other.example/ HTTP/1.1\r\n", 36);
    // The full piece is released and nothing kept, so the body is never gathered up; stopping at
    // the first mismatch avoids 64 reports.
    ASSERT_EQ(framing.Feed(piece), (FramingStep{piece.size(), 0, FramingStatus::Go})) << i;
  }
  Bytes next = B(Get("http://example.com/n"));
  // The body ends exactly after the 64th piece. A count that was off by one byte would miss this
  // request line, and the released size would not be that of the rewritten one.
  EXPECT_EQ(framing.Feed(next), (FramingStep{Get("/n").size(), 0, FramingStatus::Go}));
}

}  // namespace
}  // namespace burrow::proxy
