// The request framing of a plain-HTTP tunnel's upload, on any bytes fed in any pieces: it keeps to
// the bytes it is given, it gives the same output whatever the pieces, and its output is its input
// with request lines rewritten and nothing else changed.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "proxy/HttpFraming.h"
#include "proxy/HttpRequest.h"

using namespace burrow::fuzz;
namespace proxy = burrow::proxy;
using proxy::HttpRequestFraming;
using Status = HttpRequestFraming::Step::Status;

namespace {

constexpr size_t kOneByteAtATime = 2048;  // inputs up to this size are also fed a byte at a time

struct Outcome {
  std::vector<uint8_t> written;  // the kept bytes at the client's end included
  Status result = Status::Go;

  bool operator==(const Outcome&) const = default;
};

// Fed as the tunnel feeds it, each Feed on a buffer of exactly the bytes it is given, so that the
// address sanitizer sees any access past them.
Outcome Run(std::span<const uint8_t> input, const std::vector<size_t>& ends, const std::string& host, uint16_t port) {
  HttpRequestFraming framing(host, port);
  Outcome outcome;
  std::vector<uint8_t> kept;
  size_t at = 0;
  for (const size_t end : ends) {
    const size_t size = kept.size() + end - at;
    const auto buffer = std::make_unique<uint8_t[]>(size);
    std::copy(kept.begin(), kept.end(), buffer.get());
    std::copy(input.begin() + static_cast<ptrdiff_t>(at), input.begin() + static_cast<ptrdiff_t>(end),
              buffer.get() + kept.size());
    at = end;
    const auto step = framing.Feed({buffer.get(), size});
    FUZZ_CHECK(step.Count <= size && step.Kept <= size - step.Count);
    FUZZ_CHECK(step.Kept < HttpRequestFraming::kHeadLimit);
    outcome.written.insert(outcome.written.end(), buffer.get(), buffer.get() + step.Count);
    if (step.Result != Status::Go) {
      FUZZ_CHECK(step.Kept == 0);
      outcome.result = step.Result;
      return outcome;
    }
    kept.assign(buffer.get() + step.Count, buffer.get() + step.Count + step.Kept);
  }
  outcome.written.insert(outcome.written.end(), kept.begin(), kept.end());
  return outcome;
}

// The output is the input in which some request lines were replaced by their origin form. A
// request may begin anywhere, right behind a body, but the new line differs from the old one
// first right after the method and its blank: at each difference, some line that begins at most
// that far back rewrites to what the output has there. All of the input is accounted for when
// the framing never ended.
void CheckOnlyRequestLinesRewritten(std::span<const uint8_t> in, const Outcome& outcome) {
  const auto& out = outcome.written;
  size_t i = 0, o = 0;
  size_t synced = 0;  // the input's position after the last rewritten line
  while (o < out.size()) {
    FUZZ_CHECK(i < in.size());
    if (in[i] == out[o]) {
      ++i;
      ++o;
      continue;
    }
    const auto lf = std::find(in.begin() + static_cast<ptrdiff_t>(i), in.end(), uint8_t{'\n'});
    FUZZ_CHECK(lf != in.end());
    size_t lineEnd = static_cast<size_t>(lf - in.begin());
    if (lineEnd > 0 && in[lineEnd - 1] == '\r') --lineEnd;
    bool found = false;
    for (size_t start = i - std::min(i - synced, HttpRequestFraming::kMaxMethod + 1); start + 2 <= i && !found; ++start) {
      const auto rewritten = proxy::RewriteRequestLine(in.subspan(start, lineEnd - start));
      if (!rewritten) continue;
      const std::string& line = rewritten->Line;
      const size_t lineOut = o - (i - start);
      if (lineOut + line.size() > out.size() ||
          !std::equal(line.begin(), line.end(), out.begin() + static_cast<ptrdiff_t>(lineOut))) {
        continue;
      }
      found = true;
      o = lineOut + line.size();
    }
    FUZZ_CHECK(found);
    i = static_cast<size_t>(lf - in.begin()) + 1;
    synced = i;
  }
  if (outcome.result == Status::Go) FUZZ_CHECK(i == in.size());
}

void Check(std::span<const uint8_t> input, const std::string& host, uint16_t port) {
  const Outcome whole = Run(input, {input.size()}, host, port);
  CheckOnlyRequestLinesRewritten(input, whole);

  InputRandom random(input);
  std::vector<size_t> ends;
  for (size_t at = 0; at < input.size();) {
    // Mostly small pieces, now and then a large one; each piece copies what was kept before it,
    // so long inputs come in longer pieces.
    const size_t small = input.size() <= kOneByteAtATime ? 24 : 600;
    at = std::min(input.size(), at + 1 + random.Upto(random.Upto(3) == 0 ? 4096 : small));
    ends.push_back(at);
  }
  FUZZ_CHECK(Run(input, ends, host, port) == whole);
  if (input.size() <= kOneByteAtATime) {
    ends.clear();
    for (size_t at = 1; at <= input.size(); ++at) ends.push_back(at);
    FUZZ_CHECK(Run(input, ends, host, port) == whole);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  Check(input, "example.com", 80);
  // Also for the destination that the input's first absolute request line names, so that later
  // requests for it are rewritten rather than refused.
  const auto http = std::search(input.begin(), input.end(), std::begin("http://"), std::end("http://") - 1);
  if (http != input.end()) {
    const auto lf = std::find(http, input.end(), uint8_t{'\n'});
    const auto lineStart = std::find(std::make_reverse_iterator(http), input.rend(), uint8_t{'\n'}).base();
    size_t lineSize = static_cast<size_t>(lf - lineStart);
    if (lineSize > 0 && lineStart[static_cast<ptrdiff_t>(lineSize) - 1] == '\r') --lineSize;
    const std::span<const uint8_t> line(&*lineStart, lineSize);
    if (const auto rewritten = proxy::RewriteRequestLine(line)) {
      if (const auto dest = proxy::SplitHostPart(rewritten->HostPart)) Check(input, dest->Host, dest->Port);
    }
  }
  return 0;
}
