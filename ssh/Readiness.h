#pragma once

#include <atomic>

#include "platform/OwnedFd.h"

namespace burrow::ssh {

// Wake-ups for the two directions of one channel, so that neither needs a timer.
//
// The reader waits on ReaderFd(), an epoll instance that reads as ready while the SSH socket has
// bytes waiting or the reader has been woken: the writer wakes it when its own libssh calls took
// in data that then waits in libssh rather than on the socket. The writer blocks in WaitForWriter
// on the socket itself and its own wake-up, which the reader gives when it may have taken in a
// window adjustment the writer waits for. The SSH socket is only watched, never read: libssh
// owns it, and it must stay blocking.
class ChannelReadiness {
 public:
  // Throws std::system_error when no descriptor is left.
  explicit ChannelReadiness(int socketFd);

  ChannelReadiness(const ChannelReadiness&) = delete;
  ChannelReadiness& operator=(const ChannelReadiness&) = delete;

  int ReaderFd() const { return epoll_.Get(); }
  bool ReaderReady() const;
  void WakeReader();
  // Consumes a wake-up; done before the reader looks at libssh, so that a later one is not lost.
  void HearReader();

  // A writer arms, looks at the window again, and then waits or disarms.
  void ArmWriter();
  void DisarmWriter() { writerArmed_.store(false); }
  // Returns once the socket is ready for `events`, the writer has been woken, or the socket failed;
  // false instead when `peerFd` (when not -1) reports an error first.
  bool WaitForWriter(short events, int peerFd);
  void WakeWriterIfWaiting();
  void WakeWriter();

 private:
  int socketFd_;
  platform::OwnedFd readerWake_;
  platform::OwnedFd writerWake_;
  platform::OwnedFd epoll_;
  std::atomic<bool> writerArmed_{false};
};

}  // namespace burrow::ssh
