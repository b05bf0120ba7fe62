#include "ProxyClient.h"

#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <thread>

#include "LocalServers.h"

namespace burrow::test {
namespace {

// A guard against a hang, never a measure of speed.
constexpr int kGuardMs = 60'000;

// High byte first, as on the network: 8080 is 0x1F90 and gives 0x1F, 0x90.
std::string PortBytes(uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

// The length is explicit because the zero bytes would otherwise end the string early.
const std::string kLoopbackBytes("\x7F\x00\x00\x01", 4);

}  // namespace

ProxyClient::ProxyClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + std::to_string(errno));
  if (!ConnectLoopback(fd_, port)) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::to_string(error));
  }
  // A send that cannot go on for the guard time fails instead of hanging the test.
  const timeval guard{kGuardMs / 1000, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
}

ProxyClient::~ProxyClient() { Close(); }

void ProxyClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close(), such as the destructor's, do nothing.
  fd_ = -1;
}

bool ProxyClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string ProxyClient::Echo(std::string_view bytes) {
  std::thread sender([this, bytes] { Send(bytes); });
  std::string echoed = Receive(bytes.size());
  sender.join();
  return echoed;
}

std::string ProxyClient::Receive(size_t size) {
  std::string got;
  char buffer[65536];
  while (got.size() < size) {
    pollfd entry{fd_, POLLIN, 0};
    // The guard covers each wait, not the whole call, so a slow but steady stream may take longer
    // in total.
    const int ready = ::poll(&entry, 1, kGuardMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Asks for no more than is still wanted: with 5 of 12 bytes here, at most 7. What follows
    // stays in the socket for the next call.
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// This size is out of reach, so reading stops at the end of the stream, on an error or after a
// silent guard time.
std::string ProxyClient::ReceiveAll() { return Receive(SIZE_MAX); }

bool ProxyClient::Ended() {
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, kGuardMs) <= 0) return false;
  char byte;
  // Takes a byte off the stream if there is one; the result is then false and that byte is lost to
  // later receives.
  const ssize_t n = ::recv(fd_, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void ProxyClient::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

std::string Socks5Request(uint16_t port) {
  // Greeting and request go out together, 13 bytes in all, without waiting for the method
  // selection in between.
  return std::string("\x05\x01\x00\x05\x01\x00\x01", 7) + kLoopbackBytes + PortBytes(port);
}

std::string ProxyClient::Socks5Connect(uint16_t port, std::string_view earlyData) {
  Send(Socks5Request(port) + std::string(earlyData));
  // Two bytes of method selection and ten of reply; tunnelled data behind them stays unread.
  return Receive(2 + 10);
}

std::string ProxyClient::Socks4Connect(uint16_t port) {
  std::string request("\x04\x01", 2);
  // SOCKS4 puts the port before the address. The length 7 includes the null that ends the user id.
  request += PortBytes(port) + kLoopbackBytes + std::string("burrow\0", 7);
  Send(request);
  return Receive(8);
}

std::string ProxyClient::HttpConnect(uint16_t port) {
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  Send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  std::string reply;
  while (reply.find("\r\n\r\n") == std::string::npos) {
    // Read byte by byte, so that tunnelled data right behind the empty line is left for the
    // caller.
    const std::string byte = Receive(1);
    if (byte.empty()) break;
    reply += byte;
  }
  return reply;
}

std::string Socks5Reply(uint8_t rep, uint16_t port) {
  std::string reply(ProxyClient::kSocks5Selection);
  // For code 0 and port 8080 the whole is 05 00, then 05 00 00 01 7F 00 00 01 1F 90.
  reply += std::string("\x05", 1) + static_cast<char>(rep) + std::string("\x00\x01", 2) + kLoopbackBytes +
           PortBytes(port);
  return reply;
}

std::string Pattern(size_t size, uint32_t seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes with any library;
  // the cast keeps the low 8 bits of each number.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

}  // namespace burrow::test
