// HTTP CONNECT heads: the head ends at its first empty line and is consumed whole.
#include <algorithm>
#include <string_view>

#include "HandshakeFuzz.h"

using namespace burrow::fuzz;

namespace {
constexpr std::string_view kHeadEnd = "\r\n\r\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  CheckDetection(input);
  // Capacity and longest message are the same constant, so a head still unfinished when the buffer
  // is full must come back as Fail, never NeedMore.
  const Step step =
      CheckParser(ProxyMain::HandshakeHttp_CONNECTION, {ProxyMain::kConnectHeadBufferSize, ProxyMain::kConnectHeadBufferSize}, input);
  if (step.Result == Status::Done) {
    FUZZ_CHECK(step.Used >= ProxyMain::kHttpMinMessage);
    const auto head = input.first(step.Used);
    const auto end = std::search(head.begin(), head.end(), kHeadEnd.begin(), kHeadEnd.end());
    // The search returns the first empty line, so this also rules out an earlier one; with none at
    // all it returns head.end(), which fails too.
    FUZZ_CHECK(end == head.end() - static_cast<ptrdiff_t>(kHeadEnd.size()));
    FUZZ_CHECK(step.Reply.empty() && step.Dest);
    CheckDest(*step.Dest, ProxyMain::Protocol::Http_CONNECTION);
    CheckHttpHost(*step.Dest);
    FUZZ_CHECK(step.Dest->Address.size() < step.Used);
    // The head never reaches the destination.
    FUZZ_CHECK(step.Dest->FirstData.empty());
    // The host is text of the request line.
    const std::string_view line(reinterpret_cast<const char*>(head.data()), head.size());
    const std::string_view host(reinterpret_cast<const char*>(step.Dest->Address.data()), step.Dest->Address.size());
    // The host must be ASCII even when the head is not, so only a pure ASCII head is sure to hold
    // it byte for byte.
    if (std::all_of(head.begin(), head.end(), [](uint8_t b) { return b < 0x80; })) {
      FUZZ_CHECK(line.substr(0, line.find("\r\n")).find(host) != std::string_view::npos);
    }
  } else {
    // CheckParser already asks this of NeedMore; here it binds Fail as well.
    FUZZ_CHECK(step.Reply.empty());
  }
  return 0;
}
