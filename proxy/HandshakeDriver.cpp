#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "proxy/Coroutines.h"
#include "proxy/ProxyMain.h"

namespace burrow::proxy {
namespace {

using asio::ip::tcp;
using Status = HandshakeStep::Status;

// The bytes received from the client that no message has consumed yet.
class Inbox {
 public:
  explicit Inbox(tcp::socket& client) : client_(client) {}

  std::span<const uint8_t> Bytes() const { return bytes_; }

  // Receives at most `room` bytes more. False at the end of the stream or on an error.
  asio::awaitable<bool> Receive(size_t room) {
    const size_t held = bytes_.size();
    bytes_.resize(held + room);
    auto [ec, n] = co_await client_.async_read_some(asio::buffer(bytes_.data() + held, room), kNoThrow);
    bytes_.resize(held + n);
    co_return !ec;
  }

  // Parses the next message, receiving until it is complete or fails, and sends its reply. A
  // message that is done is consumed; what follows it stays for the next step.
  asio::awaitable<HandshakeStep> Next(HandshakeParser parse, size_t capacity) {
    for (;;) {
      HandshakeMove move = DecideHandshake(parse, bytes_, capacity);
      if (move.Receive > 0) {
        if (!co_await Receive(move.Receive)) co_return HandshakeStep::Fail();
        continue;
      }
      HandshakeStep& step = move.Step;
      if (!step.Reply.empty()) {
        auto [ec, n] = co_await asio::async_write(client_, asio::buffer(step.Reply), kNoThrow);
        if (ec) co_return HandshakeStep::Fail();
      }
      if (step.Result == Status::Done) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(step.Used));
      }
      co_return std::move(step);
    }
  }

 private:
  tcp::socket& client_;
  std::vector<uint8_t> bytes_;
};

}  // namespace

asio::awaitable<std::optional<ProxyDest>> ProxyMain::Handshake(tcp::socket& client) {
  Inbox inbox(client);
  std::optional<Protocol> protocol;
  // Eight bytes always name the protocol, well inside the first buffer.
  while (!(protocol = DetectProtocol(inbox.Bytes()))) {
    if (!co_await inbox.Receive(kFirstBufferSize - inbox.Bytes().size())) co_return std::nullopt;
  }

  HandshakeStep step;
  switch (*protocol) {
    case Protocol::Socks5:
      // A request that came with the greeting is answered after it, in order.
      if ((co_await inbox.Next(HandshakeSocks5Greeting, kFirstBufferSize)).Result != Status::Done) {
        co_return std::nullopt;
      }
      step = co_await inbox.Next(HandshakeSocks5Request, kSocks5RequestBufferSize);
      break;
    case Protocol::Socks4:
      step = co_await inbox.Next(HandshakeSocks4, kFirstBufferSize);
      break;
    case Protocol::Http_CONNECTION:
      step = co_await inbox.Next(HandshakeHttp_CONNECTION, kConnectHeadBufferSize);
      break;
    case Protocol::Http_OTHER:
      step = co_await inbox.Next(HandshakeHttp_OTHER, kHttpHeadLimit);
      break;
  }
  if (step.Result != Status::Done || !step.Dest) co_return std::nullopt;

  // What the client sent after its message is its data, for the channel, not for the floor.
  const auto rest = inbox.Bytes();
  step.Dest->FirstData.insert(step.Dest->FirstData.end(), rest.begin(), rest.end());
  co_return std::move(step.Dest);
}

}  // namespace burrow::proxy
