#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace burrow::test {

// A proxy client on a plain blocking socket, as simple as the tests need: every receive gives up
// after a long guard time, so that a hang fails the test instead of stopping it.
class ProxyClient {
 public:
  // Connects to 127.0.0.1:`port`; throws std::runtime_error when it cannot.
  explicit ProxyClient(uint16_t port);
  ~ProxyClient();
  ProxyClient(const ProxyClient&) = delete;
  ProxyClient& operator=(const ProxyClient&) = delete;

  int Fd() const { return fd_; }

  bool Send(std::string_view bytes);
  // Up to `size` bytes, fewer only when the stream ends (or the guard time passes).
  std::string Receive(size_t size);
  // Everything until the stream ends.
  std::string ReceiveAll();
  // Sends `bytes` from a thread of its own while it receives as many here: what an echo behind
  // the proxy sent back, with both directions busy at once.
  std::string Echo(std::string_view bytes);
  // True when the proxy side ended the stream (or reset it) with nothing more to read.
  bool Ended();
  void ShutdownSend();
  void Close();

  // SOCKS version 5 without authentication, CONNECT to 127.0.0.1:`port`: the method selection
  // and the 10-byte reply, or what came before the stream ended.
  std::string Socks5Connect(uint16_t port, std::string_view earlyData = {});
  // SOCKS version 4, CONNECT to 127.0.0.1:`port`: the 8-byte reply.
  std::string Socks4Connect(uint16_t port);
  // HTTP CONNECT to 127.0.0.1:`port`: the reply up to its empty line, or all that came.
  std::string HttpConnect(uint16_t port);

  static constexpr std::string_view kSocks5Selection{"\x05\x00", 2};

 private:
  int fd_ = -1;
};

// The greeting and the CONNECT request of a SOCKS5 client for 127.0.0.1:`port`.
std::string Socks5Request(uint16_t port);

// The reply a SOCKS5 CONNECT to 127.0.0.1:`port` gets with code `rep`, the method selection first.
std::string Socks5Reply(uint8_t rep, uint16_t port);

// `size` bytes that differ from one position to the next, the same for the same seed.
std::string Pattern(size_t size, uint32_t seed = 1);

}  // namespace burrow::test
