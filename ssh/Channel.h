#pragma once

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

#include "ssh/LibSshApis.h"
#include "ssh/Readiness.h"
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
// made without it, on real readiness: no timer and no polling slices.
//
// Threads: Write blocks (run it on the BlockingPool). ReadAsync holds no thread between its
// passes, and its libssh calls run on the BlockingPool. One Write and one ReadAsync may run at
// the same time; StopWaits and CloseForward may come from a third thread. Free only once neither runs.
class LibSsh_Channel {
 public:
  static constexpr std::chrono::milliseconds kReadLinger{2};
  // Only when libssh keeps failing to take in the bytes that the socket holds, which waiting on
  // the socket would turn into a spin.
  static constexpr std::chrono::milliseconds kStuckReadPause{30};
  // A read of this many bytes lets the server send that much ahead: enough to fill a link of
  // 100 ms at ~40 MiB/s. Granted again after every kReadWindowRefresh bytes read, and only while
  // the reader takes all it reads, so a client that stops reading stops the window too.
  static constexpr uint32_t kReadWindow = 4u << 20;
  static constexpr uint64_t kReadWindowRefresh = 1u << 20;
  static constexpr uint32_t kReadChunkSize = 32768;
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
  // Gives up at once after StopWaits, CloseForward and SendEof.
  bool Write(const uint8_t* data, uint32_t count);

  // Reads into buffer[offset, offset + count): more than 0 bytes read, SSH_EOF (-127) at end of
  // file (EofReached is then set), SSH_ERROR (-1), or 0 when the session became invalid or the
  // channel reached end of file or was closed. Resumes on the awaiting coroutine's executor.
  // An offset outside the buffer completes with std::out_of_range; a count that runs past the
  // buffer's end reads only up to it. One ReadAsync at a time, awaited on a strand.
  asio::awaitable<int32_t> ReadAsync(std::span<uint8_t> buffer, int32_t offset, int32_t count);

  // Passes on, from a pool thread, the bytes of one read: returns how many it took, from the
  // start. It must not block.
  using Drain = std::function<size_t(std::span<const uint8_t>)>;

  // The same, but each read's bytes go to `drain` on the pool thread, and reading goes on while
  // it takes them all: a busy channel then costs no hop between threads per read. What it leaves
  // is moved to buffer[offset] and its size returned (> 0); otherwise as above. With a count of
  // kReadWindow or more, the reads keep the server's window that large while `drain` keeps up;
  // pages of the buffer beyond what one read returns are never touched.
  asio::awaitable<int32_t> ReadAsync(std::span<uint8_t> buffer, int32_t offset, int32_t count, const Drain& drain);

  // Ends the sending side of the forward: the destination reads end of file, while its own bytes
  // still come. Writes give up from then on. Once only; never throws.
  void SendEof();

  // A Write that waits for the window gives up, false, as soon as `fd` (the other end's socket)
  // reports an error: nothing else may be watching it meanwhile. -1: none. Before the first Write.
  void WatchPeer(int fd) { peerFd_ = fd; }

  // Marks the channel closed and ends a waiting Write and ReadAsync at once. Makes no libssh call
  // and takes no lock, so it may run on any thread; the forward itself is closed by Free.
  void StopWaits();
  void CloseForward();
  void Free();

  bool Closed() const { return closed_.load(); }
  bool EofReached() const { return eofReached_.load(); }
  ssh_channel Handle() const { return channelHandle_.load(); }
  const std::shared_ptr<LibSsh_Session>& Session() const { return session_; }

 private:
  enum class PassEnd { Stop, Wait, Pause };
  // One pass of ReadAsync, on a pool thread: reads while the socket has bytes waiting, and once
  // it is quiet waits a moment (kReadLinger) on this thread for more before it gives the wait up.
  PassEnd ReadPass(std::span<uint8_t> buffer, int32_t offset, int32_t count, int32_t& n, const Drain* drain);
  int32_t ReadLocked(ssh_channel channel, uint8_t* dest, int32_t count, const Drain* drain);
  asio::awaitable<int32_t> Read(std::span<uint8_t> buffer, int32_t offset, int32_t count, const Drain* drain);
  // What one ReadAsync keeps for its waits: made at the first, used by the rest.
  struct ReaderWait {
    std::optional<asio::posix::stream_descriptor> ready;
    asio::steady_timer never;
  };
  asio::awaitable<void> WaitForReader(ReaderWait& wait);

  // Under CallLock.
  bool IsEofLocked(ssh_channel channel);
  uint32_t TakeInPacketsLocked(ssh_channel channel, int socketFd);
  bool WritePendingLocked();
  bool SessionClosedLocked();
  // Takes CallLock: whether what a Write waits for has still not come.
  bool StillBlocked(short waitFor);
  bool SessionAliveLocked() const { return session_->Handle() != nullptr; }
  void WakeReaderIfDataLocked(ssh_channel channel);
  // Sends end of file and closes, when the forward is still open.
  void EndForwardLocked(ssh_channel channel);

  bool GivesUp();
  // Marks the channel closed and wakes both waits.
  void EndWaits();

  std::shared_ptr<LibSsh_Session> session_;
  std::atomic<ssh_channel> channelHandle_{nullptr};
  std::atomic<bool> eofReached_{false};
  std::atomic<bool> closed_{true};
  std::atomic<bool> eofSent_{false};
  std::unique_ptr<ChannelReadiness> readiness_;
  int peerFd_ = -1;

  // The reader's own: bytes read since the window was last granted, and whether the drain took
  // everything the last read gave it.
  uint64_t readSinceGrant_ = 0;
  bool drainKeptUp_ = true;
};

}  // namespace burrow::ssh
