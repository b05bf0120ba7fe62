#include "proxy/HttpRequest.h"

#include <algorithm>
#include <cstring>

#include "platform/Text.h"
#include "proxy/AsciiText.h"
#include "proxy/Tunnel.h"

namespace burrow::proxy {
namespace {

constexpr std::string_view kHttpScheme = "http://";
constexpr size_t kMinHostPart = 4;
constexpr uint16_t kDefaultHttpPort = 80;

uint64_t ReadLittleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

std::optional<RequestLineParts> SplitRequestLine(std::string_view text) {
  text = TrimAsciiWhiteSpace(text);
  // Split at every blank, keeping empty parts: three parts need two blanks.
  const size_t firstBlank = text.find(' ');
  const size_t lastBlank = text.rfind(' ');
  if (firstBlank == std::string_view::npos || firstBlank == lastBlank) return std::nullopt;
  return RequestLineParts{text.substr(0, firstBlank),
                          TrimAsciiWhiteSpace(text.substr(firstBlank + 1, lastBlank - firstBlank - 1)),
                          text.substr(lastBlank + 1)};
}

std::optional<RewrittenRequestLine> RewriteRequestLine(std::span<const uint8_t> line) {
  const std::string decoded = DecodeAscii(line);
  const std::optional<RequestLineParts> parts = SplitRequestLine(decoded);
  if (!parts) return std::nullopt;
  const std::string_view method = parts->Method;
  const std::string_view version = parts->Version;
  const std::string_view url = parts->Target;

  if (!url.starts_with(kHttpScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kHttpScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash < kMinHostPart) return std::nullopt;
  const std::string_view path = rest.substr(slash);

  RewrittenRequestLine result;
  result.HostPart = rest.substr(0, slash);
  result.Line.reserve(method.size() + path.size() + version.size() + 4);
  result.Line.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  return result;
}

std::optional<HostAndPort> SplitHostPart(std::string_view hostPart) {
  HostAndPort result{{}, kDefaultHttpPort};
  std::string_view host;
  const size_t colon = hostPart.rfind(':');
  // A bracketed IPv6 address without a port ends with its bracket.
  if (colon == std::string_view::npos || hostPart.ends_with(']')) {
    host = TrimAsciiWhiteSpace(hostPart);
  } else {
    host = TrimAsciiWhiteSpace(hostPart.substr(0, colon));
    const auto port = ParsePort(hostPart.substr(colon + 1));
    if (!port) return std::nullopt;
    result.Port = *port;
  }
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  result.Host = host;
  return result;
}

std::optional<uint16_t> ParsePort(std::string_view text) { return platform::ReadPort(TrimAsciiWhiteSpace(text)); }

const uint64_t ProxyDataForward::HttpTag = ProxyDataForward::GetAsciiStringAsLong(" http://");

ProxyDataForward::HttpChunk ProxyDataForward::ParseHttpRequest(std::span<uint8_t> chunk,
                                                               std::string_view host, uint16_t port) {
  const HttpChunk unchanged{chunk.size(), false};
  // Cheap gates first: this runs on every chunk of the tunnel.
  const auto scanned = chunk.first(std::min(chunk.size(), kRequestLineScanLimit));
  const auto lf = std::find(scanned.begin(), scanned.end(), uint8_t{'\n'});
  if (lf == scanned.end()) return unchanged;
  const size_t restAt = static_cast<size_t>(lf - scanned.begin()) + 1;
  size_t lineSize = restAt - 1;
  if (lineSize > 0 && chunk[lineSize - 1] == '\r') --lineSize;
  if (lineSize < kMinRewrittenLine) return unchanged;

  const auto head = chunk.first(kMethodScan);
  const auto blank = std::find(head.begin(), head.end(), uint8_t{' '});
  if (blank == head.end() || static_cast<size_t>(blank - head.begin()) < kMinMethod) return unchanged;
  if (ReadLittleEndian64(&*blank) != HttpTag) return unchanged;

  const auto rewritten = RewriteRequestLine(chunk.first(lineSize));
  if (!rewritten) return unchanged;
  // One tunnel goes to one destination; a request for another must not reach it.
  const auto dest = SplitHostPart(rewritten->HostPart);
  if (!dest || dest->Port != port || !platform::EqualsIgnoringAsciiCase(dest->Host, host)) return {chunk.size(), true};

  // The new line is shorter than the old one, so the rest moves towards the front.
  const size_t newSize = rewritten->Line.size();
  std::memcpy(chunk.data(), rewritten->Line.data(), newSize);
  std::memmove(chunk.data() + newSize, chunk.data() + restAt, chunk.size() - restAt);
  return {newSize + chunk.size() - restAt, false};
}

}  // namespace burrow::proxy
