#include "LocalServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>

namespace burrow::test {
namespace {

int ListenOnLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::to_string(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("listen on 127.0.0.1: " + std::to_string(error));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

bool SendAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error instead of a SIGPIPE that would end the test binary.
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

LocalTcpServer::LocalTcpServer(Serve serve) : serve_(std::move(serve)) {
  listenFd_ = ListenOnLoopback(port_);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because the loop uses both descriptors. Clients may connect as soon as the
  // constructor returns.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LocalTcpServer::~LocalTcpServer() {
  const uint64_t one = 1;
  (void)::write(stopFd_, &one, sizeof one);
  // After this join no connection can be added, so the swap below catches every handler.
  acceptor_.join();
  CloseConnections();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are joined outside the lock: each handler needs mutex_ to leave live_, so
    // joining under it would deadlock.
    connections.swap(connections_);
  }
  for (auto& thread : connections) thread.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

void LocalTcpServer::CloseConnections() {
  std::lock_guard lock(mutex_);
  // Shut down, not closed: the handler still uses the descriptor and closes it itself.
  for (const int fd : live_) ::shutdown(fd, SHUT_RDWR);
}

void LocalTcpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    // Inserted before the thread exists, so the handler's erase cannot come first.
    live_.insert(fd);
    connections_.emplace_back([this, fd] {
      serve_(fd);
      {
        std::lock_guard lock(mutex_);
        // Removed before the close, after which the number may belong to another socket that
        // CloseConnections() would then hit.
        live_.erase(fd);
      }
      ::close(fd);
    });
  }
}

EchoServer::EchoServer()
    : LocalTcpServer([](int fd) {
        char buffer[65536];
        for (;;) {
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0 || !SendAll(fd, buffer, static_cast<size_t>(got))) return;
        }
      }) {}

SinkServer::SinkServer() : SinkServer(std::make_shared<std::atomic<int64_t>>(0)) {}

SinkServer::SinkServer(std::shared_ptr<std::atomic<int64_t>> received)
    : LocalTcpServer([received](int fd) { ReceiveUntilEnd(fd, *received); }),
      received_(std::move(received)) {}

uint16_t UnusedLoopbackPort() {
  uint16_t port = 0;
  ::close(ListenOnLoopback(port));
  return port;
}

bool ConnectLoopback(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

void ReceiveUntilEnd(int fd, std::atomic<int64_t>& received) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    received += got;
  }
}

}  // namespace burrow::test
