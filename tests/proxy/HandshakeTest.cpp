/*
 * Runs the proxy handshake for SOCKS5, SOCKS4 and HTTP over loopback sockets, and compares the
 * destination it returns and the bytes the client receives with what is expected. Converse plays
 * both ends as two coroutines on one io_context and one thread, and returns when both have
 * finished. How the client's bytes are cut into pieces is part of most cases, since a request may
 * arrive in any division. The last test asks DecideHandshake directly, without a socket.
 */
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <chrono>

#include "ProxyTestSupport.h"

namespace burrow::proxy {
namespace {

using asio::ip::tcp;
using Kind = ProxyMain::AddressKind;
using Protocol = ProxyMain::Protocol;

// An empty dest means that the handshake ended without a destination; received can still hold a
// selection or a refusal.
struct Exchange {
  std::optional<ProxyMain::ProxyDest> dest;
  Bytes received;  // all that the client got from the proxy side
};

// As the completion handler of both coroutines it throws out of io.run(), so that an unexpected
// error fails the test instead of being lost.
void Rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// One client on a real loopback connection. The client writes `pieces`, each its own segment,
// optionally closes its sending side, then reads until the proxy side closes. The proxy side
// runs the handshake and, standing in for set-up, sends the reply for an opened forward.
Exchange Converse(const std::vector<Bytes>& pieces, bool closeAfterwards = false) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which the client then reads from the acceptor.
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  // Connecting before accept() works on one thread, because the system completes the connection in
  // the listening socket's queue.
  client.connect(acceptor.local_endpoint());
  // Without this the system may hold small writes back and merge them, which would undo the
  // division into pieces.
  client.set_option(tcp::no_delay(true));
  tcp::socket server = acceptor.accept();

  Exchange result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result.dest = co_await ProxyMain::Handshake(server);
    if (result.dest) {
      const Bytes reply = ProxyMain::SetupReply(*result.dest, ProxyMain::SetupOutcome::Opened);
      co_await asio::async_write(server, asio::buffer(reply), asio::use_awaitable);
    }
    // Also reached when there is no destination. It ends the client's read loop, without which
    // io.run() would not return.
    server.shutdown(tcp::socket::shutdown_send);
  }, Rethrow);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(io);
    for (const auto& piece : pieces) {
      co_await asio::async_write(client, asio::buffer(piece), asio::use_awaitable);
      // Gives the proxy side the chance to read this piece alone.
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    // Otherwise the client's sending side stays open, and a handshake must finish from the bytes
    // it has, not from the end of the stream.
    if (closeAfterwards) client.shutdown(tcp::socket::shutdown_send);
    Bytes chunk(4096);
    for (;;) {
      // as_tuple delivers the end of the stream as an error code instead of an exception, so a
      // normal close simply leaves the loop.
      auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      result.received.insert(result.received.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    }
  }, Rethrow);
  io.run();
  return result;
}

std::vector<Bytes> OneBytePieces(const Bytes& message) {
  std::vector<Bytes> pieces;
  for (const uint8_t b : message) pieces.push_back({b});
  return pieces;
}

const Bytes kGreeting = {0x05, 0x01, 0x00};
const Bytes kSelection = {0x05, 0x00};
// The request that reads as kLoopback80: four address bytes, then the port with its high byte
// first, 0x0050 = 80.
const Bytes kRequest = {0x05, 0x01, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x50};
const auto kLoopback80 = Dest(Protocol::Socks5, Kind::IPv4, {0x7F, 0, 0, 1}, 80);

// The expected SOCKS5 replies equal the request but for this byte: 0x00 for an opened forward,
// 0x07 for a refused command. The argument is a copy, so the constants stay as they are.
Bytes WithByte1(Bytes bytes, uint8_t value) {
  bytes[1] = value;
  return bytes;
}

TEST(HandshakeTest, Socks5WrittenByteByByteIsReassembledAndRepliedToOnlyAfterSetUp) {
  const Exchange x = Converse(OneBytePieces(Cat({kGreeting, kRequest})));
  EXPECT_EQ(x.dest, kLoopback80);
  // The handshake sent only the method selection; the success reply is set-up's, sent once.
  EXPECT_EQ(Show(x.received), Show(Cat({kSelection, WithByte1(kRequest, 0x00)})));
}

TEST(HandshakeTest, Socks5GreetingRequestAndEarlyDataInOneSegmentAreAnsweredInOrder) {
  const Bytes early = B("\x16\x03\x01 client hello");
  const Exchange x = Converse({Cat({kGreeting, kRequest, early})});
  auto expected = kLoopback80;
  // What follows the request in the same segment must be handed on with the destination, neither
  // dropped nor read as handshake.
  expected.FirstData = early;
  EXPECT_EQ(x.dest, expected);
  EXPECT_EQ(Show(x.received), Show(Cat({kSelection, WithByte1(kRequest, 0x00)})));
}

TEST(HandshakeTest, Socks5CommandsOtherThanConnectAreRefusedAtOnce) {
  const Bytes bind = WithByte1(kRequest, 0x02);
  const Exchange x = Converse({Cat({kGreeting, bind, B("early")})});
  EXPECT_EQ(x.dest, std::nullopt);
  // Converse replies only for a destination, so this refusal was sent by the handshake itself. The
  // bytes behind the command play no part.
  EXPECT_EQ(Show(x.received), Show(Cat({kSelection, WithByte1(kRequest, 0x07)})));
}

TEST(HandshakeTest, Socks5NameTooLongForTheRequestBufferFails) {
  // 5 + 254 + 2 = 261 bytes, one more than the 260 that the decision test below gives a request as
  // capacity. The client gets no reply beyond the method selection.
  const Bytes request = Cat({{0x05, 0x01, 0x00, 0x03, 254}, Repeat('n', 254), {0x01, 0xBB}});
  const Exchange x = Converse({kGreeting, request});
  EXPECT_EQ(x.dest, std::nullopt);
  EXPECT_EQ(Show(x.received), Show(kSelection));
}

TEST(HandshakeTest, Socks4InPiecesKeepsTheBytesAfterTheUserId) {
  // The third piece ends inside the user id, so the search for its NUL must go on across reads;
  // "early" begins right behind that NUL.
  const Exchange x = Converse({{0x04, 0x01}, {0x00, 0x50, 0x7F, 0x00}, {0x00, 0x01, 'b', 'o'}, Cat({{'b', 0x00}, B("early")})});
  EXPECT_EQ(x.dest, Dest(Protocol::Socks4, Kind::IPv4, {0x7F, 0, 0, 1}, 80, B("early")));
  // The reply repeats the request's port and address.
  EXPECT_EQ(Show(x.received), Show(Bytes{0x00, 0x5A, 0x00, 0x50, 0x7F, 0x00, 0x00, 0x01}));
}

TEST(HandshakeTest, ConnectHeadInPiecesIsConsumedAndEarlyDataKept) {
  const Exchange x = Converse({B("CONNECT example.com:443 HTTP/1.1\r\n"), B("Host: example.com:443\r\n"),
                          B("\r\n\x16\x03\x01 hello")});
  EXPECT_EQ(x.dest, Dest(Protocol::Http_CONNECTION, Kind::Host, B("example.com"), 443, B("\x16\x03\x01 hello")));
  EXPECT_EQ(Show(x.received), Show(B(ProxyMain::kHttpConnectOk)));
}

TEST(HandshakeTest, ConnectHeadLongerThanTheFirstBuffer) {
  const std::string head = "CONNECT example.com:443 HTTP/1.1\r\nCookie: " + std::string(3000, 'c') + "\r\n\r\n";
  const Exchange x = Converse({B(head)});
  // No first data is expected: the long cookie line has to be consumed with the head, not passed
  // on.
  EXPECT_EQ(x.dest, Dest(Protocol::Http_CONNECTION, Kind::Host, B("example.com"), 443));
}

TEST(HandshakeTest, PlainRequestLineInPiecesIsRewrittenAndFollowedByTheRest) {
  // The cut falls inside the host name. No port is given, so 80 is expected, and the rewritten
  // request itself becomes the first data.
  const Exchange x = Converse({B("GET http://exa"), B("mple.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n")});
  EXPECT_EQ(x.dest, Dest(Protocol::Http_OTHER, Kind::Host, B("example.com"), 80,
                         B("GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n")));
  // Converse sends the reply for any destination, so for a plain request that reply must be empty.
  EXPECT_EQ(x.received, Bytes{});
}

TEST(HandshakeTest, ClientsClosingEarlyGetNoDestination) {
  struct Case { const char* name; std::vector<Bytes> pieces; Bytes received; };
  // Each client stops short of a complete request. The one that stops mid-request has had its
  // greeting answered, so it alone receives the selection.
  const Case cases[] = {
      {"at once", {}, {}},
      {"mid-greeting", {{0x05, 0x01}}, {}},
      {"mid-request", {kGreeting, {0x05, 0x01, 0x00, 0x01, 0x7F}}, kSelection},
      {"SOCKS4 without the user id's NUL", {{0x04, 0x01, 0x00, 0x50, 0x7F, 0x00, 0x00, 0x01}}, {}},
      {"CONNECT without its empty line", {B("CONNECT example.com:443 HTTP/1.1\r\n")}, {}},
      {"plain request line without its LF", {B("GET http://example.com/ HTTP/1.1")}, {}},
  };
  for (const auto& c : cases) {
    const Exchange x = Converse(c.pieces, true);
    EXPECT_EQ(x.dest, std::nullopt) << c.name;
    EXPECT_EQ(Show(x.received), Show(c.received)) << c.name;
  }
}

// The one decision both the socket's driver and the fuzzers run: receive into the free room,
// answer (reply, and consume on Done), or fail once a full buffer still needs more.
TEST(HandshakeTest, TheDriversDecisionReceivesIntoTheRoomLeftThenAnswersOrFails) {
  struct Case { const char* name; Parser parse; Bytes held; size_t capacity; size_t receive; Step step; };
  // 9 bytes with an empty user id: the last one is the NUL that ends it.
  const Bytes socks4 = {0x04, 0x01, 0x00, 0x50, 0x7F, 0x00, 0x00, 0x01, 0x00};
  const Case cases[] = {
      {"nothing yet", HandshakeSocks5Greeting, {}, 1024, 1024, Step::NeedMore()},
      {"a short greeting", HandshakeSocks5Greeting, {0x05, 0x01}, 1024, 1022, Step::NeedMore()},
      {"a whole greeting", HandshakeSocks5Greeting, Cat({kGreeting, {0x05}}), 1024, 0,
       Step::Done(3, std::nullopt, kSelection)},
      {"a short request in a full buffer", HandshakeSocks5Request, {0x05, 0x01, 0x00, 0x01}, 4, 0, Step::Fail()},
      {"a refused command", HandshakeSocks5Request, WithByte1(kRequest, 0x02), 260, 0,
       Step::Fail(WithByte1(kRequest, 0x07))},
      {"a whole SOCKS4 request", HandshakeSocks4, socks4, 9, 0,
       Step::Done(9, Dest(Protocol::Socks4, Kind::IPv4, {0x7F, 0, 0, 1}, 80))},
  };
  for (const auto& c : cases) {
    // With 2 of 1024 bytes held, 1022 may be received; with 4 of 4 held and more needed, it fails.
    // A whole greeting followed by one more byte consumes 3 of the 4 and leaves the rest for the
    // next step.
    const HandshakeMove move = DecideHandshake(c.parse, c.held, c.capacity);
    EXPECT_EQ(move.Receive, c.receive) << c.name;
    EXPECT_EQ(move.Step, c.step) << c.name;
  }
}

}  // namespace
}  // namespace burrow::proxy
