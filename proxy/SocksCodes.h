#pragma once

#include <cstdint>

// The wire values of SOCKS version 4 and of SOCKS version 5 (RFC 1928), shared by the
// handshakes and the replies set-up sends.
namespace burrow::proxy::socks {

constexpr uint8_t kSocks4Version = 0x04;
constexpr uint8_t kSocks4ReplyVersion = 0x00;
constexpr uint8_t kSocks4Connect = 0x01;
constexpr uint8_t kSocks4Granted = 0x5A;
constexpr uint8_t kSocks4Rejected = 0x5B;

constexpr uint8_t kSocks5Version = 0x05;
constexpr uint8_t kSocks5NoAuthentication = 0x00;
constexpr uint8_t kSocks5Connect = 0x01;
constexpr uint8_t kSocks5Succeeded = 0x00;
constexpr uint8_t kSocks5GeneralFailure = 0x01;
constexpr uint8_t kSocks5ConnectionRefused = 0x05;
constexpr uint8_t kSocks5CommandNotSupported = 0x07;

}  // namespace burrow::proxy::socks
