// Plain HTTP: the first request line, rewritten to origin form for the destination.
#include <algorithm>
#include <vector>

#include "HandshakeFuzz.h"
#include "proxy/HttpRequest.h"
#include "proxy/Tunnel.h"

using namespace burrow::fuzz;
using burrow::proxy::ProxyDataForward;

namespace {

// A later request on the tunnel with the same line is rewritten the same, when it passes the
// tunnel's cheaper gates: a method of 3 to 7 characters, one blank, then "http://".
bool PassesTunnelGates(std::span<const uint8_t> input, size_t lineSize) {
  if (lineSize < ProxyDataForward::kMinRewrittenLine) return false;
  const auto head = input.first(std::min(input.size(), ProxyDataForward::kMethodScan));
  const auto blank = std::find(head.begin(), head.end(), uint8_t{' '});
  const size_t method = static_cast<size_t>(blank - head.begin());
  if (blank == head.end() || method < ProxyDataForward::kMinMethod) return false;
  const std::string_view tag = " http://";
  return input.size() >= method + tag.size() && std::equal(tag.begin(), tag.end(), input.begin() + method);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  CheckDetection(input);
  const Step step = CheckParser(ProxyMain::HandshakeHttp_OTHER, {ProxyMain::kFirstBufferSize, ProxyMain::kFirstBufferSize}, input);
  if (step.Result != Status::Done) {
    FUZZ_CHECK(step.Reply.empty());
    return 0;
  }
  FUZZ_CHECK(step.Used >= ProxyMain::kHttpMinMessage);
  FUZZ_CHECK(input[step.Used - 1] == '\n');
  FUZZ_CHECK(std::find(input.begin(), input.begin() + step.Used - 1, uint8_t{'\n'}) == input.begin() + step.Used - 1);
  FUZZ_CHECK(step.Reply.empty() && step.Dest);
  const auto& dest = *step.Dest;
  CheckDest(dest, ProxyMain::Protocol::Http_OTHER);
  CheckHttpHost(dest);
  FUZZ_CHECK(dest.Address.size() < step.Used);

  // The rewritten line is never longer than the original, ends with CR LF and is the shared
  // rewrite of the line.
  const auto& first = dest.FirstData;
  FUZZ_CHECK(first.size() < step.Used);
  FUZZ_CHECK(first.size() >= 2 && first[first.size() - 2] == '\r' && first.back() == '\n');
  FUZZ_CHECK(std::count(first.begin(), first.end(), uint8_t{'\n'}) == 1);
  FUZZ_CHECK(std::all_of(first.begin(), first.end(), [](uint8_t b) { return b < 0x80; }));
  size_t lineSize = step.Used - 1;
  if (input[lineSize - 1] == '\r') --lineSize;
  const auto rewritten = burrow::proxy::RewriteRequestLine(input.first(lineSize));
  FUZZ_CHECK(rewritten && std::equal(first.begin(), first.end(), rewritten->Line.begin(), rewritten->Line.end()));
  const auto hostAndPort = burrow::proxy::SplitHostPart(rewritten->HostPart);
  FUZZ_CHECK(hostAndPort && hostAndPort->Port == dest.PortNumber());
  FUZZ_CHECK(std::equal(dest.Address.begin(), dest.Address.end(), hostAndPort->Host.begin(), hostAndPort->Host.end()));

  if (PassesTunnelGates(input, lineSize)) {
    std::vector<uint8_t> chunk(input.begin(), input.end());
    const std::string host(dest.Address.begin(), dest.Address.end());
    const auto result = ProxyDataForward::ParseHttpRequest(chunk, host, dest.PortNumber());
    FUZZ_CHECK(!result.OtherDestination);
    FUZZ_CHECK(result.Count == first.size() + size - step.Used);
    FUZZ_CHECK(std::equal(first.begin(), first.end(), chunk.begin()));
    FUZZ_CHECK(std::equal(input.begin() + step.Used, input.end(), chunk.begin() + first.size()));
  }
  return 0;
}
