#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace burrow::proxy {

// A request line in absolute form ("GET http://host:port/path HTTP/1.1") and its origin form.
struct RewrittenRequestLine {
  std::string HostPart;  // between "http://" and the path: "host", "host:port", "[v6]:port"
  std::string Line;      // method, path, version, then CR LF
};

// A request line's text, decoded and trimmed, split at its first and its last blank: the target
// is all that lies between them, trimmed, so a target with blanks keeps them. Views into `text`;
// none with fewer than two blanks.
struct RequestLineParts {
  std::string_view Method, Target, Version;
};
std::optional<RequestLineParts> SplitRequestLine(std::string_view text);

// The shared rewrite of a request line given without its line end; none when it gives up: fewer
// than three blank-separated parts, a scheme other than lower-case "http://", no path, or a host
// part under four characters. The new line is always shorter than the old one with its line end.
std::optional<RewrittenRequestLine> RewriteRequestLine(std::span<const uint8_t> line);

struct HostAndPort {
  std::string Host;  // brackets removed, possibly empty
  uint16_t Port = 0;

  bool operator==(const HostAndPort&) const = default;
};

// The destination a URL's host part names: port 80 when none is given; none when a port is
// given and is not a number from 0 to 65535.
std::optional<HostAndPort> SplitHostPart(std::string_view hostPart);

// A decimal port from 0 to 65535; white space around it and a leading sign are tolerated.
std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace burrow::proxy
