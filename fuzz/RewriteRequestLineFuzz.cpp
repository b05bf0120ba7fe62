// The shared request-line rewrite, the host part's split and the port rule, on any line.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "proxy/AsciiText.h"
#include "proxy/HttpRequest.h"

using namespace burrow::fuzz;
namespace proxy = burrow::proxy;

namespace {

void CheckHostPart(std::string_view hostPart) {
  FUZZ_CHECK(proxy::ParsePort(hostPart) == PortByRule(proxy::TrimAsciiWhiteSpace(hostPart)));
  const auto split = proxy::SplitHostPart(hostPart);
  if (!split) {
    // Only a port that breaks the rule makes the split fail.
    const size_t colon = hostPart.rfind(':');
    FUZZ_CHECK(colon != std::string_view::npos && !hostPart.ends_with(']'));
    FUZZ_CHECK(!PortByRule(proxy::TrimAsciiWhiteSpace(hostPart.substr(colon + 1))));
    return;
  }
  FUZZ_CHECK(split->Host.size() <= hostPart.size());
  FUZZ_CHECK(hostPart.find(split->Host) != std::string_view::npos);
  if (!split->Host.empty()) FUZZ_CHECK(split->Host.front() != '[' && split->Host.back() != ']');
  if (hostPart.find(':') == std::string_view::npos) FUZZ_CHECK(split->Port == 80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> line(data, size);
  const std::string text(line.begin(), line.end());
  CheckHostPart(text);

  const auto rewritten = proxy::RewriteRequestLine(line);
  if (!rewritten) return 0;
  const std::string& out = rewritten->Line;
  // Never longer than the line it replaces, even without that line's end: "http://" and a host
  // part of at least four characters go, CR LF comes.
  FUZZ_CHECK(out.size() + 9 <= size);
  FUZZ_CHECK(out.ends_with("\r\n"));
  FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  FUZZ_CHECK(rewritten->HostPart.size() >= 4 && rewritten->HostPart.find('/') == std::string::npos);
  // Method, path, version: the path begins with its slash and the method is the line's first word.
  const size_t blank = out.find(' ');
  FUZZ_CHECK(blank != std::string::npos && out[blank + 1] == '/');
  const std::string decoded = proxy::DecodeAscii(line);
  const std::string_view trimmed = proxy::TrimAsciiWhiteSpace(decoded);
  FUZZ_CHECK(trimmed.substr(0, blank) == std::string_view(out).substr(0, blank) && trimmed[blank] == ' ');
  FUZZ_CHECK(decoded.find("http://" + rewritten->HostPart + "/") != std::string::npos);
  CheckHostPart(rewritten->HostPart);
  // The rewrite of an origin-form line gives up: it has no "http://" any more.
  const std::string_view again(out.data(), out.size() - 2);
  if (again.find("http://") == std::string_view::npos) FUZZ_CHECK(!proxy::RewriteRequestLine(proxy::AsBytes(again)));
  return 0;
}
