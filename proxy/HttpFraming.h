#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace burrow::proxy {

// Where each request begins in what a plain-HTTP client sends after its first request line, so
// that only request lines are ever rewritten and every request goes to the tunnel's destination.
//
// A request head is held until its empty line has come, then its request line is rewritten from
// absolute to origin form in place (the shared rule of RewriteRequestLine), and its body passes
// untouched: counted by Content-Length, or, when Transfer-Encoding ends with chunked, by its chunk
// sizes (their lines, extensions and the trailer are read; chunk data is counted, never looked at).
// Only then does the next head begin. Fed the stream in pieces of any size, it gives the same bytes
// out whatever the pieces.
//
// Where a request must begin:
// - CR and LF bytes before a request pass on their own.
// - Bytes that cannot begin a request line (no method token followed by a blank, a control
//   character in the line, a version that is not HTTP/...) are passed on unchanged, and so is all
//   that follows: the stream is no longer taken for HTTP.
// - After a request with an Upgrade header and its body, everything passes unchanged: if the
//   server took the upgrade, the stream is another protocol from there on.
// A later request goes elsewhere (OtherDestination, nothing of it written) when its line names
// another host or port, when it is a CONNECT, or when its target is in a form that cannot be
// checked (neither "/..." nor "*", nor an "http://" URL that the rewrite takes). Expect:
// 100-continue changes nothing: the body follows its head whenever the client sends it.
// The framing fails (Fail) on a head over kHeadLimit, a header line without a colon or that
// continues the one before, white space before a colon, a Content-Length that is not digits or
// whose copies disagree, Content-Length together with Transfer-Encoding, a Transfer-Encoding
// whose last coding is not chunked, and a malformed chunk size line or chunk end.
class HttpRequestFraming {
 public:
  // `host` (compared without regard to case) and `port`: the tunnel's destination.
  HttpRequestFraming(std::string host, uint16_t port);

  struct Step {
    enum class Status : uint8_t {
      Go,                // write bytes[0, Count), keep bytes[Count, Count + Kept), feed on
      OtherDestination,  // write bytes[0, Count), then end the tunnel: the client asks anew elsewhere
      Fail,              // write bytes[0, Count), then end the tunnel: the framing cannot be read
    };
    size_t Count = 0;
    size_t Kept = 0;  // Go only: an incomplete request head, never more than kHeadLimit - 1 bytes
    Status Result = Status::Go;

    bool operator==(const Step&) const = default;
  };

  // `bytes` is what the previous Feed kept, moved to the front, followed by the bytes received
  // since; it is rewritten in place and never grows. When the client ends its stream, the bytes
  // kept last are written unchanged: an incomplete head can reach no server as a request. After
  // OtherDestination or Fail every Feed fails with a Count of 0.
  Step Feed(std::span<uint8_t> bytes);

  // The longest request head, request line and empty line included; a first request line or head
  // over it is answered 414 or 431.
  static constexpr size_t kHeadLimit = 16384;
  // The longest method: a longer word where a request must begin is not one.
  static constexpr size_t kMaxMethod = 32;

 private:
  enum class State : uint8_t {
    Head,          // at or inside a request head
    Body,          // Content-Length bytes left: remaining_
    ChunkSize,     // at the first hexadecimal digit of a chunk size line
    ChunkDigits,   // in the digits
    ChunkBlank,    // blanks after the digits
    ChunkExtension,
    ChunkSizeLf,   // a CR came; the LF must follow
    ChunkData,     // remaining_ bytes of chunk data left
    ChunkDataCr,   // the CR LF after chunk data
    ChunkDataLf,
    TrailerStart,  // at the start of a trailer line, or of the empty line ending the message
    Trailer,       // inside a trailer line
    TrailerLf,     // a CR at the start of a line came; the LF must follow
    PassThrough,
    Ended,
  };

  // The head state, across Feeds: what the bytes held so far have shown.
  struct HeadScan {
    size_t Scanned = 0;      // bytes of the head examined
    size_t LineStart = 0;    // where the line being read begins
    size_t LineEnd = 0;      // the request line's size with its line end, once it has ended
    size_t Method = 0;       // the method's length, once its blank has come
    bool InMethod = true;
    bool HasLength = false;
    uint64_t Length = 0;
    bool HasCoding = false;
    bool Chunked = false;    // the last transfer coding so far is chunked
    bool Upgrade = false;
  };

  enum class HeadOutcome : uint8_t { More, NotRequest, Complete, Fail };
  HeadOutcome ScanHead(const uint8_t* head, size_t available, size_t& headSize);
  HeadOutcome HeaderLine(std::string_view line);
  bool ChunkByte(uint8_t byte);
  void BodyDone();

  std::string host_;
  uint16_t port_;
  State state_ = State::Head;
  HeadScan scan_;
  uint64_t remaining_ = 0;
  uint64_t chunkSize_ = 0;
  bool upgraded_ = false;  // the current message asked for an upgrade
};

}  // namespace burrow::proxy
