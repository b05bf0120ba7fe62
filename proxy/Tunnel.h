#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/HttpFraming.h"

#include "ssh/Channel.h"

namespace burrow::proxy {

// The two-way forwarding of one tunnel: a client socket joined to a channel whose forward is
// open, on a session lent to this connection alone.
//
// One owner, a coroutine on the tunnel's own strand, runs the two pumps and gives everything back
// once both are done. Every libssh call runs on the
// blocking pool, so no I/O thread waits on libssh. A direction ends cleanly when its source ends
// its stream, and the end is passed on: the client's end as end of file on the channel, the
// channel's end as a shutdown of the client socket's sending side; the other direction goes on
// until it ends too. Any other ending (an error on either side, the SSH session lost, a refused
// write, the client reset) fails the tunnel at once: both directions stop, and the client's
// connection is reset rather than closed, so that the client never takes a cut stream for a
// whole one.
// While a side keeps delivering, its pump stays on its pool thread and moves the bytes between
// the client socket's descriptor and the channel itself. When its side goes quiet it waits there
// a moment (an answer often follows at once); after that, it waits on the strand for real
// readiness, holding no thread and no timer. The client socket is closed only once no pump can
// use its descriptor.
class ProxyDataForward : public std::enable_shared_from_this<ProxyDataForward> {
 public:
  static constexpr size_t kClientChunkSize = 8192;
  static constexpr size_t kChunksPerWrite = 4;  // chunks already waiting that one write may carry
  static constexpr std::chrono::milliseconds kClientLinger{2};
  // The channel's reads fill a buffer of this size only as far as one read goes; its size lets
  // them keep the server's window wide open.
  static constexpr size_t kChannelBufferSize = ssh::LibSsh_Channel::kReadWindow;

  // `host` and `port` are the destination of the forward, against which a plain-HTTP client's
  // later requests are checked. Throws std::invalid_argument "Found null parameter" when the
  // session or the channel is absent or the client socket is not open.
  ProxyDataForward(std::shared_ptr<ssh::LibSsh_Session> session, std::unique_ptr<ssh::LibSsh_Channel> channel,
                   asio::ip::tcp::socket client, bool isHttp, std::string host = {}, uint16_t port = 0);
  // A plain-HTTP client's tunnel frames its requests with `framing`, which set-up has fed the first
  // data; `kept` is what that Feed kept, to be presented again at the front of the next one.
  ProxyDataForward(std::shared_ptr<ssh::LibSsh_Session> session, std::unique_ptr<ssh::LibSsh_Channel> channel,
                   asio::ip::tcp::socket client, std::optional<HttpRequestFraming> framing,
                   std::vector<uint8_t> kept = {});
  ~ProxyDataForward();

  ProxyDataForward(const ProxyDataForward&) = delete;
  ProxyDataForward& operator=(const ProxyDataForward&) = delete;

  // Starts both pumps; the tunnel holds itself until it has given everything back. Nobody waits
  // for it.
  void Start();

  // The one line written when a tunnel fails because its SSH session was lost.
  static constexpr const char* kSessionLostLine = "* SSH会话已断开，隧道已中断";
  static constexpr int kSessionLostColor = 6;

  // Later requests on a plain-HTTP tunnel (HttpRequest.cpp).

  // What the client-to-channel pump does with one chunk.
  struct HttpChunk {
    size_t Count = 0;               // write the chunk's first Count bytes
    bool OtherDestination = false;  // a request for another host or port: end the tunnel, write nothing

    bool operator==(const HttpChunk&) const = default;
  };

  static constexpr size_t kRequestLineScanLimit = 1024;  // a line end at or past it is not looked for
  static constexpr size_t kMinRewrittenLine = 24;
  static constexpr size_t kMethodScan = 8;  // the blank after a method of 3 to 7 characters
  static constexpr size_t kMinMethod = 3;

  // Rewrites, in place, a request line in absolute form at the very start of `chunk`, for the
  // tunnel's destination `host` (compared without regard to case) and `port`. A request naming
  // another destination is left untouched and reported, so that the client asks again on a new
  // connection. Every other chunk is left as it is.
  static HttpChunk ParseHttpRequest(std::span<uint8_t> chunk, std::string_view host, uint16_t port);

  // The first 1, 2, 4 or 8 bytes of ASCII text as a little-endian number; 0 for empty text.
  static constexpr uint64_t GetAsciiStringAsLong(std::string_view text) {
    const size_t width = text.size() >= 8 ? 8 : text.size() >= 4 ? 4 : text.size() >= 2 ? 2 : text.size();
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      value |= uint64_t{c < 0x80 ? c : static_cast<unsigned char>('?')} << (8 * i);
    }
    return value;
  }

  // " http://" as read from a chunk, the blank after the method included.
  static const uint64_t HttpTag;

 private:
  // How a pump left its loop.
  enum class End : uint8_t {
    Finished,  // its source ended its stream, and the end was passed on
    Failed,    // anything else
  };

  // How a burst of upload chunks on a pool thread ended.
  enum class Upload : uint8_t { More, WaitForClient, Finished, Failed };

  static asio::awaitable<void> Run(std::shared_ptr<ProxyDataForward> self);
  asio::awaitable<void> Pump(asio::awaitable<End> (ProxyDataForward::*loop)());
  asio::awaitable<End> ClientToServer();
  asio::awaitable<End> ServerToClient();
  asio::awaitable<void> WatchClientUntilTheDownloadEnds();
  asio::awaitable<void> WatchClient();
  Upload PumpUpload(std::span<uint8_t> buffer);
  HttpRequestFraming::Step ChunkToWrite(std::span<uint8_t> bytes);
  Upload ReadChunk(std::span<uint8_t> into, size_t& got);
  // On the strand: the first failure stops both directions; later ones add nothing.
  void Fail();
  // Once all is done: the client socket, then the channel and the session.
  asio::awaitable<void> GiveBack();

  std::shared_ptr<ssh::LibSsh_Session> session_;
  std::unique_ptr<ssh::LibSsh_Channel> channel_;
  asio::ip::tcp::socket client_;
  asio::strand<asio::any_io_executor> strand_;
  int clientFd_ = -1;  // the client socket's descriptor, for the pool threads; open until GiveBack
  std::optional<HttpRequestFraming> framing_;  // plain HTTP only; the upload pump's alone
  std::vector<uint8_t> firstKept_;  // set-up's kept bytes, until the upload pump takes them
  size_t kept_ = 0;                 // an incomplete request head at the front of the upload buffer
  std::atomic<bool> stopping_{false};  // failed: both pumps leave
  bool downloadEnded_ = false;          // on the strand
  asio::steady_timer downloadEnd_;      // cancelled when the download pump leaves
};

}  // namespace burrow::proxy
