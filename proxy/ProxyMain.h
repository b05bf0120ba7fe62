#pragma once

#include <array>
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

#include "proxy/HttpFraming.h"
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

  // ---- The destination of one client -------------------------------------------------------

  // The protocol a client speaks, as detected from its first bytes.
  enum class Protocol : uint8_t { Socks4 = 1, Socks5 = 2, Http_CONNECTION = 3, Http_OTHER = 4 };

  // The SOCKS version 5 address-type codes, used for every protocol.
  enum class AddressKind : uint8_t { IPv4 = 1, Host = 3, IPv6 = 4 };

  // Where a client wants to go. A handshake that fails gives no ProxyDest at all.
  struct ProxyDest {
    std::array<uint8_t, 2> Port{};  // network order
    // 4 bytes (IPv4), 16 bytes (IPv6), or the ASCII bytes of host text, possibly empty.
    std::vector<uint8_t> Address;
    // Written into the channel before the tunnel starts: for plain HTTP the rewritten first
    // request, then for every protocol the bytes the client sent after its handshake message.
    std::vector<uint8_t> FirstData;
    AddressKind AddressType{};
    Protocol ProxyType{};

    uint16_t PortNumber() const { return static_cast<uint16_t>(Port[0] << 8 | Port[1]); }
    bool operator==(const ProxyDest&) const = default;
  };

  // ---- Handshakes (Handshake.cpp) ----------------------------------------------------------

  // Reads the client's first messages, reassembled across segments, detects the protocol and
  // runs its handshake. It sends only the SOCKS5 method selection and the refusals of commands
  // other than CONNECT: the reply to a CONNECT waits for set-up (SetupReply). No time-out. The
  // socket stays open whatever the result; set-up closes it or hands it to the tunnel.
  static asio::awaitable<std::optional<ProxyDest>> Handshake(asio::ip::tcp::socket& client);

  // ---- Handshake parsing: pure functions over the bytes received so far --------------------
  // Socks4.cpp, Socks5.cpp, HttpHandshake.cpp, detection in Handshake.cpp.

  // The outcome of parsing one client message from the front of the bytes received so far.
  struct HandshakeStep {
    enum class Status : uint8_t { NeedMore, Fail, Done };
    Status Result = Status::NeedMore;
    size_t Used = 0;             // Done: the message's length; later bytes are not its own
    std::vector<uint8_t> Reply;  // to send now: the SOCKS5 method selection, or a refusal
    std::optional<ProxyDest> Dest;  // Done on the last message: the destination

    static HandshakeStep NeedMore() { return {}; }
    static HandshakeStep Fail(std::vector<uint8_t> reply = {}) {
      HandshakeStep step;
      step.Result = Status::Fail;
      step.Reply = std::move(reply);
      return step;
    }
    static HandshakeStep Done(size_t used, std::optional<ProxyDest> dest, std::vector<uint8_t> reply = {}) {
      HandshakeStep step;
      step.Result = Status::Done;
      step.Used = used;
      step.Reply = std::move(reply);
      step.Dest = std::move(dest);
      return step;
    }
    bool operator==(const HandshakeStep&) const = default;
  };

  // Bounds of the messages. A message that does not fit its buffer fails as a short one does.
  static constexpr size_t kFirstBufferSize = 1024;  // detection, SOCKS4, SOCKS5 greeting
  static constexpr size_t kSocks5RequestBufferSize = 260;  // so the longest name is 253 bytes
  static constexpr size_t kConnectHeadBufferSize = 8192;   // a CONNECT request with its header lines
  static constexpr size_t kHttpHeadLimit = HttpRequestFraming::kHeadLimit;  // a plain request's head
  static constexpr size_t kSocks5MinRequest = 10;
  static constexpr size_t kHttpMinMessage = 18;

  // The protocol named by the first bytes, or none while more bytes are needed to tell.
  static std::optional<Protocol> DetectProtocol(std::span<const uint8_t> received);

  // SOCKS version 5 (RFC 1928), no authentication: the greeting is answered 05 00 whatever it
  // offers; the request yields the destination, a command other than CONNECT its 07 refusal.
  static HandshakeStep HandshakeSocks5Greeting(std::span<const uint8_t> received);
  static HandshakeStep HandshakeSocks5Request(std::span<const uint8_t> received);

  // SOCKS version 4, CONNECT only, the request up to the NUL ending the user id; no SOCKS4a.
  static HandshakeStep HandshakeSocks4(std::span<const uint8_t> received);

  // HTTP CONNECT: the destination from the request line, once the head up to its empty line is
  // there. The head is consumed and never reaches the destination.
  static HandshakeStep HandshakeHttp_CONNECTION(std::span<const uint8_t> received);

  // A plain HTTP request with an absolute "http://" URL, once its head up to the empty line is
  // there: the destination comes from the request line, whose failures are decided as soon as it
  // has ended. The destination's FirstData is the line rewritten to origin form, then the rest of
  // the head unchanged. A request line or head that does not fit kHttpHeadLimit, or a head whose
  // body framing cannot be read, fails with its answer to the client.
  static HandshakeStep HandshakeHttp_OTHER(std::span<const uint8_t> received);

  static constexpr std::string_view kHttpUriTooLong =
      "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  static constexpr std::string_view kHttpHeadTooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  static constexpr std::string_view kHttpBadFraming =
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

  // ---- Replies once the forward's fate is known (SetupReply.cpp) ---------------------------

  // How set-up ended for a client whose handshake gave a destination.
  enum class SetupOutcome : uint8_t {
    Opened,     // the forward is open
    Refused,    // the SSH server refused the forward on a live session
    NotOpened,  // the forward failed on a broken session that is not tried again
    Failed,     // anything else: no session to lend, no channel, ...
  };

  static constexpr std::string_view kHttpConnectOk = "HTTP/1.1 200 OK\r\n\r\n";
  static constexpr std::string_view kHttpConnectBadRequest =
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";

  // The bytes to send the client for that outcome, possibly none; sent once, before the tunnel
  // starts or the client is closed. SOCKS5: REP 00 (with the requested address and port), 05
  // (refused) or 01. SOCKS4: 5A or 5B. CONNECT: 200, 400 when the forward was not opened,
  // nothing otherwise. Plain HTTP: nothing.
  static std::vector<uint8_t> SetupReply(const ProxyDest& dest, SetupOutcome outcome);

  // ---- Address formatting (AddressFormat.cpp) ----------------------------------------------

  // The 4 bytes from offset as dotted decimal, or none when fewer than 4 are there.
  static std::optional<std::string> GetArrayIPv4(std::span<const uint8_t> bytes, size_t offset);
  // The 16 bytes from offset as eight lower-case hexadecimal groups joined by ':', unshortened.
  static std::optional<std::string> GetArrayIPv6(std::span<const uint8_t> bytes, size_t offset);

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
