#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <span>
#include <string_view>
#include <vector>

#include "proxy/ProxyMain.h"
#include "proxy/Tunnel.h"

namespace burrow::proxy {

using Bytes = std::vector<uint8_t>;
using Step = ProxyMain::HandshakeStep;
using Parser = HandshakeParser;

inline Bytes B(std::string_view text) { return {text.begin(), text.end()}; }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Parentheses choose the count-and-value constructor; braces would be taken as a list of elements.
inline Bytes Repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }

// Printable ASCII as it is, everything else as \xNN.
inline void PrintBytes(std::span<const uint8_t> bytes, std::ostream* os) {
  *os << '"';
  for (const uint8_t b : bytes) {
    // Quote and backslash are escaped too, so text and escapes cannot be confused: a backslash
    // prints as \x5C.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      *os << static_cast<char>(b);
    } else {
      // Backslash, x, two hex digits and the closing NUL make five bytes.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      *os << hex;
    }
  }
  *os << '"';
}

inline std::string Show(std::span<const uint8_t> bytes) {
  std::ostringstream os;
  PrintBytes(bytes, &os);
  return os.str();
}

inline void PrintTo(ProxyMain::Protocol protocol, std::ostream* os) {
  // A value outside the four cases falls through to the number below.
  switch (protocol) {
    case ProxyMain::Protocol::Socks4: *os << "Socks4"; return;
    case ProxyMain::Protocol::Socks5: *os << "Socks5"; return;
    case ProxyMain::Protocol::Http_CONNECTION: *os << "Http_CONNECTION"; return;
    case ProxyMain::Protocol::Http_OTHER: *os << "Http_OTHER"; return;
  }
  *os << "Protocol(" << static_cast<int>(protocol) << ")";
}

inline void PrintTo(const ProxyMain::ProxyDest& dest, std::ostream* os) {
  *os << "{";
  PrintTo(dest.ProxyType, os);
  *os << " type " << static_cast<int>(dest.AddressType) << " address ";
  PrintBytes(dest.Address, os);
  *os << " port " << dest.PortNumber() << " first data ";
  PrintBytes(dest.FirstData, os);
  *os << "}";
}

inline void PrintTo(const Step& step, std::ostream* os) {
  switch (step.Result) {
    case Step::Status::NeedMore: *os << "NeedMore"; break;
    case Step::Status::Fail: *os << "Fail"; break;
    case Step::Status::Done: *os << "Done(" << step.Used << ")"; break;
  }
  if (!step.Reply.empty()) {
    *os << " reply ";
    PrintBytes(step.Reply, os);
  }
  if (step.Dest) {
    *os << " ";
    PrintTo(*step.Dest, os);
  }
}

inline void PrintTo(const ProxyDataForward::HttpChunk& chunk, std::ostream* os) {
  *os << "{count " << chunk.Count << (chunk.OtherDestination ? ", other destination}" : "}");
}

inline ProxyMain::ProxyDest Dest(ProxyMain::Protocol protocol, ProxyMain::AddressKind type, Bytes address,
                                 uint16_t port, Bytes firstData = {}) {
  ProxyMain::ProxyDest dest;
  // High byte first: 443 is 0x01BB and is stored as {0x01, 0xBB}.
  dest.Port = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  dest.Address = std::move(address);
  dest.FirstData = std::move(firstData);
  dest.AddressType = type;
  dest.ProxyType = protocol;
  return dest;
}

// A complete, valid message fed in every framing: split at every offset (the first piece alone
// needs more), whole, and followed in the same bytes by what the client may send next, which the
// message must leave unconsumed.
inline void ExpectMessageInEveryFraming(Parser parse, const Bytes& message, const Step& expected,
                                        std::initializer_list<Bytes> followers) {
  // A fatal failure here leaves only this helper; the calling test goes on with its next case.
  ASSERT_EQ(expected.Used, message.size());
  const std::span<const uint8_t> whole(message);
  // Split 0 is included, so empty input must ask for more; a 3-byte message is tried with 0, 1 and
  // 2 bytes.
  for (size_t split = 0; split < message.size(); ++split) {
    EXPECT_EQ(parse(whole.first(split)), Step::NeedMore()) << "split at " << split;
  }
  EXPECT_EQ(parse(whole), expected) << "whole";
  for (const auto& next : followers) {
    EXPECT_EQ(parse(Cat({message, next})), expected) << "followed by " << Show(next);
  }
}

}  // namespace burrow::proxy
