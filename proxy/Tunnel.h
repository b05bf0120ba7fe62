#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace burrow::proxy {

// The two-way forwarding of one tunnel.
class ProxyDataForward {
 public:
  // ---- Later requests on a plain-HTTP tunnel (HttpRequest.cpp) -----------------------------

  // What the client-to-channel pump does with one chunk.
  struct HttpChunk {
    size_t Count = 0;               // write the chunk's first Count bytes
    bool OtherDestination = false;  // a request for another host or port: end the tunnel, write nothing

    bool operator==(const HttpChunk&) const = default;
  };

  static constexpr size_t kRequestLineScanLimit = 1024;  // a line end at or past it is not looked for
  static constexpr size_t kMinRewrittenLine = 24;
  static constexpr size_t kMethodScan = 8;  // the blank after a method of 3 to 7 characters
  static constexpr size_t kMinMethod = 3;

  // Rewrites, in place, a request line in absolute form at the very start of `chunk`, for the
  // tunnel's destination `host` (compared without regard to case) and `port`. A request naming
  // another destination is left untouched and reported, so that the client asks again on a new
  // connection. Every other chunk is left as it is.
  static HttpChunk ParseHttpRequest(std::span<uint8_t> chunk, std::string_view host, uint16_t port);

  // The first 1, 2, 4 or 8 bytes of ASCII text as a little-endian number; 0 for empty text.
  static constexpr uint64_t GetAsciiStringAsLong(std::string_view text) {
    const size_t width = text.size() >= 8 ? 8 : text.size() >= 4 ? 4 : text.size() >= 2 ? 2 : text.size();
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      value |= uint64_t{c < 0x80 ? c : static_cast<unsigned char>('?')} << (8 * i);
    }
    return value;
  }

  // " http://" as read from a chunk, the blank after the method included.
  static const uint64_t HttpTag;
};

}  // namespace burrow::proxy
