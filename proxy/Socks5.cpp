#include "proxy/Handshakes.h"
#include "proxy/SocksCodes.h"

namespace burrow::proxy {
namespace {

using namespace socks;

using Step = HandshakeStep;

constexpr size_t kIPv4RequestSize = 10;
constexpr size_t kIPv6RequestSize = 22;
constexpr size_t kNameRequestOverhead = 7;  // VER CMD RSV ATYP LEN, then the port's 2 bytes


}  // namespace

Step HandshakeSocks5Greeting(std::span<const uint8_t> in) {
  // VER NMETHODS METHODS...
  if (in.empty()) return Step::NeedMore();
  if (in[0] != kSocks5Version) return Step::Fail();
  if (in.size() < 2) return Step::NeedMore();
  const size_t methods = in[1];
  if (methods == 0) return Step::Fail();
  const size_t size = 2 + methods;
  if (in.size() < size) return Step::NeedMore();
  // No authentication, whatever was offered.
  return Step::Done(size, std::nullopt, {kSocks5Version, kSocks5NoAuthentication});
}

Step HandshakeSocks5Request(std::span<const uint8_t> in) {
  // VER CMD RSV ATYP DST.ADDR DST.PORT
  if (in.empty()) return Step::NeedMore();
  if (in[0] != kSocks5Version) return Step::Fail();
  if (in.size() < 4) return Step::NeedMore();
  const auto atyp = static_cast<AddressKind>(in[3]);
  size_t addressAt = 4;
  size_t size = 0;
  switch (atyp) {
    case AddressKind::IPv4: size = kIPv4RequestSize; break;
    case AddressKind::IPv6: size = kIPv6RequestSize; break;
    case AddressKind::Host:
      if (in.size() < 5) return Step::NeedMore();
      size = kNameRequestOverhead + in[4];
      addressAt = 5;
      break;
    default: return Step::Fail();
  }
  // Checked on the whole message's length: a name of one or two bytes is too short, and one of
  // 254 or 255 bytes does not fit the request buffer.
  if (size < kSocks5MinRequest || size > kSocks5RequestBufferSize) return Step::Fail();
  if (in.size() < size) return Step::NeedMore();

  const auto request = in.first(size);
  if (request[1] != kSocks5Connect) {
    std::vector<uint8_t> refusal(request.begin(), request.end());
    refusal[1] = kSocks5CommandNotSupported;
    return Step::Fail(std::move(refusal));
  }
  ProxyDest dest;
  dest.Port = {request[size - 2], request[size - 1]};
  dest.Address.assign(request.begin() + addressAt, request.end() - 2);
  dest.AddressType = atyp;
  dest.ProxyType = Protocol::Socks5;
  return Step::Done(size, std::move(dest));
}

}  // namespace burrow::proxy
