#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "proxy/Handshakes.h"
#include "proxy/ServiceInfo.h"

namespace burrow::proxy {

// The proxy server: the listener, the client handshakes and connection set-up.
class ProxyMain {
 public:
  ProxyMain() = delete;

  // ---- The server (Listener.cpp) -----------------------------------------------------------

  // The local port to listen on; start-up writes it before TryStart.
  static inline uint16_t Port = 0;

  // The server is not running: true at the start, after Stop and after the accept loop failed.
  static bool IsStop() { return isStop_.load(); }
  static int64_t RequestCount() { return requestCount_.load(); }
  static int64_t ForwardCount() { return forwardCount_.load(); }

  // Listens on 127.0.0.1 (or 0.0.0.0 when `loopbackOnly` is false) at Port and arms the first
  // accept. False, with nothing written, while running or when Port is 0; false after writing
  // "启动 SOCKET侦听操作失败，提示如下：" and the system's message in colour 6 when the listener
  // cannot be made. Main thread only, as Stop.
  static bool TryStart(bool loopbackOnly);
  // Closes the listener; set-ups under way and running tunnels go on. Nothing when stopped.
  static void Stop();
  static ServiceInfo GetServiceInfo();

  // Sets up one accepted client: the handshake, then a session, a channel and its forward, the
  // reply, the first data, and the tunnel. Never throws; the socket is closed or belongs to the
  // tunnel when it returns.
  static asio::awaitable<void> ParseNewConnect(asio::ip::tcp::socket client);

  // A pause after a failed accept before the next, so that an error that persists does not repeat
  // at once, without end. Running out of descriptors does not pause while the spare descriptor
  // is there: the waiting clients are accepted on it and closed at once, and the cause is logged
  // once, until an accept succeeds again.
  static constexpr std::chrono::milliseconds kAcceptErrorPause{100};
  // The most waiting clients closed in one go when no descriptor is left, so that a flood does
  // not keep the listener's strand (and Stop) waiting.
  static constexpr int kRefusedAtOnceMax = 64;
  static constexpr int kErrorColor = 6;
  static constexpr int kStoppedColor = 14;

  // Test seam: runs between listen and the first accept, so that a client can be waiting.
  static void SetBeforeFirstAcceptForTests(std::function<void()> hook);

  // ---- Handshakes (HandshakeDriver.cpp) ----------------------------------------------------

  // The parsers, their bounds and the set-up replies are pure functions in proxy/Handshakes.h,
  // without Asio; these are their names here.
  using Protocol = proxy::Protocol;
  using AddressKind = proxy::AddressKind;
  using ProxyDest = proxy::ProxyDest;
  using HandshakeStep = proxy::HandshakeStep;
  using SetupOutcome = proxy::SetupOutcome;

  // Reads the client's first messages, reassembled across segments, detects the protocol and
  // runs its handshake. It sends only the SOCKS5 method selection and the refusals of commands
  // other than CONNECT: the reply to a CONNECT waits for set-up (SetupReply). No time-out. The
  // socket stays open whatever the result; set-up closes it or hands it to the tunnel.
  static asio::awaitable<std::optional<ProxyDest>> Handshake(asio::ip::tcp::socket& client);

  static constexpr size_t kFirstBufferSize = proxy::kFirstBufferSize;
  static constexpr size_t kSocks5RequestBufferSize = proxy::kSocks5RequestBufferSize;
  static constexpr size_t kConnectHeadBufferSize = proxy::kConnectHeadBufferSize;
  static constexpr size_t kHttpHeadLimit = proxy::kHttpHeadLimit;
  static constexpr size_t kSocks5MinRequest = proxy::kSocks5MinRequest;
  static constexpr size_t kHttpMinMessage = proxy::kHttpMinMessage;
  static constexpr std::string_view kHttpUriTooLong = proxy::kHttpUriTooLong;
  static constexpr std::string_view kHttpHeadTooLarge = proxy::kHttpHeadTooLarge;
  static constexpr std::string_view kHttpBadFraming = proxy::kHttpBadFraming;
  static constexpr std::string_view kHttpConnectOk = proxy::kHttpConnectOk;
  static constexpr std::string_view kHttpConnectBadRequest = proxy::kHttpConnectBadRequest;

  using Received = std::span<const uint8_t>;
  static std::optional<Protocol> DetectProtocol(Received in) { return proxy::DetectProtocol(in); }
  static HandshakeStep HandshakeSocks5Greeting(Received in) { return proxy::HandshakeSocks5Greeting(in); }
  static HandshakeStep HandshakeSocks5Request(Received in) { return proxy::HandshakeSocks5Request(in); }
  static HandshakeStep HandshakeSocks4(Received in) { return proxy::HandshakeSocks4(in); }
  static HandshakeStep HandshakeHttp_CONNECTION(Received in) { return proxy::HandshakeHttp_CONNECTION(in); }
  static HandshakeStep HandshakeHttp_OTHER(Received in) { return proxy::HandshakeHttp_OTHER(in); }
  static std::vector<uint8_t> SetupReply(const ProxyDest& dest, SetupOutcome outcome) {
    return proxy::SetupReply(dest, outcome);
  }
  static std::optional<std::string> GetArrayIPv4(Received bytes, size_t offset) { return proxy::GetArrayIPv4(bytes, offset); }
  static std::optional<std::string> GetArrayIPv6(Received bytes, size_t offset) { return proxy::GetArrayIPv6(bytes, offset); }

 private:
  // One accept loop: its listener, and what its completions keep between them (Listener.cpp).
  struct AcceptLoop;
  using Listener = std::shared_ptr<AcceptLoop>;
  static void ArmAccept(const Listener& listener);
  // False once arming failed and the accept loop has ended.
  static bool ArmNextAccept(const Listener& listener);
  static void ListnerCallback(const Listener& listener, std::error_code error, asio::ip::tcp::socket client);

  static inline std::atomic<bool> isStop_{true};
  static inline std::atomic<int64_t> requestCount_{0};
  static inline std::atomic<int64_t> forwardCount_{0};
  static inline Listener listener_;  // main thread only
};

}  // namespace burrow::proxy
