#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace burrow::ssh {
class LibSsh_Session;
class LibSsh_Channel;
}  // namespace burrow::ssh

namespace burrow::proxy {

// The two-way forwarding of one tunnel: a client socket joined to a channel whose forward is
// open, on a session lent to this connection alone.
//
// Each direction is one pump, a coroutine on the tunnel's strand; every libssh call that a pump
// makes runs on the blocking pool, so no I/O thread waits on libssh. A direction ends cleanly when
// its source ends its stream, and the end is passed on: the client's end as end of file on the
// channel, the channel's end as a shutdown of the client socket's sending side. The other
// direction goes on until it ends too. An error in either direction ends the tunnel at once.
// While a side keeps delivering, its pump stays on its pool thread and moves the bytes between
// the client socket's descriptor and the channel itself. When its side goes quiet it waits there
// a moment (an answer often follows at once); after that, what the client socket cannot take,
// and every longer wait, go back to the strand, which holds no thread.
// Teardown has two stages, each run once: the first shuts down the client socket, cancels what
// waits on it and closes the forward; the second, once both pumps have left, closes the socket
// (no pool thread can use its descriptor any more), frees the channel and gives the session back
// to the pool.
class ProxyDataForward : public std::enable_shared_from_this<ProxyDataForward> {
 public:
  static constexpr size_t kClientChunkSize = 8192;
  static constexpr size_t kChunksPerWrite = 4;  // chunks already waiting that one write may carry
  static constexpr std::chrono::milliseconds kClientLinger{2};
  static constexpr size_t kChannelChunkSize = 32768;

  // `host` and `port` are the destination of the forward, against which a plain-HTTP client's
  // later requests are checked. Throws std::invalid_argument "Found null parameter" when the
  // session or the channel is absent or the client socket is not open.
  ProxyDataForward(std::shared_ptr<ssh::LibSsh_Session> session, std::unique_ptr<ssh::LibSsh_Channel> channel,
                   asio::ip::tcp::socket client, bool isHttp, std::string host = {}, uint16_t port = 0);
  ~ProxyDataForward();

  ProxyDataForward(const ProxyDataForward&) = delete;
  ProxyDataForward& operator=(const ProxyDataForward&) = delete;

  // Start the pumps; each holds the tunnel until it has left. Nobody waits for them.
  void ClientToServer();
  void ServerToClient();

  // ---- Later requests on a plain-HTTP tunnel (HttpRequest.cpp) -----------------------------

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
    Failed,    // an error, a cancellation, a refused write or a request for another destination
  };

  // How a burst of upload chunks on a pool thread ended.
  enum class Upload : uint8_t { More, WaitForClient, Finished, Failed };

  using Loop = asio::awaitable<End> (ProxyDataForward::*)();
  static asio::awaitable<void> Run(std::shared_ptr<ProxyDataForward> self, Loop loop);
  asio::awaitable<End> ClientToServerLoop();
  asio::awaitable<End> ServerToClientLoop();
  Upload PumpUpload(std::span<uint8_t> buffer);
  size_t ChunkToWrite(std::span<uint8_t> chunk) const;
  Upload ReadChunk(std::span<uint8_t> into, size_t& got);
  // Called by each pump exactly once, as it leaves.
  asio::awaitable<void> Close(End end);

  std::shared_ptr<ssh::LibSsh_Session> session_;
  std::unique_ptr<ssh::LibSsh_Channel> channel_;
  asio::ip::tcp::socket client_;
  asio::strand<asio::any_io_executor> strand_;
  int clientFd_ = -1;  // the client socket's descriptor, for the pool threads; open until the second stage
  const bool isHttp_;
  const std::string host_;
  const uint16_t port_;
  std::atomic<int32_t> closed_{0};       // pumps that have called Close
  std::atomic<bool> stopping_{false};    // the first stage has begun
};

}  // namespace burrow::proxy
