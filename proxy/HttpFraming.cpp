#include "proxy/HttpFraming.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/Text.h"
#include "proxy/AsciiText.h"
#include "proxy/HttpRequest.h"

namespace burrow::proxy {
namespace {

using Status = HttpRequestFraming::Step::Status;

constexpr std::string_view kConnectMethod = "CONNECT";
constexpr std::string_view kVersionPrefix = "HTTP/";
// A chunk size has at most 15 hexadecimal digits, so that the count never overflows.
constexpr uint64_t kMaxChunkSize = (uint64_t{1} << 60) - 1;
constexpr size_t kMaxLengthDigits = 18;

constexpr bool IsTokenChar(uint8_t b) {
  if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(b)) != std::string_view::npos;
}

constexpr bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlankOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrTab(text.back())) text.remove_suffix(1);
  return text;
}

int HexValue(uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

std::string_view AsText(const uint8_t* bytes, size_t size) { return {reinterpret_cast<const char*>(bytes), size}; }

// The line without its LF and one CR before it.
std::string_view LineText(const uint8_t* bytes, size_t start, size_t lf) {
  size_t end = lf;
  if (end > start && bytes[end - 1] == '\r') --end;
  return AsText(bytes + start, end - start);
}

// Calls `each` with every element of a comma-separated list, blanks trimmed, empty ones skipped.
template <typename Each>
bool ForEachListElement(std::string_view list, Each each) {
  while (!list.empty()) {
    const size_t comma = std::min(list.find(','), list.size());
    const std::string_view element = TrimBlanks(list.substr(0, comma));
    if (!element.empty() && !each(element)) return false;
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return true;
}

}  // namespace

HttpRequestFraming::HttpRequestFraming(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

HttpRequestFraming::Step HttpRequestFraming::Feed(std::span<uint8_t> bytes) {
  if (state_ == State::Ended) return {0, 0, Status::Fail};
  uint8_t* const data = bytes.data();
  const size_t size = bytes.size();
  // Output goes to [0, out); a rewritten line, shorter than the old one, leaves a gap before pos
  // that the bytes after it close as they pass.
  size_t pos = 0;
  size_t out = 0;
  const auto emit = [&](size_t n) {
    if (out != pos && n > 0) std::memmove(data + out, data + pos, n);
    out += n;
    pos += n;
  };
  const auto end = [&](Status status) {
    state_ = State::Ended;
    return Step{out, 0, status};
  };

  while (pos < size) {
    switch (state_) {
      case State::PassThrough:
        emit(size - pos);
        break;
      case State::Body:
      case State::ChunkData: {
        // Counted, never looked at.
        const auto n = static_cast<size_t>(std::min<uint64_t>(remaining_, size - pos));
        emit(n);
        remaining_ -= n;
        if (remaining_ == 0) {
          if (state_ == State::Body) {
            BodyDone();
          } else {
            state_ = State::ChunkDataCr;
          }
        }
        break;
      }
      case State::Head: {
        if (scan_.Scanned == 0 && (data[pos] == '\r' || data[pos] == '\n')) {
          emit(1);
          break;
        }
        size_t headSize = 0;
        switch (ScanHead(data + pos, size - pos, headSize)) {
          case HeadOutcome::More: {
            const size_t kept = size - pos;
            if (out != pos) std::memmove(data + out, data + pos, kept);
            return {out, kept, Status::Go};
          }
          case HeadOutcome::NotRequest:
            state_ = State::PassThrough;
            scan_ = {};
            break;
          case HeadOutcome::Fail:
            return end(Status::Fail);
          case HeadOutcome::Complete: {
            const HeadScan scan = scan_;
            scan_ = {};
            if (scan.HasCoding && (scan.HasLength || !scan.Chunked)) return end(Status::Fail);
            const std::string_view method = AsText(data + pos, scan.Method);
            if (method == kConnectMethod) return end(Status::OtherDestination);
            const std::string_view line = LineText(data + pos, 0, scan.LineEnd - 1);
            if (const auto rewritten = RewriteRequestLine(AsBytes(line))) {
              const auto dest = SplitHostPart(rewritten->HostPart);
              if (!dest || dest->Port != port_ || !platform::EqualsIgnoringAsciiCase(dest->Host, host_)) {
                return end(Status::OtherDestination);
              }
              // Within [out, pos + LineEnd): the new line is shorter than the old one.
              std::memcpy(data + out, rewritten->Line.data(), rewritten->Line.size());
              out += rewritten->Line.size();
              pos += scan.LineEnd;
              emit(headSize - scan.LineEnd);
            } else {
              // Only a target that names no destination may pass as it is.
              const std::string decoded = DecodeAscii(AsBytes(line));
              const std::optional<RequestLineParts> parts = SplitRequestLine(decoded);
              const std::string_view target = parts ? parts->Target : std::string_view();
              if (!target.empty() && target.front() != '/' && target != "*") return end(Status::OtherDestination);
              emit(headSize);
            }
            upgraded_ = scan.Upgrade;
            if (scan.HasCoding) {
              state_ = State::ChunkSize;
            } else if (scan.Length > 0) {
              remaining_ = scan.Length;
              state_ = State::Body;
            } else {
              BodyDone();
            }
            break;
          }
        }
        break;
      }
      case State::Ended:
        return end(Status::Fail);
      default: {
        // The chunk size lines, the CR LF after chunk data, and the trailer.
        size_t n = 0;
        while (pos + n < size && state_ != State::ChunkData && state_ != State::Head && state_ != State::PassThrough) {
          if (!ChunkByte(data[pos + n])) {
            emit(n);
            return end(Status::Fail);
          }
          ++n;
        }
        emit(n);
        break;
      }
    }
  }
  return {out, 0, Status::Go};
}

HttpRequestFraming::HeadOutcome HttpRequestFraming::ScanHead(const uint8_t* head, size_t available, size_t& headSize) {
  for (size_t i = scan_.Scanned; i < available; ++i) {
    if (i >= kHeadLimit) return HeadOutcome::Fail;
    const uint8_t b = head[i];
    if (scan_.LineEnd == 0) {
      // The request line.
      if (scan_.InMethod) {
        if (b == ' ' && i > 0) {
          scan_.Method = i;
          scan_.InMethod = false;
        } else if (!IsTokenChar(b) || i >= kMaxMethod) {
          return HeadOutcome::NotRequest;
        }
        continue;
      }
      if (b == '\n') {
        const std::string_view line = TrimAsciiWhiteSpace(LineText(head, 0, i));
        const size_t lastBlank = line.rfind(' ');
        if (lastBlank == std::string_view::npos || lastBlank <= scan_.Method || !line.substr(lastBlank + 1).starts_with(kVersionPrefix)) {
          return HeadOutcome::NotRequest;
        }
        scan_.LineEnd = i + 1;
        scan_.LineStart = i + 1;
      } else if ((b < 0x20 && b != '\t' && b != '\r') || b == 0x7F) {
        return HeadOutcome::NotRequest;
      }
      continue;
    }
    if (b != '\n') continue;
    const std::string_view line = LineText(head, scan_.LineStart, i);
    if (line.empty()) {
      headSize = i + 1;
      scan_.Scanned = headSize;
      return HeadOutcome::Complete;
    }
    if (HeaderLine(line) == HeadOutcome::Fail) return HeadOutcome::Fail;
    scan_.LineStart = i + 1;
  }
  // A head that has not ended within the limit cannot end within it.
  if (available >= kHeadLimit) return HeadOutcome::Fail;
  scan_.Scanned = available;
  return HeadOutcome::More;
}

HttpRequestFraming::HeadOutcome HttpRequestFraming::HeaderLine(std::string_view line) {
  // A line that continues the one before could carry framing that the server reads otherwise.
  if (IsBlankOrTab(line.front())) return HeadOutcome::Fail;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || IsBlankOrTab(line[colon - 1])) return HeadOutcome::Fail;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (platform::EqualsIgnoringAsciiCase(name, "Content-Length")) {
    // Copies of one length, in one line or several, are the length; differing ones are not.
    bool any = false;
    const bool read = ForEachListElement(value, [this, &any](std::string_view element) {
      if (element.size() > kMaxLengthDigits) return false;
      uint64_t length = 0;
      for (const char c : element) {
        if (c < '0' || c > '9') return false;
        length = length * 10 + static_cast<uint64_t>(c - '0');
      }
      if (scan_.HasLength && scan_.Length != length) return false;
      scan_.HasLength = true;
      scan_.Length = length;
      any = true;
      return true;
    });
    if (!read || !any) return HeadOutcome::Fail;
  } else if (platform::EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) {
    scan_.HasCoding = true;
    scan_.Chunked = false;
    ForEachListElement(value, [this](std::string_view element) {
      const std::string_view coding = TrimBlanks(element.substr(0, element.find(';')));
      scan_.Chunked = platform::EqualsIgnoringAsciiCase(coding, "chunked");
      return true;
    });
  } else if (platform::EqualsIgnoringAsciiCase(name, "Upgrade")) {
    scan_.Upgrade = true;
  }
  return HeadOutcome::More;
}

bool HttpRequestFraming::ChunkByte(uint8_t b) {
  const auto sizeLineDone = [this] {
    if (chunkSize_ == 0) {
      state_ = State::TrailerStart;
    } else {
      remaining_ = chunkSize_;
      state_ = State::ChunkData;
    }
    chunkSize_ = 0;
    return true;
  };
  switch (state_) {
    case State::ChunkSize:
      if (HexValue(b) < 0) return false;
      chunkSize_ = static_cast<uint64_t>(HexValue(b));
      state_ = State::ChunkDigits;
      return true;
    case State::ChunkDigits:
      if (const int digit = HexValue(b); digit >= 0) {
        if (chunkSize_ > kMaxChunkSize >> 4) return false;
        chunkSize_ = chunkSize_ << 4 | static_cast<uint64_t>(digit);
        return true;
      }
      [[fallthrough]];
    case State::ChunkBlank:
      if (b == ' ' || b == '\t') {
        state_ = State::ChunkBlank;
      } else if (b == ';') {
        state_ = State::ChunkExtension;
      } else if (b == '\r') {
        state_ = State::ChunkSizeLf;
      } else if (b == '\n') {
        return sizeLineDone();
      } else {
        return false;
      }
      return true;
    case State::ChunkExtension:
      if (b == '\r') state_ = State::ChunkSizeLf;
      if (b == '\n') return sizeLineDone();
      return true;
    case State::ChunkSizeLf:
      return b == '\n' && sizeLineDone();
    case State::ChunkDataCr:
      if (b == '\n') {
        state_ = State::ChunkSize;
        return true;
      }
      state_ = State::ChunkDataLf;
      return b == '\r';
    case State::ChunkDataLf:
      state_ = State::ChunkSize;
      return b == '\n';
    case State::TrailerStart:
      if (b == '\n') {
        BodyDone();
      } else {
        state_ = b == '\r' ? State::TrailerLf : State::Trailer;
      }
      return true;
    case State::Trailer:
      if (b == '\n') state_ = State::TrailerStart;
      return true;
    case State::TrailerLf:
      if (b != '\n') return false;
      BodyDone();
      return true;
    default:
      return false;
  }
}

void HttpRequestFraming::BodyDone() {
  state_ = upgraded_ ? State::PassThrough : State::Head;
  upgraded_ = false;
}

}  // namespace burrow::proxy
