#include "ssh/Channel.h"

#include <fcntl.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <stdexcept>

#include "platform/RunBlocking.h"

namespace burrow::ssh {
namespace {

using Api = LibSshApis;

std::atomic<int64_t> g_readPollIntervalMs{LibSsh_Channel::kReadPollInterval.count()};

// Reads that return nothing while the socket stays readable, before a pass leaves the rest to
// the timer. A whole packet arrives in far fewer 4096-byte receives; more means that libssh is not
// taking the bytes in, and the pass must not spin.
constexpr int kMaxEmptyReadsPerPass = 64;

bool HasBytesWaiting(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && entry.revents != 0;
}

bool EpollReady(int epollFd) {
  epoll_event event{};
  return ::epoll_wait(epollFd, &event, 1, 0) > 0;
}

}  // namespace

std::unique_ptr<LibSsh_Channel> LibSsh_Session::CreateChannel() {
  CheckStatus();
  if (IsInvalid()) return nullptr;
  try {
    return std::make_unique<LibSsh_Channel>(shared_from_this());
  } catch (...) {
    return nullptr;
  }
}

LibSsh_Channel::LibSsh_Channel(std::shared_ptr<LibSsh_Session> session) {
  if (!session || session->IsInvalid()) throw std::runtime_error("Session Is Invalid.");
  ssh_channel channel = nullptr;
  {
    std::lock_guard lock(session->CallLock());
    const ssh_session native = session->Handle();
    if (native == nullptr) throw std::runtime_error("Session Is Invalid.");
    channel = Api::SSH_Channel_New(native);
  }
  if (channel == nullptr) throw std::runtime_error("Faile to carete ssh channel.");
  channelHandle_.store(channel);
  session_ = std::move(session);
}

LibSsh_Channel::~LibSsh_Channel() {
  Free();
  CloseReadyFd();
}

ForwardResult LibSsh_Channel::OpenForward(std::string_view host, uint16_t port) {
  if (channelHandle_.load() == nullptr || session_->IsInvalid() || session_->IsReleased()) return {false, true};
  {
    std::lock_guard lock(session_->CallLock());
    const ssh_channel channel = channelHandle_.load();
    if (channel == nullptr || !SessionAliveLocked()) return {false, true};
    // A channel that carried a forward before is ended first; a new one counts as closed.
    if (!Api::SSH_Channel_Is_Closed(channel)) {
      Api::SSH_Channel_Send_EOF(channel);
      Api::SSH_Channel_Close(channel);
    }
  }
  eofReached_.store(true);
  closed_.store(true);

  int32_t result = Api::SSH_ERROR;
  {
    // Blocks until the server answers; nothing else can use the session meanwhile.
    std::lock_guard lock(session_->CallLock());
    const ssh_channel channel = channelHandle_.load();
    if (channel == nullptr || !SessionAliveLocked()) return {false, true};
    result = Api::SSH_Channel_Open_Forward(channel, host, port, kOriginatorHost, kOriginatorPort);
    if (result != Api::SSH_OK) {
      const int32_t status = Api::SSH_Get_Status(session_->Handle());
      return {false, (status & (Api::SSH_CLOSED | Api::SSH_CLOSED_ERROR)) != 0};
    }
  }
  eofReached_.store(false);
  eofSent_.store(false);
  closed_.store(false);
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
  // Data taken in here no longer shows on the socket that a waiting reader watches.
  WakeReaderLocked();
  return window;
}

bool LibSsh_Channel::WritePendingLocked() {
  const int32_t status = Api::SSH_Get_Status(session_->Handle());
  return (status & (Api::SSH_CLOSED | Api::SSH_CLOSED_ERROR)) == 0 && (status & Api::SSH_WRITE_PENDING) != 0;
}

bool LibSsh_Channel::Write(const uint8_t* data, uint32_t count) {
  if (session_->IsInvalid()) return false;
  uint32_t left = count;
  while (left > 0) {
    if (GivesUp()) return false;

    // Taken before the session is looked at, so that a read pass that comes after it ends the wait.
    const uint64_t mark = ProgressMark();
    int32_t written = Api::SSH_AGAIN;
    short waitFor = POLLIN;
    int socketFd = -1;
    {
      std::lock_guard lock(session_->CallLock());
      const ssh_channel channel = channelHandle_.load();
      if (channel == nullptr || !SessionAliveLocked()) return false;
      socketFd = Api::SSH_Get_Fd(session_->Handle());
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
    }
    if (written > 0) {
      const auto accepted = std::min(static_cast<uint32_t>(written), left);
      data += accepted;
      left -= accepted;
      continue;
    }
    if (written != Api::SSH_AGAIN) return false;
    // No window, output still pending, or libssh asked us to come again: wait without the lock so
    // that the reader may run, and service the session ourselves as soon as the socket is ready.
    if (session_->IsInvalid() || channelHandle_.load() == nullptr) return false;
    WaitForSocket(mark, socketFd, waitFor);
  }
  return true;
}

// Ends at a read pass (which may have serviced the session), when the socket is ready for
// `events`, or after kWriteRetryWait. The socket is watched in short slices, since a read pass may
// take the bytes that woke us and leave the socket quiet: the mark then ends the wait at the next
// slice.
void LibSsh_Channel::WaitForSocket(uint64_t mark, int socketFd, short events) {
  if (socketFd < 0) {
    WaitForProgress(mark, kWriteRetryWait);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kWriteRetryWait;
  while (ProgressMark() == mark && !GivesUp() && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{socketFd, events, 0};
    if (::poll(&entry, 1, static_cast<int>(kSocketWaitSlice.count())) != 0) return;
  }
}

int LibSsh_Channel::ReadyFdLocked(int socketFd) {
  if (readyFd_.load() >= 0) return readyFd_.load();
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return -1;
  const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Level-triggered: the instance reads as ready for as long as the socket has bytes waiting, or
  // a Write has taken some in and not yet been heard.
  epoll_event event{};
  event.events = EPOLLIN;
  if (wakeFd < 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, socketFd, &event) != 0 ||
      ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
    if (wakeFd >= 0) ::close(wakeFd);
    ::close(epollFd);
    return -1;
  }
  wakeFd_.store(wakeFd);
  readyFd_.store(epollFd);
  return epollFd;
}

void LibSsh_Channel::CloseReadyFd() {
  const int fd = readyFd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  const int wakeFd = wakeFd_.exchange(-1);
  if (wakeFd >= 0) ::close(wakeFd);
}

void LibSsh_Channel::WakeReaderLocked() {
  const int wakeFd = wakeFd_.load();
  if (wakeFd >= 0) ::eventfd_write(wakeFd, 1);
}

void LibSsh_Channel::HearWakeUp() {
  const int wakeFd = wakeFd_.load();
  eventfd_t ignored;
  if (wakeFd >= 0) ::eventfd_read(wakeFd, &ignored);
}

LibSsh_Channel::PassEnd LibSsh_Channel::ReadPass(std::span<uint8_t> buffer, int32_t offset, int32_t count,
                                                 int32_t& n, const Drain* drain) {
  struct WakeWriter {
    LibSsh_Channel* channel;
    ~WakeWriter() { channel->NoteProgress(); }
  } wakeWriter{this};

  // Heard before the first read, so that a Write's wake-up after it is not lost.
  HearWakeUp();
  bool lingered = false;
  for (int emptyReads = 0;; ++emptyReads) {
    int quietFd = -1;
    {
      std::lock_guard lock(session_->CallLock());
      const ssh_channel channel = channelHandle_.load();
      if (channel == nullptr || session_->IsInvalid() || closed_.load() || IsEofLocked(channel)) return PassEnd::Stop;
      if (offset < 0 || static_cast<size_t>(offset) >= buffer.size()) {
        throw std::out_of_range("ReadAsync: offset " + std::to_string(offset) + " is outside a buffer of " +
                                std::to_string(buffer.size()) + " bytes");
      }
      const auto room = static_cast<int32_t>(std::min<size_t>(buffer.size() - offset, INT32_MAX));
      n = Api::SSH_Channel_Read_Nonblocking(channel, buffer.data() + offset, std::clamp(count, 0, room), false);
      if (n == Api::SSH_ERROR || n == Api::SSH_EOF) return PassEnd::Stop;
      if (n > 0 && drain == nullptr) return PassEnd::Stop;
      if (n <= 0) {
        if (IsEofLocked(channel)) return PassEnd::Stop;
        // libssh takes at most 4096 bytes from the socket per read and returns nothing until a
        // whole packet is in: go on while the socket has bytes waiting.
        const int socketFd = Api::SSH_Get_Fd(session_->Handle());
        if (socketFd < 0 || emptyReads >= kMaxEmptyReadsPerPass) return PassEnd::WaitForTimer;
        if (HasBytesWaiting(socketFd)) continue;
        if (lingered) return ReadyFdLocked(socketFd) >= 0 ? PassEnd::Wait : PassEnd::WaitForTimer;
        quietFd = socketFd;
      }
    }
    if (quietFd >= 0) {
      // An answer often follows within a moment: waiting for it here, on this thread, spares the
      // wake-up of an I/O thread and a hop back to the pool.
      lingered = true;
      pollfd entries[] = {{quietFd, POLLIN, 0}, {wakeFd_.load(), POLLIN, 0}};
      ::poll(entries, entries[1].fd >= 0 ? 2 : 1, static_cast<int>(kReadLinger.count()));
      HearWakeUp();
      emptyReads = -1;
      continue;
    }
    // Passed on without the lock, so that a Write may run meanwhile.
    const auto got = static_cast<size_t>(n);
    uint8_t* const start = buffer.data() + offset;
    const size_t taken = std::min((*drain)(std::span<const uint8_t>(start, got)), got);
    if (taken < got) {
      if (taken > 0) std::memmove(start, start + taken, got - taken);
      n = static_cast<int32_t>(got - taken);
      return PassEnd::Stop;
    }
    n = 0;
    emptyReads = -1;
    // The read may have taken in a window adjustment that a Write waits for.
    NoteProgress();
  }
}

asio::awaitable<int32_t> LibSsh_Channel::ReadAsync(std::span<uint8_t> buffer, int32_t offset, int32_t count) {
  return Read(buffer, offset, count, nullptr);
}

asio::awaitable<int32_t> LibSsh_Channel::ReadAsync(std::span<uint8_t> buffer, int32_t offset, int32_t count,
                                                   const Drain& drain) {
  return Read(buffer, offset, count, &drain);
}

asio::awaitable<int32_t> LibSsh_Channel::Read(std::span<uint8_t> buffer, int32_t offset, int32_t count,
                                              const Drain* drain) {
  using namespace asio::experimental::awaitable_operators;

  if (channelHandle_.load() == nullptr || session_->IsInvalid() || closed_.load() || eofReached_.load()) co_return 0;

  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Asio waits on a dup of the epoll instance and closes only that dup.
  std::optional<asio::posix::stream_descriptor> socketReady;
  int32_t n = 0;
  for (;;) {
    const PassEnd end = co_await platform::RunBlocking([&] { return ReadPass(buffer, offset, count, n, drain); });
    if (end == PassEnd::Stop) break;

    timer.expires_after(std::chrono::milliseconds(g_readPollIntervalMs.load()));
    if (end == PassEnd::Wait && !socketReady) {
      const int dup = ::fcntl(readyFd_.load(), F_DUPFD_CLOEXEC, 0);
      if (dup >= 0) socketReady.emplace(executor, dup);
    }
    if (end == PassEnd::Wait && socketReady) {
      // Asio registers edge-triggered: bytes that came before the wait starts would not wake it.
      if (EpollReady(readyFd_.load())) continue;
      try {
        // The timer still ends the wait when the bytes reached libssh during a Write instead.
        co_await (socketReady->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                  timer.async_wait(asio::use_awaitable));
      } catch (const std::exception&) {
        // A failed wait is one more pass, like a timer that has run out.
      }
    } else {
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  if (n == Api::SSH_EOF) eofReached_.store(true);
  co_return n;
}

void LibSsh_Channel::SendEof() {
  if (channelHandle_.load() == nullptr || closed_.load() || eofSent_.exchange(true)) return;
  NoteProgress();  // a waiting Write gives up now
  try {
    std::lock_guard lock(session_->CallLock());
    const ssh_channel channel = channelHandle_.load();
    if (channel == nullptr || !SessionAliveLocked()) return;
    if (Api::SSH_Channel_Is_Open(channel)) Api::SSH_Channel_Send_EOF(channel);
  } catch (...) {
    // Nothing is reported: a channel that cannot take the end is ended by its tunnel.
  }
}

void LibSsh_Channel::CloseForward() {
  if (channelHandle_.load() == nullptr || closed_.exchange(true)) return;
  NoteProgress();  // a waiting Write gives up now
  try {
    std::lock_guard lock(session_->CallLock());
    const ssh_channel channel = channelHandle_.load();
    if (channel == nullptr || !SessionAliveLocked()) return;
    if (Api::SSH_Channel_Is_Open(channel)) {
      Api::SSH_Channel_Send_EOF(channel);
      Api::SSH_Channel_Close(channel);
    }
  } catch (...) {
    // Nothing is reported: the tunnel ends either way.
  }
}

void LibSsh_Channel::Free() {
  const ssh_channel channel = channelHandle_.exchange(nullptr);
  if (channel == nullptr) return;
  closed_.store(true);
  NoteProgress();
  try {
    std::lock_guard lock(session_->CallLock());
    // A released session took its channels with it.
    if (SessionAliveLocked()) {
      if (Api::SSH_Channel_Is_Open(channel)) {
        Api::SSH_Channel_Send_EOF(channel);
        Api::SSH_Channel_Close(channel);
      }
      Api::SSH_Channel_free(channel);
    }
  } catch (...) {
    // Free runs from the destructor too, and must not throw.
  }
  CloseReadyFd();
}

uint64_t LibSsh_Channel::ProgressMark() {
  std::lock_guard lock(progressMutex_);
  return progress_;
}

void LibSsh_Channel::NoteProgress() {
  {
    std::lock_guard lock(progressMutex_);
    ++progress_;
  }
  progressed_.notify_all();
}

void LibSsh_Channel::WaitForProgress(uint64_t mark, std::chrono::milliseconds longest) {
  std::unique_lock lock(progressMutex_);
  progressed_.wait_for(lock, longest, [&] { return progress_ != mark || closed_.load(); });
}

void LibSsh_Channel::SetReadPollIntervalForTests(std::chrono::milliseconds interval) {
  g_readPollIntervalMs.store(interval.count());
}

}  // namespace burrow::ssh
