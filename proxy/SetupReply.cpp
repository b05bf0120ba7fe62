#include "proxy/Handshakes.h"
#include "proxy/SocksCodes.h"

namespace burrow::proxy {
namespace {

using namespace socks;

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::vector<uint8_t> SetupReply(const ProxyDest& dest, SetupOutcome outcome) {
  const bool opened = outcome == SetupOutcome::Opened;
  switch (dest.ProxyType) {
    case Protocol::Socks5: {
      // RFC 1928 §6: BND.ADDR and BND.PORT repeat the requested address and port.
      const uint8_t rep = opened ? kSocks5Succeeded
                          : outcome == SetupOutcome::Refused ? kSocks5ConnectionRefused
                                                             : kSocks5GeneralFailure;
      std::vector<uint8_t> reply{kSocks5Version, rep, 0x00, static_cast<uint8_t>(dest.AddressType)};
      if (dest.AddressType == AddressKind::Host) reply.push_back(static_cast<uint8_t>(dest.Address.size()));
      reply.insert(reply.end(), dest.Address.begin(), dest.Address.end());
      reply.insert(reply.end(), dest.Port.begin(), dest.Port.end());
      return reply;
    }
    case Protocol::Socks4: {
      std::vector<uint8_t> reply{kSocks4ReplyVersion, opened ? kSocks4Granted : kSocks4Rejected};
      reply.insert(reply.end(), dest.Port.begin(), dest.Port.end());
      reply.insert(reply.end(), dest.Address.begin(), dest.Address.end());
      return reply;
    }
    case Protocol::Http_CONNECTION:
      if (opened) return Bytes(kHttpConnectOk);
      if (outcome == SetupOutcome::Failed) return {};
      return Bytes(kHttpConnectBadRequest);
    case Protocol::Http_OTHER:
      break;
  }
  return {};
}

}  // namespace burrow::proxy
