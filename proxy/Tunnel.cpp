#include "proxy/Tunnel.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/RunBlocking.h"
#include "ssh/Channel.h"
#include "ssh/SessionPool.h"

namespace burrow::proxy {
namespace {

using asio::ip::tcp;
using ssh::LibSshApis;
using ssh::SshSessionPool;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

ProxyDataForward::ProxyDataForward(std::shared_ptr<ssh::LibSsh_Session> session,
                                   std::unique_ptr<ssh::LibSsh_Channel> channel, tcp::socket client, bool isHttp,
                                   std::string host, uint16_t port)
    : ProxyDataForward(std::move(session), std::move(channel), std::move(client),
                       isHttp ? std::optional<HttpRequestFraming>(std::in_place, std::move(host), port) : std::nullopt) {}

ProxyDataForward::ProxyDataForward(std::shared_ptr<ssh::LibSsh_Session> session,
                                   std::unique_ptr<ssh::LibSsh_Channel> channel, tcp::socket client,
                                   std::optional<HttpRequestFraming> framing, std::vector<uint8_t> kept)
    : session_(std::move(session)),
      channel_(std::move(channel)),
      client_(std::move(client)),
      strand_(asio::make_strand(client_.get_executor())),
      framing_(std::move(framing)),
      firstKept_(std::move(kept)) {
  if (!session_ || !channel_ || !client_.is_open()) throw std::invalid_argument("Found null parameter");
  clientFd_ = client_.native_handle();
}

ProxyDataForward::~ProxyDataForward() = default;

void ProxyDataForward::ClientToServer() {
  asio::co_spawn(strand_, Run(shared_from_this(), &ProxyDataForward::ClientToServerLoop), asio::detached);
}

void ProxyDataForward::ServerToClient() {
  asio::co_spawn(strand_, Run(shared_from_this(), &ProxyDataForward::ServerToClientLoop), asio::detached);
}

// Every way out of a loop, an exception included, goes through the one Close call below it.
asio::awaitable<void> ProxyDataForward::Run(std::shared_ptr<ProxyDataForward> self, Loop loop) {
  End end = End::Failed;
  try {
    end = co_await ((*self).*loop)();
  } catch (...) {
  }
  co_await self->Close(end);
}

asio::awaitable<ProxyDataForward::End> ProxyDataForward::ClientToServerLoop() {
  std::vector<uint8_t> buffer(kClientChunkSize * kChunksPerWrite);
  static_assert(HttpRequestFraming::kHeadLimit + kClientChunkSize <= kClientChunkSize * kChunksPerWrite,
                "a kept head and a chunk after it fit the upload buffer");
  std::copy(firstKept_.begin(), firstKept_.end(), buffer.begin());
  kept_ = firstKept_.size();
  firstKept_ = {};
  while (!stopping_.load()) {
    const Upload upload = co_await platform::RunBlocking([this, &buffer] { return PumpUpload(buffer); });
    if (upload != Upload::WaitForClient) co_return upload == Upload::Finished ? End::Finished : End::Failed;
    if (stopping_.load()) co_return End::Failed;
    // The client is quiet: wait for it here, holding no thread.
    auto [ec] = co_await client_.async_wait(tcp::socket::wait_read, kNoThrow);
    if (ec) co_return End::Failed;
  }
  co_return End::Failed;
}

// On a pool thread: moves what the client sends to the channel until the client socket is quiet,
// so that a busy upload costs no hop between threads per chunk. The socket is read a chunk at a
// time, and the chunks that are there at once go into one write: each write is one SSH packet,
// whose cost hardly depends on its size. When the client ends its sending side, so does the
// channel; the destination's answer may still be coming.
ProxyDataForward::Upload ProxyDataForward::PumpUpload(std::span<uint8_t> buffer) {
  bool lingered = false;
  for (;;) {
    // buffer[0, kept_) is an incomplete request head; what the client sends now follows it.
    size_t got = 0;
    Upload next = ReadChunk(buffer.subspan(kept_, kClientChunkSize), got);
    if (next == Upload::WaitForClient) {
      if (lingered) return next;
      // A request, or the rest of one, often follows within a moment: waiting for it here spares
      // the wake-up of an I/O thread and a hop back to the pool.
      lingered = true;
      pollfd entry{clientFd_, POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(kClientLinger.count()));
      continue;
    }
    size_t filled = 0;
    while (next == Upload::More) {
      const HttpRequestFraming::Step step = ChunkToWrite(buffer.subspan(filled, kept_ + got));
      filled += step.Count;
      kept_ = step.Kept;
      if (step.Result != HttpRequestFraming::Step::Status::Go) {
        next = Upload::Failed;
        break;
      }
      if (filled + kept_ + kClientChunkSize > buffer.size()) break;
      next = ReadChunk(buffer.subspan(filled + kept_, kClientChunkSize), got);
    }
    // At the client's end an incomplete head goes as it is: no server takes it for a request.
    if (next == Upload::Finished) {
      filled += kept_;
      kept_ = 0;
    }
    // What came before an end or a failure is written all the same.
    if (filled > 0) {
      if (!channel_->Write(buffer.data(), static_cast<uint32_t>(filled))) return Upload::Failed;
      SshSessionPool::AddBytesUp(static_cast<int64_t>(filled));
      if (kept_ > 0) std::memmove(buffer.data(), buffer.data() + filled, kept_);
    }
    if (next == Upload::Finished && !stopping_.load()) channel_->SendEof();
    if (next == Upload::Finished || next == Upload::Failed) return next;
    // The buffer was full, or the socket had nothing more for now: read on.
  }
}

// What of the bytes from the client goes to the channel now; anything but Go ends the tunnel once
// the bytes before it are written. For another destination, the client asks again on a new
// connection, which reaches it.
HttpRequestFraming::Step ProxyDataForward::ChunkToWrite(std::span<uint8_t> bytes) {
  if (!framing_) return {bytes.size(), 0, HttpRequestFraming::Step::Status::Go};
  return framing_->Feed(bytes);
}

// Reads what the client socket holds, without waiting: More with `got` set, WaitForClient when it
// holds nothing, Finished at the client's end of sending.
ProxyDataForward::Upload ProxyDataForward::ReadChunk(std::span<uint8_t> into, size_t& got) {
  ssize_t received;
  do {
    received = ::recv(clientFd_, into.data(), into.size(), MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  // The first stage shuts the socket down, which reads as an end.
  if (stopping_.load()) return Upload::Failed;
  if (received > 0) {
    got = static_cast<size_t>(received);
    return Upload::More;
  }
  if (received == 0) return Upload::Finished;
  return errno == EAGAIN || errno == EWOULDBLOCK ? Upload::WaitForClient : Upload::Failed;
}

asio::awaitable<ProxyDataForward::End> ProxyDataForward::ServerToClientLoop() {
  std::vector<uint8_t> buffer(kChannelChunkSize);
  ssh::LibSsh_Channel& channel = *channel_;
  // On the pool thread, straight after each read: what the client socket takes at once is
  // counted and gone; the rest is written below, on the strand.
  const ssh::LibSsh_Channel::Drain drain = [this](std::span<const uint8_t> bytes) -> size_t {
    if (stopping_.load()) return 0;
    const ssize_t sent = ::send(clientFd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) return 0;  // a full socket waits on the strand; an error shows there too
    SshSessionPool::AddBytesDown(static_cast<int64_t>(sent));
    return static_cast<size_t>(sent);
  };
  while (!stopping_.load()) {
    const int32_t n = co_await channel.ReadAsync(buffer, 0, static_cast<int32_t>(buffer.size()), drain);
    if (n == LibSshApis::SSH_EOF || (n == 0 && channel.EofReached())) {
      // The destination has ended its side: so does the client's stream, while the client may
      // still send.
      asio::error_code ignored;
      client_.shutdown(tcp::socket::shutdown_send, ignored);
      co_return End::Finished;
    }
    if (n <= 0 || stopping_.load()) co_return End::Failed;

    auto [ec, sent] = co_await asio::async_write(client_, asio::buffer(buffer.data(), static_cast<size_t>(n)), kNoThrow);
    if (ec || sent != static_cast<size_t>(n)) co_return End::Failed;
    SshSessionPool::AddBytesDown(static_cast<int64_t>(sent));
  }
  co_return End::Failed;
}

// Runs on the strand, so the two pumps' calls do not interleave between the tests and the
// changes below; they may interleave only while one waits for the blocking pool.
asio::awaitable<void> ProxyDataForward::Close(End end) {
  // The first pump to fail ends both directions; after a clean end, the last pump to leave does.
  const bool lastToLeave = closed_.load() == 1;
  if ((end == End::Failed || lastToLeave) && !stopping_.exchange(true)) {
    asio::error_code ignored;
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    // Only cancelled here: a pool thread of the other pump may still use the descriptor, which
    // is closed in the second stage, once neither can.
    client_.cancel(ignored);
    // A read waiting for channel data ends at its next pass, and a write gives up.
    co_await platform::RunBlocking([channel = channel_.get()] { channel->CloseForward(); });
  }
  // Counted only once this pump's first stage is over, so that the second stage comes after it.
  if (closed_.fetch_add(1) + 1 == 2) {
    asio::error_code ignored;
    client_.close(ignored);
    co_await platform::RunBlocking([this] {
      channel_->Free();
      SshSessionPool::Free(std::move(session_), false);
    });
  }
}

}  // namespace burrow::proxy
