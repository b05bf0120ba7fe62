#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string_view>

#include "ssh/LibSshApis.h"
#include "ssh/Session.h"

namespace burrow::ssh {

// What OpenForward reports: whether the forward is open, and whether the session is unusable
// (the caller hands the second value to SshSessionPool::Free as `broken`).
struct ForwardResult {
  bool Opened = false;
  bool SessionBroken = false;

  bool operator==(const ForwardResult&) const = default;
};

inline void PrintTo(const ForwardResult& result, std::ostream* out) {
  *out << "(Opened " << result.Opened << ", SessionBroken " << result.SessionBroken << ")";
}

// One direct TCP/IP forwarding channel on a lent session. Every libssh call is made under the
// session's CallLock, for one call or a short run of calls that never waits; every wait is
// made without it.
//
// Threads: Write blocks (run it on the BlockingPool). ReadAsync holds no thread between its
// passes, and its libssh calls run on the BlockingPool. One Write and one ReadAsync may run at
// the same time; CloseForward may come from a third thread. Free only once neither runs.
class LibSsh_Channel {
 public:
  static constexpr std::chrono::milliseconds kReadPollInterval{30};
  static constexpr std::chrono::milliseconds kWriteRetryWait{60};
  static constexpr std::chrono::milliseconds kSocketWaitSlice{5};
  static constexpr std::chrono::milliseconds kReadLinger{2};
  static constexpr const char* kOriginatorHost = "localhost";
  static constexpr int32_t kOriginatorPort = 5555;

  // Throws std::runtime_error "Session Is Invalid." or "Faile to carete ssh channel.".
  explicit LibSsh_Channel(std::shared_ptr<LibSsh_Session> session);
  ~LibSsh_Channel();

  LibSsh_Channel(const LibSsh_Channel&) = delete;
  LibSsh_Channel& operator=(const LibSsh_Channel&) = delete;

  // Blocks until the SSH server has answered.
  ForwardResult OpenForward(std::string_view host, uint16_t port);

  bool IsEOF();
  bool IsWritePending();

  // Blocking: true once libssh has taken all `count` bytes. Never waits inside libssh for the
  // server's window while holding CallLock; when the window is used up, or libssh holds output
  // that the socket did not take, it services the session itself, so it needs no reader running.
  // The destination's end of file does not end writing; the server's close of the channel does.
  // Gives up soon after CloseForward and SendEof.
  bool Write(const uint8_t* data, uint32_t count);

  // Reads into buffer[offset, offset + count): more than 0 bytes read, SSH_EOF (-127) at end of
  // file (EofReached is then set), SSH_ERROR (-1), or 0 when the session became invalid or the
  // channel reached end of file or was closed. Resumes on the awaiting coroutine's executor.
  // An offset outside the buffer completes with std::out_of_range; a count that runs past the
  // buffer's end reads only up to it. One ReadAsync at a time, awaited on a strand: its two
  // waits between passes cancel each other.
  asio::awaitable<int32_t> ReadAsync(std::span<uint8_t> buffer, int32_t offset, int32_t count);

  // Passes on, from a pool thread, the bytes of one read: returns how many it took, from the
  // start. It must not block.
  using Drain = std::function<size_t(std::span<const uint8_t>)>;

  // The same, but each read's bytes go to `drain` on the pool thread, and reading goes on while
  // it takes them all: a busy channel then costs no hop between threads per read. What it leaves
  // is moved to buffer[offset] and its size returned (> 0); otherwise as above.
  asio::awaitable<int32_t> ReadAsync(std::span<uint8_t> buffer, int32_t offset, int32_t count, const Drain& drain);

  // Ends the sending side of the forward: the destination reads end of file, while its own bytes
  // still come. Writes give up from then on. Once only; never throws.
  void SendEof();

  void CloseForward();
  void Free();

  bool Closed() const { return closed_.load(); }
  bool EofReached() const { return eofReached_.load(); }
  ssh_channel Handle() const { return channelHandle_.load(); }
  const std::shared_ptr<LibSsh_Session>& Session() const { return session_; }

  // Test seam: the longest wait between two read passes (kReadPollInterval unless set).
  static void SetReadPollIntervalForTests(std::chrono::milliseconds interval);

 private:
  enum class PassEnd { Stop, Wait, WaitForTimer };
  // One pass of ReadAsync, on a pool thread: reads while the socket has bytes waiting, and once
  // it is quiet waits a moment (kReadLinger) on this thread for more before it gives the wait up.
  PassEnd ReadPass(std::span<uint8_t> buffer, int32_t offset, int32_t count, int32_t& n, const Drain* drain);
  asio::awaitable<int32_t> Read(std::span<uint8_t> buffer, int32_t offset, int32_t count, const Drain* drain);

  // Under CallLock.
  bool IsEofLocked(ssh_channel channel);
  uint32_t TakeInPacketsLocked(ssh_channel channel, int socketFd);
  bool WritePendingLocked();
  bool SessionAliveLocked() const { return session_->Handle() != nullptr; }
  int ReadyFdLocked(int socketFd);
  void CloseReadyFd();
  void WakeReaderLocked();
  void HearWakeUp();

  bool GivesUp();
  uint64_t ProgressMark();
  void NoteProgress();
  void WaitForProgress(uint64_t mark, std::chrono::milliseconds longest);
  void WaitForSocket(uint64_t mark, int socketFd, short events);

  std::shared_ptr<LibSsh_Session> session_;
  std::atomic<ssh_channel> channelHandle_{nullptr};
  std::atomic<bool> eofReached_{false};
  std::atomic<bool> closed_{true};
  std::atomic<bool> eofSent_{false};

  // An epoll instance that watches the SSH socket for readability, made at the first wait of a
  // read: the socket itself is never handed to Asio, which would make it non-blocking for libssh.
  // It watches wakeFd_ too, an eventfd that a Write signals when it has taken in packets, whose
  // data then waits in libssh rather than on the socket.
  std::atomic<int> readyFd_{-1};
  std::atomic<int> wakeFd_{-1};

  // Tells a Write that waits for the window or for pending output that a read pass has run (it
  // may have taken in a window adjustment) or that the channel closes; a Write that watches the
  // socket notices it at its next slice.
  std::mutex progressMutex_;
  std::condition_variable progressed_;
  uint64_t progress_ = 0;
};

}  // namespace burrow::ssh
