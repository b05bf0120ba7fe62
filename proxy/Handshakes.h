#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/HttpFraming.h"

// The client handshakes as pure functions over the bytes received so far, and the one decision
// that drives them, so that the socket's driver and the fuzzers run the very same loop.
namespace burrow::proxy {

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

using HandshakeParser = HandshakeStep (*)(std::span<const uint8_t>);

// Bounds of the messages. A message that does not fit its buffer fails as a short one does.
inline constexpr size_t kFirstBufferSize = 1024;  // detection, SOCKS4, SOCKS5 greeting
inline constexpr size_t kSocks5RequestBufferSize = 260;  // so the longest name is 253 bytes
inline constexpr size_t kConnectHeadBufferSize = 8192;   // a CONNECT request with its header lines
inline constexpr size_t kHttpHeadLimit = HttpRequestFraming::kHeadLimit;  // a plain request's head
inline constexpr size_t kSocks5MinRequest = 10;
inline constexpr size_t kHttpMinMessage = 18;

// What a driver does next with the bytes it holds of one message, in a buffer of `capacity`.
struct HandshakeMove {
  // Above 0: receive at most this many bytes more, then decide again; the end of the stream
  // fails. Otherwise Step is the answer: send its Reply, then on Done consume its Used bytes.
  size_t Receive = 0;
  HandshakeStep Step;
};

// A message still short when its buffer is full fails, with nothing to send.
HandshakeMove DecideHandshake(HandshakeParser parse, std::span<const uint8_t> held, size_t capacity);

// The protocol named by the first bytes, or none while more bytes are needed to tell.
std::optional<Protocol> DetectProtocol(std::span<const uint8_t> received);

// SOCKS version 5 (RFC 1928), no authentication: the greeting is answered 05 00 whatever it
// offers; the request yields the destination, a command other than CONNECT its 07 refusal.
HandshakeStep HandshakeSocks5Greeting(std::span<const uint8_t> received);
HandshakeStep HandshakeSocks5Request(std::span<const uint8_t> received);

// SOCKS version 4, CONNECT only, the request up to the NUL ending the user id; no SOCKS4a.
HandshakeStep HandshakeSocks4(std::span<const uint8_t> received);

// HTTP CONNECT: the destination from the request line, once the head up to its empty line is
// there. The head is consumed and never reaches the destination.
HandshakeStep HandshakeHttp_CONNECTION(std::span<const uint8_t> received);

// A plain HTTP request with an absolute "http://" URL, once its head up to the empty line is
// there: the destination comes from the request line, whose failures are decided as soon as it
// has ended. The destination's FirstData is the line rewritten to origin form, then the rest of
// the head unchanged. A request line or head that does not fit kHttpHeadLimit, or a head whose
// body framing cannot be read, fails with its answer to the client.
HandshakeStep HandshakeHttp_OTHER(std::span<const uint8_t> received);

inline constexpr std::string_view kHttpUriTooLong =
    "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kHttpHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kHttpBadFraming =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// ---- Replies once the forward's fate is known (SetupReply.cpp) ---------------------------

// How set-up ended for a client whose handshake gave a destination.
enum class SetupOutcome : uint8_t {
  Opened,     // the forward is open
  Refused,    // the SSH server refused the forward on a live session
  NotOpened,  // the forward failed on a broken session that is not tried again
  Failed,     // anything else: no session to lend, no channel, ...
};

inline constexpr std::string_view kHttpConnectOk = "HTTP/1.1 200 OK\r\n\r\n";
inline constexpr std::string_view kHttpConnectBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";

// The bytes to send the client for that outcome, possibly none; sent once, before the tunnel
// starts or the client is closed. SOCKS5: REP 00 (with the requested address and port), 05
// (refused) or 01. SOCKS4: 5A or 5B. CONNECT: 200, 400 when the forward was not opened,
// nothing otherwise. Plain HTTP: nothing.
std::vector<uint8_t> SetupReply(const ProxyDest& dest, SetupOutcome outcome);

// ---- Address formatting (AddressFormat.cpp) ----------------------------------------------

// The 4 bytes from offset as dotted decimal, or none when fewer than 4 are there.
std::optional<std::string> GetArrayIPv4(std::span<const uint8_t> bytes, size_t offset);
// The 16 bytes from offset as eight lower-case hexadecimal groups joined by ':', unshortened.
std::optional<std::string> GetArrayIPv6(std::span<const uint8_t> bytes, size_t offset);

}  // namespace burrow::proxy
