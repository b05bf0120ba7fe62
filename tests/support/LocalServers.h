#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace burrow::test {

// A TCP server on a free 127.0.0.1 port that runs `serve` on a thread of its own for each
// accepted connection, and closes the connection when `serve` returns. Destinations for the
// tests' forwards.
class LocalTcpServer {
 public:
  using Serve = std::function<void(int fd)>;

  explicit LocalTcpServer(Serve serve);
  // Stops accepting, shuts down the live connections and joins every thread.
  virtual ~LocalTcpServer();
  LocalTcpServer(const LocalTcpServer&) = delete;
  LocalTcpServer& operator=(const LocalTcpServer&) = delete;

  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

  // Shuts down both directions of every live connection: each peer sees its stream end.
  void CloseConnections();

 private:
  void AcceptLoop();

  Serve serve_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd that ends the accept loop
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::set<int> live_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Sends back every byte it receives, until the peer ends its side.
class EchoServer : public LocalTcpServer {
 public:
  EchoServer();
};

// Reads and drops everything, counting the bytes.
class SinkServer : public LocalTcpServer {
 public:
  SinkServer();
  int64_t Received() const { return received_->load(); }

 private:
  std::shared_ptr<std::atomic<int64_t>> received_;
  explicit SinkServer(std::shared_ptr<std::atomic<int64_t>> received);
};

// A 127.0.0.1 port on which nothing listens (it was free a moment ago).
uint16_t UnusedLoopbackPort();

// Sends all of `data`; false when the connection failed first.
bool SendAll(int fd, const void* data, size_t size);

// Connects the socket `fd` to 127.0.0.1 at `port`; false, with errno set, when that fails.
bool ConnectLoopback(int fd, uint16_t port);

// Takes in everything until the peer ends its side or the connection fails, adding each count
// received to `received` as it comes, so that a test may watch it grow.
void ReceiveUntilEnd(int fd, std::atomic<int64_t>& received);

}  // namespace burrow::test
