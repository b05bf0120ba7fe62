#include "proxy/Handshakes.h"

#include <algorithm>

#include "proxy/SocksCodes.h"

namespace burrow::proxy {
namespace {

constexpr std::string_view kConnectPrefix = "CONNECT ";  // case-sensitive

}  // namespace

HandshakeMove DecideHandshake(HandshakeParser parse, std::span<const uint8_t> held, size_t capacity) {
  HandshakeStep step = parse(held);
  if (step.Result != HandshakeStep::Status::NeedMore) return {0, std::move(step)};
  if (held.size() >= capacity) return {0, HandshakeStep::Fail()};
  return {capacity - held.size(), std::move(step)};
}

std::optional<Protocol> DetectProtocol(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  if (in[0] == socks::kSocks4Version) return Protocol::Socks4;
  if (in[0] == socks::kSocks5Version) return Protocol::Socks5;
  const size_t n = std::min(in.size(), kConnectPrefix.size());
  if (!std::equal(in.begin(), in.begin() + static_cast<ptrdiff_t>(n), kConnectPrefix.begin())) {
    return Protocol::Http_OTHER;
  }
  if (n < kConnectPrefix.size()) return std::nullopt;
  return Protocol::Http_CONNECTION;
}

}  // namespace burrow::proxy
