#include "proxy/Tunnel.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/Log.h"
#include "platform/PageBuffer.h"
#include "platform/RunBlocking.h"
#include "proxy/Coroutines.h"
#include "ssh/SessionPool.h"

namespace burrow::proxy {
namespace {

using asio::ip::tcp;
using ssh::LibSshApis;
using ssh::SshSessionPool;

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
      firstKept_(std::move(kept)),
      downloadEnd_(strand_, asio::steady_timer::time_point::max()) {
  if (!session_ || !channel_ || !client_.is_open()) throw std::invalid_argument("Found null parameter");
  clientFd_ = client_.native_handle();
  channel_->WatchPeer(clientFd_);
}

ProxyDataForward::~ProxyDataForward() = default;

void ProxyDataForward::Start() { asio::co_spawn(strand_, Run(shared_from_this()), asio::detached); }

// The owner: everything the tunnel holds is given back once both pumps are done, whichever way
// each ended.
asio::awaitable<void> ProxyDataForward::Run(std::shared_ptr<ProxyDataForward> self) {
  using namespace asio::experimental::awaitable_operators;
  try {
    // A pump ends on its own, once its side has ended or the tunnel has failed.
    co_await (self->Pump(&ProxyDataForward::ClientToServer) && self->Pump(&ProxyDataForward::ServerToClient));
  } catch (...) {
    CountSwallowed();
    self->Fail();
  }
  try {
    co_await self->GiveBack();
  } catch (...) {
    CountSwallowed();
  }
}

asio::awaitable<void> ProxyDataForward::Pump(asio::awaitable<End> (ProxyDataForward::*loop)()) {
  // A pump is never cancelled from outside: it leaves once Fail has stopped what it waits for, so
  // that it never leaves while a pool thread of its own still uses the client's descriptor.
  co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) {
    return asio::cancellation_type::none;
  });
  End end = End::Failed;
  try {
    end = co_await (this->*loop)();
  } catch (...) {
    CountSwallowed();
  }
  if (end == End::Failed) Fail();
  if (loop == &ProxyDataForward::ServerToClient) {
    downloadEnded_ = true;
    downloadEnd_.cancel();
  }
}

// Once the client has ended its sending side, no pump waits on its socket: a client that resets
// or fails while the download still waits for the destination fails the tunnel at once. (While
// the upload runs, its waits see such an error, the wait for the window included.)
asio::awaitable<void> ProxyDataForward::WatchClientUntilTheDownloadEnds() {
  using namespace asio::experimental::awaitable_operators;
  if (downloadEnded_) co_return;
  auto downloadEnds = [this]() -> asio::awaitable<void> { co_await downloadEnd_.async_wait(kNoThrow); };
  co_await (WatchClient() || downloadEnds());
}

asio::awaitable<void> ProxyDataForward::WatchClient() {
  auto [ec] = co_await client_.async_wait(tcp::socket::wait_error, kNoThrow);
  if (ec) co_return;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(clientFd_, SOL_SOCKET, SO_ERROR, &error, &size);
  // A hang-up alone means that both directions have ended cleanly: nothing more to watch.
  if (error != 0) Fail();
}

void ProxyDataForward::Fail() {
  if (stopping_.exchange(true)) return;
  asio::error_code ignored;
  // Only cancelled here: a pool thread may still use the descriptor, which is closed once none can.
  client_.cancel(ignored);
  // A Write waiting for the window and a read waiting for data give up now.
  channel_->StopWaits();
}

asio::awaitable<ProxyDataForward::End> ProxyDataForward::ClientToServer() {
  std::vector<uint8_t> buffer(kClientChunkSize * kChunksPerWrite);
  static_assert(HttpRequestFraming::kHeadLimit + kClientChunkSize <= kClientChunkSize * kChunksPerWrite,
                "a kept head and a chunk after it fit the upload buffer");
  std::copy(firstKept_.begin(), firstKept_.end(), buffer.begin());
  kept_ = firstKept_.size();
  firstKept_ = {};
  while (!stopping_.load()) {
    const Upload upload = co_await platform::RunBlocking([this, &buffer] { return PumpUpload(buffer); });
    if (upload == Upload::Finished) {
      co_await WatchClientUntilTheDownloadEnds();
      co_return End::Finished;
    }
    if (upload != Upload::WaitForClient) co_return End::Failed;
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
  if (stopping_.load()) return Upload::Failed;
  if (received > 0) {
    got = static_cast<size_t>(received);
    return Upload::More;
  }
  if (received == 0) return Upload::Finished;
  return errno == EAGAIN || errno == EWOULDBLOCK ? Upload::WaitForClient : Upload::Failed;
}

asio::awaitable<ProxyDataForward::End> ProxyDataForward::ServerToClient() {
  // Mapped, not allocated: a read touches only the pages that it fills.
  platform::PageBuffer pages(kChannelBufferSize);
  const std::span<uint8_t> buffer = pages.Span();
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
    if (n == LibSshApis::SSH_EOF || (n == 0 && channel.EofReached() && !stopping_.load())) {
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

asio::awaitable<void> ProxyDataForward::GiveBack() {
  const bool failed = stopping_.load();
  asio::error_code ignored;
  if (failed) {
    // A reset, not an end of stream: the client must not take what it got for the whole answer.
    client_.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  client_.close(ignored);
  co_await platform::RunBlocking([this, failed] {
    if (failed) {
      session_->CheckStatus();
      // Written before the session goes back, so that whoever sees it back sees the line too.
      if (session_->IsInvalid()) platform::Log::Output(kSessionLostLine, kSessionLostColor);
    }
    channel_->Free();
    SshSessionPool::Free(std::move(session_), false);
  });
}

}  // namespace burrow::proxy
