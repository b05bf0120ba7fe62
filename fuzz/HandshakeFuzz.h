#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "proxy/ProxyMain.h"

// Properties every handshake parser has, whatever its protocol. A parser is a pure function of
// the bytes received so far; the driver (ProxyMain::Handshake) receives into a buffer of a fixed
// capacity, and after each receive DecideHandshake parses everything it holds and tells it to
// receive more or to stop at the answer.
namespace burrow::fuzz {

using proxy::ProxyMain;
using Step = ProxyMain::HandshakeStep;
using Status = Step::Status;
using Parser = proxy::HandshakeParser;

struct ParserBounds {
  size_t capacity;    // the driver's buffer for this message
  size_t maxMessage;  // the longest message the parser may report done
};

// The driver's decisions over bytes that arrive in pieces ending at `ends` (ascending, the last
// one the input's size): each receive takes what has arrived, at most the room it is given; the
// end of the stream fails.
inline Step Drive(Parser parse, size_t capacity, std::span<const uint8_t> input, const std::vector<size_t>& ends) {
  size_t held = 0;
  size_t piece = 0;
  for (;;) {
    proxy::HandshakeMove move = proxy::DecideHandshake(parse, input.first(held), capacity);
    if (move.Receive == 0) return std::move(move.Step);
    while (piece < ends.size() && ends[piece] <= held) ++piece;
    if (piece == ends.size()) return Step::Fail();  // the client has sent all it will
    held = std::min(ends[piece], held + move.Receive);
  }
}

// Ends of pieces derived from the input: a handful of random split points, the bytes around the
// message's end and the buffer's bound, and always the input's end.
inline std::vector<size_t> PieceEnds(std::span<const uint8_t> input, const Step& whole, size_t capacity) {
  InputRandom random(input);
  const size_t n = input.size();
  std::vector<size_t> ends;
  const size_t count = random.Upto(12);
  for (size_t i = 0; i < count; ++i) ends.push_back(random.Upto(n));
  // Bias some pieces towards single bytes at the front, where most decisions fall.
  for (size_t i = 1; i <= std::min<size_t>(n, random.Upto(6)); ++i) ends.push_back(i);
  if (whole.Result == Status::Done) {
    ends.push_back(whole.Used - 1);
    ends.push_back(whole.Used);
  }
  if (capacity > 0 && capacity - 1 <= n) ends.push_back(capacity - 1);
  ends.push_back(n);
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  if (!ends.empty() && ends.front() == 0) ends.erase(ends.begin());
  return ends;
}

// Checks one parser on one input and returns its answer for the whole input.
inline Step CheckParser(Parser parse, ParserBounds bounds, std::span<const uint8_t> input) {
  const Step whole = parse(input);
  switch (whole.Result) {
    case Status::NeedMore:
      FUZZ_CHECK(whole.Used == 0 && whole.Reply.empty() && !whole.Dest);
      break;
    case Status::Fail:
      FUZZ_CHECK(whole.Used == 0 && !whole.Dest);
      break;
    case Status::Done:
      // The bytes used never exceed what was given, nor the message's bound.
      FUZZ_CHECK(whole.Used > 0);
      FUZZ_CHECK(whole.Used <= input.size());
      FUZZ_CHECK(whole.Used <= bounds.maxMessage);
      // The message alone parses the same, and it is not done one byte earlier: later bytes are
      // never its own.
      FUZZ_CHECK(parse(input.first(whole.Used)) == whole);
      FUZZ_CHECK(parse(input.first(whole.Used - 1)) == Step::NeedMore());
      break;
  }

  // The parser never looks past its buffer, and a full buffer is always decided.
  if (input.size() >= bounds.capacity) {
    const Step bounded = parse(input.first(bounds.capacity));
    FUZZ_CHECK(bounded.Result != Status::NeedMore);
    FUZZ_CHECK(bounded == whole);
  }

  // Fed in pieces, the message parses exactly as when it arrives in one piece. Every prefix is
  // either "need more" or already the final answer.
  const std::vector<size_t> ends = PieceEnds(input, whole, bounds.capacity);
  const Step inOnePiece = Drive(parse, bounds.capacity, input, {input.size()});
  FUZZ_CHECK(Drive(parse, bounds.capacity, input, ends) == inOnePiece);
  if (whole.Result != Status::NeedMore && input.size() <= bounds.capacity) FUZZ_CHECK(inOnePiece == whole);
  bool decided = false;
  for (const size_t end : ends) {
    const Step step = parse(input.first(end));
    if (decided) FUZZ_CHECK(step.Result != Status::NeedMore);
    if (step.Result == Status::NeedMore) continue;
    decided = true;
    FUZZ_CHECK(step == parse(input.first(std::min(input.size(), bounds.capacity))));
  }
  return whole;
}

// Detection by the first bytes: once it names a protocol, more bytes never change it, and eight
// bytes always suffice.
inline void CheckDetection(std::span<const uint8_t> input) {
  const auto whole = ProxyMain::DetectProtocol(input);
  if (input.size() >= 8) FUZZ_CHECK(whole.has_value());
  if (input.empty()) FUZZ_CHECK(!whole.has_value());
  for (size_t n = 1; n <= std::min<size_t>(input.size(), 9); ++n) {
    const auto early = ProxyMain::DetectProtocol(input.first(n));
    if (early) FUZZ_CHECK(early == whole);
  }
}

// What every destination holds: an address that fits its type, and the parser's own protocol.
inline void CheckDest(const ProxyMain::ProxyDest& dest, ProxyMain::Protocol protocol) {
  FUZZ_CHECK(dest.ProxyType == protocol);
  switch (dest.AddressType) {
    case ProxyMain::AddressKind::IPv4: FUZZ_CHECK(dest.Address.size() == 4); break;
    case ProxyMain::AddressKind::IPv6: FUZZ_CHECK(dest.Address.size() == 16); break;
    case ProxyMain::AddressKind::Host:
      // SOCKS5 names carry a length byte; HTTP names are bounded by their message alone.
      if (protocol == ProxyMain::Protocol::Socks5) FUZZ_CHECK(dest.Address.size() <= 255);
      break;
    default: FUZZ_CHECK(!"address type");
  }
}

// Host text from an HTTP message is decoded ASCII with its brackets removed.
inline void CheckHttpHost(const ProxyMain::ProxyDest& dest) {
  FUZZ_CHECK(dest.AddressType == ProxyMain::AddressKind::Host);
  for (const uint8_t b : dest.Address) FUZZ_CHECK(b < 0x80);
  if (!dest.Address.empty()) FUZZ_CHECK(dest.Address.front() != '[' && dest.Address.back() != ']');
}

}  // namespace burrow::fuzz
