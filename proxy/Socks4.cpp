#include <algorithm>

#include "proxy/Handshakes.h"
#include "proxy/SocksCodes.h"

namespace burrow::proxy {
namespace {

using namespace socks;

constexpr size_t kUserIdAt = 8;  // VN CD DSTPORT(2) DSTIP(4), then USERID and its NUL

}  // namespace

HandshakeStep HandshakeSocks4(std::span<const uint8_t> in) {
  if (in.empty()) return HandshakeStep::NeedMore();
  if (in[0] != kSocks4Version) return HandshakeStep::Fail();
  const auto scanned = in.first(std::min(in.size(), kFirstBufferSize));
  const auto nul = scanned.size() > kUserIdAt
                       ? std::find(scanned.begin() + kUserIdAt, scanned.end(), uint8_t{0})
                       : scanned.end();
  if (nul == scanned.end()) {
    return in.size() >= kFirstBufferSize ? HandshakeStep::Fail() : HandshakeStep::NeedMore();
  }
  const size_t size = static_cast<size_t>(nul - scanned.begin()) + 1;

  if (in[1] != kSocks4Connect) {
    std::vector<uint8_t> refusal{kSocks4ReplyVersion, kSocks4Rejected};
    refusal.insert(refusal.end(), in.begin() + 2, in.begin() + kUserIdAt);  // DSTPORT, DSTIP
    return HandshakeStep::Fail(std::move(refusal));
  }
  ProxyDest dest;
  dest.Port = {in[2], in[3]};
  dest.Address.assign(in.begin() + 4, in.begin() + kUserIdAt);
  dest.AddressType = AddressKind::IPv4;
  dest.ProxyType = Protocol::Socks4;
  return HandshakeStep::Done(size, std::move(dest));
}

}  // namespace burrow::proxy
