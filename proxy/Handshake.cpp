#include <algorithm>

#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "proxy/Coroutines.h"
#include "proxy/ProxyMain.h"
#include "proxy/SocksCodes.h"

namespace burrow::proxy {
namespace {

using namespace socks;
using asio::ip::tcp;
using Step = ProxyMain::HandshakeStep;
using Status = Step::Status;
using Parser = Step (*)(std::span<const uint8_t>);

constexpr std::string_view kConnectPrefix = "CONNECT ";  // case-sensitive

// The bytes received from the client that no message has consumed yet.
class Inbox {
 public:
  explicit Inbox(tcp::socket& client) : client_(client) {}

  std::span<const uint8_t> Bytes() const { return bytes_; }

  // Receives into the free room of a buffer of `capacity` bytes that begins with the current
  // message. False at the end of the stream, on an error, or when the buffer is full.
  asio::awaitable<bool> ReceiveMore(size_t capacity) {
    const size_t held = bytes_.size();
    if (held >= capacity) co_return false;
    bytes_.resize(capacity);
    const auto room = asio::buffer(bytes_.data() + held, capacity - held);
    auto [ec, n] = co_await client_.async_read_some(room, kNoThrow);
    bytes_.resize(held + n);
    co_return !ec;
  }

  // Parses the next message, receiving until it is complete or fails, and sends its reply. A
  // message that is done is consumed; what follows it stays for the next step.
  asio::awaitable<Step> Next(Parser parse, size_t capacity) {
    for (;;) {
      Step step = parse(bytes_);
      if (step.Result == Status::NeedMore) {
        if (!co_await ReceiveMore(capacity)) co_return Step::Fail();
        continue;
      }
      if (!step.Reply.empty()) {
        auto [ec, n] = co_await asio::async_write(client_, asio::buffer(step.Reply), kNoThrow);
        if (ec) co_return Step::Fail();
      }
      if (step.Result == Status::Done) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(step.Used));
      }
      co_return step;
    }
  }

 private:
  tcp::socket& client_;
  std::vector<uint8_t> bytes_;
};

}  // namespace

std::optional<ProxyMain::Protocol> ProxyMain::DetectProtocol(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  if (in[0] == kSocks4Version) return Protocol::Socks4;
  if (in[0] == kSocks5Version) return Protocol::Socks5;
  const size_t n = std::min(in.size(), kConnectPrefix.size());
  if (!std::equal(in.begin(), in.begin() + static_cast<ptrdiff_t>(n), kConnectPrefix.begin())) {
    return Protocol::Http_OTHER;
  }
  if (n < kConnectPrefix.size()) return std::nullopt;
  return Protocol::Http_CONNECTION;
}

asio::awaitable<std::optional<ProxyMain::ProxyDest>> ProxyMain::Handshake(tcp::socket& client) {
  Inbox inbox(client);
  std::optional<Protocol> protocol;
  while (!(protocol = DetectProtocol(inbox.Bytes()))) {
    if (!co_await inbox.ReceiveMore(kFirstBufferSize)) co_return std::nullopt;
  }

  Step step;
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
