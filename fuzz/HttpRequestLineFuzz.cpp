// Plain HTTP: the first request line, rewritten to origin form for the destination.
#include <algorithm>
#include <string>
#include <string_view>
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
  const Step step = CheckParser(ProxyMain::HandshakeHttp_OTHER, {ProxyMain::kHttpHeadLimit, ProxyMain::kHttpHeadLimit}, input);
  if (step.Result != Status::Done) {
    // Only a failure answers: a line or head too long, or a body that cannot be framed.
    const std::string_view reply(reinterpret_cast<const char*>(step.Reply.data()), step.Reply.size());
    FUZZ_CHECK(reply.empty() || (step.Result == Status::Fail && (reply == ProxyMain::kHttpUriTooLong ||
                                                                 reply == ProxyMain::kHttpHeadTooLarge ||
                                                                 reply == ProxyMain::kHttpBadFraming)));
    if (reply == ProxyMain::kHttpUriTooLong) {
      FUZZ_CHECK(std::find(input.begin(), input.begin() + ProxyMain::kHttpHeadLimit, uint8_t{'\n'}) ==
                 input.begin() + ProxyMain::kHttpHeadLimit);
    }
    return 0;
  }
  FUZZ_CHECK(step.Used >= ProxyMain::kHttpMinMessage);
  FUZZ_CHECK(input[step.Used - 1] == '\n');
  FUZZ_CHECK(step.Reply.empty() && step.Dest);
  const auto& dest = *step.Dest;
  CheckDest(dest, ProxyMain::Protocol::Http_OTHER);
  CheckHttpHost(dest);
  FUZZ_CHECK(dest.Address.size() < step.Used);

  // The first data is the shared rewrite of the request line, never longer than the original,
  // then the rest of the head as it came.
  const size_t lineEnd = static_cast<size_t>(std::find(input.begin(), input.end(), uint8_t{'\n'}) - input.begin()) + 1;
  size_t lineSize = lineEnd - 1;
  if (input[lineSize - 1] == '\r') --lineSize;
  const auto rewritten = burrow::proxy::RewriteRequestLine(input.first(lineSize));
  FUZZ_CHECK(rewritten);
  const std::string& line = rewritten->Line;
  const auto& first = dest.FirstData;
  FUZZ_CHECK(first.size() == line.size() + step.Used - lineEnd);
  FUZZ_CHECK(std::equal(line.begin(), line.end(), first.begin()));
  FUZZ_CHECK(std::equal(input.begin() + static_cast<ptrdiff_t>(lineEnd), input.begin() + static_cast<ptrdiff_t>(step.Used),
                        first.begin() + static_cast<ptrdiff_t>(line.size())));
  FUZZ_CHECK(std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  // The head ends at its first empty line.
  const std::string_view head(reinterpret_cast<const char*>(data), step.Used);
  FUZZ_CHECK(head.ends_with("\n\n") || head.ends_with("\n\r\n"));
  const size_t firstEmpty = std::min(head.find("\n\n", lineEnd - 1), head.find("\n\r\n", lineEnd - 1));
  FUZZ_CHECK(firstEmpty + (head[firstEmpty + 1] == '\r' ? 3 : 2) == step.Used);
  const auto hostAndPort = burrow::proxy::SplitHostPart(rewritten->HostPart);
  FUZZ_CHECK(hostAndPort && hostAndPort->Port == dest.PortNumber());
  FUZZ_CHECK(std::equal(dest.Address.begin(), dest.Address.end(), hostAndPort->Host.begin(), hostAndPort->Host.end()));

  if (PassesTunnelGates(input, lineSize) && lineEnd <= ProxyDataForward::kRequestLineScanLimit) {
    std::vector<uint8_t> chunk(input.begin(), input.end());
    const std::string host(dest.Address.begin(), dest.Address.end());
    const auto result = ProxyDataForward::ParseHttpRequest(chunk, host, dest.PortNumber());
    FUZZ_CHECK(!result.OtherDestination);
    FUZZ_CHECK(result.Count == line.size() + size - lineEnd);
    FUZZ_CHECK(std::equal(line.begin(), line.end(), chunk.begin()));
    FUZZ_CHECK(std::equal(input.begin() + static_cast<ptrdiff_t>(lineEnd), input.end(), chunk.begin() + static_cast<ptrdiff_t>(line.size())));
  }
  return 0;
}
