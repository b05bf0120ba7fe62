#include "ssh/Channel.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/RunBlocking.h"

namespace burrow::ssh {
namespace {

using Api = LibSshApis;

// Reads that return nothing while the socket stays readable, before a pass pauses. A whole packet
// arrives in far fewer 4096-byte receives; more means that libssh is not taking the bytes in.
constexpr int kMaxEmptyReadsPerPass = 64;

bool HasBytesWaiting(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && entry.revents != 0;
}

}  // namespace

LibSsh_Channel::LibSsh_Channel(std::shared_ptr<LibSsh_Session> session) {
  if (!session || session->IsInvalid()) throw std::runtime_error("Session Is Invalid.");
  ssh_channel channel = nullptr;
  {
    std::lock_guard lock(session->CallLock());
    const ssh_session native = session->Handle();
    if (native == nullptr) throw std::runtime_error("Session Is Invalid.");
    const int socketFd = Api::SSH_Get_Fd(native);
    if (socketFd < 0) throw std::runtime_error("Session Is Invalid.");
    readiness_ = std::make_unique<ChannelReadiness>(socketFd);
    channel = Api::SSH_Channel_New(native);
  }
  if (channel == nullptr) throw std::runtime_error("Faile to carete ssh channel.");
  channelHandle_.store(channel);
  session_ = std::move(session);
}

LibSsh_Channel::~LibSsh_Channel() { Free(); }

void LibSsh_Channel::EndForwardLocked(ssh_channel channel) {
  if (!Api::SSH_Channel_Is_Open(channel)) return;
  Api::SSH_Channel_Send_EOF(channel);
  Api::SSH_Channel_Close(channel);
}

ForwardResult LibSsh_Channel::OpenForward(std::string_view host, uint16_t port) {
  if (channelHandle_.load() == nullptr || session_->IsInvalid() || session_->IsReleased()) return {false, true};
  {
    std::lock_guard lock(session_->CallLock());
    const ssh_channel channel = channelHandle_.load();
    if (channel == nullptr || !SessionAliveLocked()) return {false, true};
    // A channel that carried a forward before is ended first; a new one counts as closed.
    if (!Api::SSH_Channel_Is_Closed(channel)) EndForwardLocked(channel);
  }
  eofReached_.store(true);
  closed_.store(true);

  {
    // Blocks until the server answers; nothing else can use the session meanwhile.
    std::lock_guard lock(session_->CallLock());
    const ssh_channel channel = channelHandle_.load();
    if (channel == nullptr || !SessionAliveLocked()) return {false, true};
    const int32_t result = Api::SSH_Channel_Open_Forward(channel, host, port, kOriginatorHost, kOriginatorPort);
    if (result != Api::SSH_OK) return {false, SessionClosedLocked()};
  }
  eofReached_.store(false);
  eofSent_.store(false);
  closed_.store(false);
  // The first grant comes only once a stream is under way: the answer to a short request fits the
  // window libssh offers anyway, and a grant sent before anything flows delayed such answers.
  readSinceGrant_ = 0;
  drainKeptUp_ = true;
  return {true, false};
}

bool LibSsh_Channel::IsEofLocked(ssh_channel channel) {
  if (eofReached_.load()) return true;
  if (!SessionAliveLocked()) return true;
  if (!Api::SSH_Channel_Is_EOF(channel)) return false;
  eofReached_.store(true);
  return true;
}

bool LibSsh_Channel::IsEOF() {
  if (channelHandle_.load() == nullptr || eofReached_.load()) return true;
  std::lock_guard lock(session_->CallLock());
  // Loaded again under the lock: a Free that took the handle meanwhile has not freed it yet.
  const ssh_channel channel = channelHandle_.load();
  return channel == nullptr || IsEofLocked(channel);
}

bool LibSsh_Channel::IsWritePending() {
  if (IsEOF() || closed_.load() || session_->IsInvalid()) return false;
  std::lock_guard lock(session_->CallLock());
  return SessionAliveLocked() && WritePendingLocked();
}

bool LibSsh_Channel::GivesUp() {
  return channelHandle_.load() == nullptr || closed_.load() || eofSent_.load() || session_->IsInvalid();
}

bool LibSsh_Channel::SessionClosedLocked() {
  return (Api::SSH_Get_Status(session_->Handle()) & (Api::SSH_CLOSED | Api::SSH_CLOSED_ERROR)) != 0;
}

bool LibSsh_Channel::WritePendingLocked() {
  const int32_t status = Api::SSH_Get_Status(session_->Handle());
  return (status & (Api::SSH_CLOSED | Api::SSH_CLOSED_ERROR)) == 0 && (status & Api::SSH_WRITE_PENDING) != 0;
}

// Data that a writer's call took in waits in libssh, where a reader that watches the socket would
// never see it.
void LibSsh_Channel::WakeReaderIfDataLocked(ssh_channel channel) {
  if (!eofReached_.load() && Api::SSH_Channel_Poll(channel, false) != 0) readiness_->WakeReader();
}

// Takes in what the server has sent, without waiting, until the server's window opens or the
// socket has nothing more: window adjustments, the channel's close, and data, which stays in
// libssh for the next read (bounded by the window libssh offers, which grows only as that data is
// read). Returns the window. libssh's read stops taking packets in once it has seen the end of
// file; and libssh takes at most 4096 bytes from the socket per round, so an adjustment may sit
// behind many rounds of data that nobody reads meanwhile.
uint32_t LibSsh_Channel::TakeInPacketsLocked(ssh_channel channel, int socketFd) {
  uint32_t window = Api::SSH_Channel_Window_Size(channel);
  const ssh_event event = Api::SSH_Event_New();
  if (event == nullptr) return window;
  if (Api::SSH_Event_Add_Session(event, session_->Handle()) == Api::SSH_OK) {
    for (int round = 1;; ++round) {
      Api::SSH_Event_Dopoll(event, 0);
      window = Api::SSH_Channel_Window_Size(channel);
      if (window > 0 || round == kMaxEmptyReadsPerPass || socketFd < 0 || !HasBytesWaiting(socketFd)) break;
    }
    Api::SSH_Event_Remove_Session(event, session_->Handle());
  }
  Api::SSH_Event_Free(event);
  return window;
}

bool LibSsh_Channel::Write(const uint8_t* data, uint32_t count) {
  if (session_->IsInvalid()) return false;
  uint32_t left = count;
  while (left > 0) {
    if (GivesUp()) return false;

    int32_t written = Api::SSH_AGAIN;
    short waitFor = POLLIN;
    {
      std::lock_guard lock(session_->CallLock());
      const ssh_channel channel = channelHandle_.load();
      if (channel == nullptr || !SessionAliveLocked() || SessionClosedLocked()) return false;
      const uint64_t packetsBefore = session_->PacketsInLocked();
      const int socketFd = Api::SSH_Get_Fd(session_->Handle());
      // Output that the socket did not take stays in libssh until the session is next serviced,
      // which a read does; but the reader may be held up by a slow client, and after the
      // destination's end there is none. So the writer services the session itself, here and for
      // the window below.
      if (WritePendingLocked()) {
        TakeInPacketsLocked(channel, socketFd);
        if (WritePendingLocked()) waitFor = POLLOUT;
      }
      if (waitFor == POLLIN) {
        // Never more than the server's window: libssh would wait for the rest under the lock.
        uint32_t window = Api::SSH_Channel_Window_Size(channel);
        if (window == 0 || eofReached_.load()) window = TakeInPacketsLocked(channel, socketFd);
        // Closed by the server: the destination is gone, and the bytes would go nowhere.
        if (!Api::SSH_Channel_Is_Open(channel)) return false;
        if (window > 0) written = Api::SSH_Channel_Write(channel, data, std::min(left, window));
      }
      if (session_->PacketsInLocked() != packetsBefore) WakeReaderIfDataLocked(channel);
    }
    if (written > 0) {
      const auto accepted = std::min(static_cast<uint32_t>(written), left);
      data += accepted;
      left -= accepted;
      continue;
    }
    if (written != Api::SSH_AGAIN) return false;
    // No window, output still pending, or libssh asked us to come again: wait without the lock so
    // that the reader may run, and service the session ourselves once the socket is ready.
    if (GivesUp()) return false;
    // Armed, then looked at again: a read pass that took in what we wait for after the look
    // above, but before the arming, would otherwise go unheard.
    readiness_->ArmWriter();
    if (StillBlocked(waitFor)) {
      if (!readiness_->WaitForWriter(waitFor, peerFd_)) return false;
    } else {
      readiness_->DisarmWriter();
    }
  }
  return true;
}

bool LibSsh_Channel::StillBlocked(short waitFor) {
  std::lock_guard lock(session_->CallLock());
  const ssh_channel channel = channelHandle_.load();
  if (channel == nullptr || !SessionAliveLocked()) return false;
  return waitFor == POLLOUT ? WritePendingLocked() : Api::SSH_Channel_Window_Size(channel) == 0;
}

int32_t LibSsh_Channel::ReadLocked(ssh_channel channel, uint8_t* dest, int32_t count, const Drain* drain) {
  // The window grows only through a read whose count is beyond what libssh holds, and such a read
  // may copy all that it holds: made only when little is waiting, into a buffer that can take it.
  if (drain != nullptr && count >= static_cast<int32_t>(kReadWindow) && drainKeptUp_ &&
      readSinceGrant_ >= kReadWindowRefresh) {
    const int32_t held = Api::SSH_Channel_Poll(channel, false);
    if (held < 0) return held;
    if (held < static_cast<int32_t>(kReadChunkSize)) {
      readSinceGrant_ = 0;
      return Api::SSH_Channel_Read_Timeout(channel, dest, kReadWindow, false, 0);
    }
  }
  return Api::SSH_Channel_Read_Nonblocking(channel, dest, std::min(count, static_cast<int32_t>(kReadChunkSize)),
                                           false);
}

LibSsh_Channel::PassEnd LibSsh_Channel::ReadPass(std::span<uint8_t> buffer, int32_t offset, int32_t count,
                                                 int32_t& n, const Drain* drain) {
  // Heard before the first read, so that a Write's wake-up after it is not lost.
  readiness_->HearReader();
  bool lingered = false;
  for (int emptyReads = 0;; ++emptyReads) {
    // What the read under the lock leads to: a way out of the pass, or one of three ways on.
    enum class Next { Stop, Wait, Pause, ReadOn, Linger, Drain } next = Next::Drain;
    int socketFd = -1;
    {
      std::lock_guard lock(session_->CallLock());
      const ssh_channel channel = channelHandle_.load();
      if (channel == nullptr || session_->IsInvalid() || closed_.load() || IsEofLocked(channel)) return PassEnd::Stop;
      if (offset < 0 || static_cast<size_t>(offset) >= buffer.size()) {
        throw std::out_of_range("ReadAsync: offset " + std::to_string(offset) + " is outside a buffer of " +
                                std::to_string(buffer.size()) + " bytes");
      }
      const auto room = static_cast<int32_t>(std::min<size_t>(buffer.size() - offset, INT32_MAX));
      n = ReadLocked(channel, buffer.data() + offset, std::clamp(count, 0, room), drain);
      if (n == Api::SSH_ERROR || n == Api::SSH_EOF || (n > 0 && drain == nullptr)) {
        next = Next::Stop;
      } else if (n <= 0) {
        n = 0;
        // libssh takes at most 4096 bytes from the socket per read and returns nothing until a
        // whole packet is in: go on while the socket has bytes waiting.
        socketFd = Api::SSH_Get_Fd(session_->Handle());
        if (IsEofLocked(channel) || socketFd < 0) {
          next = Next::Stop;
        } else if (emptyReads >= kMaxEmptyReadsPerPass) {
          next = Next::Pause;
        } else if (HasBytesWaiting(socketFd)) {
          next = Next::ReadOn;
        } else {
          next = lingered ? Next::Wait : Next::Linger;
        }
      }
    }
    // The read may have taken in a window adjustment that a Write waits for.
    readiness_->WakeWriterIfWaiting();
    switch (next) {
      case Next::Stop:
        return PassEnd::Stop;
      case Next::Wait:
        return PassEnd::Wait;
      case Next::Pause:
        return PassEnd::Pause;
      case Next::ReadOn:
        continue;
      case Next::Linger: {
        // An answer often follows within a moment: waiting for it here, on this thread, spares the
        // wake-up of an I/O thread and a hop back to the pool.
        lingered = true;
        pollfd entries[] = {{socketFd, POLLIN, 0}, {readiness_->ReaderFd(), POLLIN, 0}};
        ::poll(entries, 2, static_cast<int>(kReadLinger.count()));
        readiness_->HearReader();
        emptyReads = -1;
        continue;
      }
      case Next::Drain:
        break;
    }
    // Passed on without the lock, so that a Write may run meanwhile.
    const auto got = static_cast<size_t>(n);
    readSinceGrant_ += got;
    uint8_t* const start = buffer.data() + offset;
    const size_t taken = std::min((*drain)(std::span<const uint8_t>(start, got)), got);
    drainKeptUp_ = taken == got;
    if (taken < got) {
      if (taken > 0) std::memmove(start, start + taken, got - taken);
      n = static_cast<int32_t>(got - taken);
      return PassEnd::Stop;
    }
    n = 0;
    emptyReads = -1;
  }
}

asio::awaitable<int32_t> LibSsh_Channel::ReadAsync(std::span<uint8_t> buffer, int32_t offset, int32_t count) {
  return Read(buffer, offset, count, nullptr);
}

asio::awaitable<int32_t> LibSsh_Channel::ReadAsync(std::span<uint8_t> buffer, int32_t offset, int32_t count,
                                                   const Drain& drain) {
  return Read(buffer, offset, count, &drain);
}

// Waits until the socket has bytes or a writer has woken the reader. Asio watches the epoll
// instance edge-triggered, so readiness that came before its wait began would not end it: the
// level is looked at once the wait is registered, which the operator starts first.
asio::awaitable<void> LibSsh_Channel::WaitForReader(ReaderWait& wait) {
  using namespace asio::experimental::awaitable_operators;
  if (!wait.ready) {
    // Asio waits on a dup of the epoll instance and closes only that dup.
    const int dup = ::fcntl(readiness_->ReaderFd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) throw std::system_error(errno, std::generic_category(), "channel readiness");
    wait.ready.emplace(wait.never.get_executor(), dup);
  }
  auto readyNowOrNever = [](ChannelReadiness& readiness, asio::steady_timer& never) -> asio::awaitable<void> {
    if (readiness.ReaderReady()) co_return;
    asio::error_code ignored;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  co_await (wait.ready->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
            readyNowOrNever(*readiness_, wait.never));
}

asio::awaitable<int32_t> LibSsh_Channel::Read(std::span<uint8_t> buffer, int32_t offset, int32_t count,
                                              const Drain* drain) {
  if (channelHandle_.load() == nullptr || session_->IsInvalid() || closed_.load() || eofReached_.load()) co_return 0;

  int32_t n = 0;
  const auto executor = co_await asio::this_coro::executor;
  ReaderWait wait{{}, asio::steady_timer(executor, asio::steady_timer::time_point::max())};
  for (;;) {
    const PassEnd end = co_await platform::RunBlocking([&] { return ReadPass(buffer, offset, count, n, drain); });
    if (end == PassEnd::Stop) break;
    if (closed_.load()) break;
    if (end == PassEnd::Pause) {
      asio::steady_timer pause(executor, kStuckReadPause);
      asio::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    co_await WaitForReader(wait);
  }
  if (n == Api::SSH_EOF) eofReached_.store(true);
  co_return n;
}

void LibSsh_Channel::SendEof() {
  if (channelHandle_.load() == nullptr || closed_.load() || eofSent_.exchange(true)) return;
  readiness_->WakeWriter();  // a waiting Write gives up now
  try {
    std::lock_guard lock(session_->CallLock());
    const ssh_channel channel = channelHandle_.load();
    if (channel == nullptr || !SessionAliveLocked()) return;
    if (Api::SSH_Channel_Is_Open(channel)) Api::SSH_Channel_Send_EOF(channel);
  } catch (...) {
    // Nothing is reported: a channel that cannot take the end is ended by its tunnel.
  }
}

void LibSsh_Channel::StopWaits() {
  if (channelHandle_.load() != nullptr) EndWaits();
}

void LibSsh_Channel::EndWaits() {
  closed_.store(true);
  readiness_->WakeWriter();
  readiness_->WakeReader();
}

void LibSsh_Channel::CloseForward() {
  if (channelHandle_.load() == nullptr || closed_.load()) return;
  StopWaits();
  try {
    std::lock_guard lock(session_->CallLock());
    const ssh_channel channel = channelHandle_.load();
    if (channel == nullptr || !SessionAliveLocked()) return;
    EndForwardLocked(channel);
  } catch (...) {
    // Nothing is reported: the tunnel ends either way.
  }
}

void LibSsh_Channel::Free() {
  const ssh_channel channel = channelHandle_.exchange(nullptr);
  if (channel == nullptr) return;
  EndWaits();
  try {
    std::lock_guard lock(session_->CallLock());
    // A released session took its channels with it.
    if (SessionAliveLocked()) {
      EndForwardLocked(channel);
      Api::SSH_Channel_free(channel);
    }
  } catch (...) {
    // Free runs from the destructor too, and must not throw.
  }
}

}  // namespace burrow::ssh
