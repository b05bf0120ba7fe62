#include "ssh/Readiness.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <system_error>

namespace burrow::ssh {
namespace {

platform::OwnedFd Checked(int fd) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "channel readiness");
  return platform::OwnedFd(fd);
}

void Drain(const platform::OwnedFd& wake) {
  eventfd_t ignored;
  ::eventfd_read(wake.Get(), &ignored);
}

}  // namespace

ChannelReadiness::ChannelReadiness(int socketFd)
    : socketFd_(socketFd),
      readerWake_(Checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))),
      writerWake_(Checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))),
      epoll_(Checked(::epoll_create1(EPOLL_CLOEXEC))) {
  // Level-triggered, so that the instance stays ready for as long as either has something.
  epoll_event event{};
  event.events = EPOLLIN;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, socketFd_, &event) != 0 ||
      ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, readerWake_.Get(), &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "channel readiness");
  }
}

bool ChannelReadiness::ReaderReady() const {
  epoll_event event{};
  return ::epoll_wait(epoll_.Get(), &event, 1, 0) > 0;
}

void ChannelReadiness::WakeReader() { ::eventfd_write(readerWake_.Get(), 1); }

void ChannelReadiness::HearReader() { Drain(readerWake_); }

void ChannelReadiness::ArmWriter() {
  writerArmed_.store(true);
  Drain(writerWake_);
}

bool ChannelReadiness::WaitForWriter(short events, int peerFd) {
  // poll leaves out an entry whose descriptor is negative: no peer, or one that has hung up. A
  // peer's error always shows; its hang-up alone (both directions ended cleanly) is no failure,
  // and would keep the wait from ever blocking.
  pollfd entries[] = {{socketFd_, events, 0}, {writerWake_.Get(), POLLIN, 0}, {peerFd, 0, 0}};
  bool peerFailed = false;
  for (;;) {
    if (::poll(entries, 3, -1) < 0 && errno == EINTR) continue;
    peerFailed = (entries[2].revents & POLLERR) != 0;
    if (entries[2].revents == 0 || peerFailed || entries[0].revents != 0 || entries[1].revents != 0) break;
    entries[2].fd = -1;
  }
  writerArmed_.store(false);
  return !peerFailed;
}

void ChannelReadiness::WakeWriterIfWaiting() {
  if (writerArmed_.load()) WakeWriter();
}

void ChannelReadiness::WakeWriter() { ::eventfd_write(writerWake_.Get(), 1); }

}  // namespace burrow::ssh
