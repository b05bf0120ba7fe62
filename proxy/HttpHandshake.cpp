#include <algorithm>
#include <vector>

#include "proxy/AsciiText.h"
#include "proxy/Handshakes.h"
#include "proxy/HttpRequest.h"

namespace burrow::proxy {
namespace {

using Step = HandshakeStep;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr size_t kMinAuthority = 4;

// Splits at blanks, dropping empty parts.
std::vector<std::string_view> SplitAtBlanks(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at < text.size()) {
    // After the last blank, find gives npos; capping it at the text's size keeps the final part
    // and ends the loop.
    const size_t blank = std::min(text.find(' ', at), text.size());
    if (blank > at) parts.push_back(text.substr(at, blank - at));
    at = blank + 1;
  }
  return parts;
}

std::vector<uint8_t> Reply(std::string_view text) { return {text.begin(), text.end()}; }

ProxyDest HostDest(std::string_view host, uint16_t port, Protocol protocol) {
  ProxyDest dest;
  dest.Port = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
  dest.Address.assign(host.begin(), host.end());
  dest.AddressType = AddressKind::Host;
  dest.ProxyType = protocol;
  return dest;
}

}  // namespace

Step HandshakeHttp_CONNECTION(std::span<const uint8_t> in) {
  const auto scanned = in.first(std::min(in.size(), kConnectHeadBufferSize));
  const auto end = std::search(scanned.begin(), scanned.end(), kHeadEnd.begin(), kHeadEnd.end());
  if (end == scanned.end()) return in.size() >= kConnectHeadBufferSize ? Step::Fail() : Step::NeedMore();
  const size_t size = static_cast<size_t>(end - scanned.begin()) + kHeadEnd.size();
  if (size < kHttpMinMessage) return Step::Fail();

  // The request line ends at the first CR LF; a bare LF does not end it.
  const std::string head = DecodeAscii(in.first(size));
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  const auto parts = SplitAtBlanks(line);
  if (parts.size() < 3) return Step::Fail();

  const std::string_view authority = TrimAsciiWhiteSpace(parts[1]);
  // A bracketed IPv6 address must be followed by a port.
  if (authority.size() < kMinAuthority || authority.ends_with(']')) return Step::Fail();
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == authority.size() - 1) return Step::Fail();
  std::string_view host = TrimAsciiWhiteSpace(authority.substr(0, colon));
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  const auto port = ParsePort(authority.substr(colon + 1));
  if (!port) return Step::Fail();
  return Step::Done(size, HostDest(host, *port, Protocol::Http_CONNECTION));
}

Step HandshakeHttp_OTHER(std::span<const uint8_t> in) {
  const auto scanned = in.first(std::min(in.size(), kHttpHeadLimit));
  const auto lf = std::find(scanned.begin(), scanned.end(), uint8_t{'\n'});
  if (lf == scanned.end()) return in.size() >= kHttpHeadLimit ? Step::Fail(Reply(kHttpUriTooLong)) : Step::NeedMore();
  const size_t lineEnd = static_cast<size_t>(lf - scanned.begin()) + 1;
  size_t lineSize = lineEnd - 1;
  if (lineSize > 0 && in[lineSize - 1] == '\r') --lineSize;
  if (lineSize == 0 || lineEnd < kHttpMinMessage) return Step::Fail();

  const auto rewritten = RewriteRequestLine(in.first(lineSize));
  if (!rewritten) return Step::Fail();
  const auto hostAndPort = SplitHostPart(rewritten->HostPart);
  if (!hostAndPort) return Step::Fail();

  // The head ends at its first empty line, with or without a CR.
  size_t headEnd = 0;
  for (auto at = scanned.begin() + static_cast<ptrdiff_t>(lineEnd); headEnd == 0;) {
    const auto next = std::find(at, scanned.end(), uint8_t{'\n'});
    if (next == scanned.end()) return in.size() >= kHttpHeadLimit ? Step::Fail(Reply(kHttpHeadTooLarge)) : Step::NeedMore();
    if (next == at || (next == at + 1 && *at == '\r')) headEnd = static_cast<size_t>(next - scanned.begin()) + 1;
    at = next + 1;
  }

  auto dest = HostDest(hostAndPort->Host, hostAndPort->Port, Protocol::Http_OTHER);
  dest.FirstData.assign(rewritten->Line.begin(), rewritten->Line.end());
  dest.FirstData.insert(dest.FirstData.end(), in.begin() + static_cast<ptrdiff_t>(lineEnd),
                        in.begin() + static_cast<ptrdiff_t>(headEnd));
  // A body the tunnel could not frame is refused now, before any SSH work.
  std::vector<uint8_t> head = dest.FirstData;
  HttpRequestFraming framing(hostAndPort->Host, hostAndPort->Port);
  if (framing.Feed(head).Result != HttpRequestFraming::Step::Status::Go) return Step::Fail(Reply(kHttpBadFraming));
  return Step::Done(headEnd, std::move(dest));
}

}  // namespace burrow::proxy
