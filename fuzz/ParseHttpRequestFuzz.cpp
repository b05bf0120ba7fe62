// Later requests on a plain-HTTP tunnel: the in-place rewrite of a chunk's first request line.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "platform/Text.h"
#include "proxy/AsciiText.h"
#include "proxy/HttpRequest.h"
#include "proxy/Tunnel.h"

using namespace burrow::fuzz;
namespace proxy = burrow::proxy;
using proxy::ProxyDataForward;

namespace {

constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;

void CheckChunk(std::span<const uint8_t> input, const std::string& host, uint16_t port) {
  // The chunk sits in a larger buffer, as in the pump: nothing past its end may be touched.
  std::vector<uint8_t> buffer(input.begin(), input.end());
  buffer.insert(buffer.end(), kGuard, kGuardByte);
  const std::span<uint8_t> chunk(buffer.data(), input.size());
  const auto result = ProxyDataForward::ParseHttpRequest(chunk, host, port);

  FUZZ_CHECK(std::all_of(buffer.end() - kGuard, buffer.end(), [](uint8_t b) { return b == kGuardByte; }));
  // A rewritten chunk is never longer than the original, nor its bytes past its count read.
  FUZZ_CHECK(result.Count <= input.size());
  const bool changed = !std::equal(input.begin(), input.end(), chunk.begin());
  if (result.OtherDestination || result.Count == input.size()) {
    // Left untouched: a request for another destination is never written anywhere.
    FUZZ_CHECK(!changed);
    FUZZ_CHECK(result.Count == input.size());
    return;
  }
  // Rewritten: the first line is the shared rewrite of the original one, the rest moved up.
  const auto lf = std::find(input.begin(), input.end(), uint8_t{'\n'});
  FUZZ_CHECK(lf != input.end() && static_cast<size_t>(lf - input.begin()) < ProxyDataForward::kRequestLineScanLimit);
  const size_t restAt = static_cast<size_t>(lf - input.begin()) + 1;
  size_t lineSize = restAt - 1;
  if (lineSize > 0 && input[lineSize - 1] == '\r') --lineSize;
  FUZZ_CHECK(lineSize >= ProxyDataForward::kMinRewrittenLine);
  const auto rewritten = proxy::RewriteRequestLine(input.first(lineSize));
  FUZZ_CHECK(rewritten);
  const std::string& line = rewritten->Line;
  FUZZ_CHECK(result.Count == line.size() + input.size() - restAt);
  FUZZ_CHECK(std::equal(line.begin(), line.end(), chunk.begin()));
  FUZZ_CHECK(std::equal(input.begin() + static_cast<ptrdiff_t>(restAt), input.end(), chunk.begin() + line.size()));
  // Only requests for the tunnel's own destination are rewritten.
  const auto dest = proxy::SplitHostPart(rewritten->HostPart);
  FUZZ_CHECK(dest && dest->Port == port && burrow::platform::EqualsIgnoringAsciiCase(dest->Host, host));
  // The rewritten chunk is in origin form: a second pass leaves it as it is.
  std::vector<uint8_t> again(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(result.Count));
  const auto second = ProxyDataForward::ParseHttpRequest(again, host, port);
  FUZZ_CHECK(second.Count == result.Count && !second.OtherDestination);
  FUZZ_CHECK(std::equal(again.begin(), again.end(), chunk.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  // A fixed destination, and the destination the chunk's own line names (so that the rewrite
  // itself is reached), in another letter case.
  CheckChunk(input, "example.com", 80);
  const auto lf = std::find(input.begin(), input.end(), uint8_t{'\n'});
  if (lf != input.end()) {
    size_t lineSize = static_cast<size_t>(lf - input.begin());
    if (lineSize > 0 && input[lineSize - 1] == '\r') --lineSize;
    if (const auto rewritten = proxy::RewriteRequestLine(input.first(lineSize))) {
      if (const auto dest = proxy::SplitHostPart(rewritten->HostPart)) {
        std::string host = dest->Host;
        for (char& c : host) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        CheckChunk(input, host, dest->Port);
      }
    }
  }
  return 0;
}
