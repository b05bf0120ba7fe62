// SOCKS5: the greeting, then the request in the bytes after it, as the handshake driver runs them.
#include <algorithm>

#include "HandshakeFuzz.h"

using namespace burrow::fuzz;

namespace {

const std::vector<uint8_t> kNoAuthentication = {0x05, 0x00};

void CheckRequest(std::span<const uint8_t> input) {
  const Step step = CheckParser(ProxyMain::HandshakeSocks5Request,
                                {ProxyMain::kSocks5RequestBufferSize, ProxyMain::kSocks5RequestBufferSize}, input);
  if (step.Result == Status::Done) {
    FUZZ_CHECK(step.Used >= ProxyMain::kSocks5MinRequest);
    FUZZ_CHECK(input[0] == 0x05 && input[1] == 0x01);
    FUZZ_CHECK(step.Reply.empty() && step.Dest);
    CheckDest(*step.Dest, ProxyMain::Protocol::Socks5);
    FUZZ_CHECK(static_cast<uint8_t>(step.Dest->AddressType) == input[3]);
    // DST.ADDR, then DST.PORT as the message's last two bytes.
    const size_t addressAt = step.Dest->AddressType == ProxyMain::AddressKind::Host ? 5 : 4;
    FUZZ_CHECK(addressAt + step.Dest->Address.size() + 2 == step.Used);
    if (addressAt == 5) FUZZ_CHECK(step.Dest->Address.size() == input[4]);
    FUZZ_CHECK(std::equal(step.Dest->Address.begin(), step.Dest->Address.end(), input.begin() + addressAt));
    FUZZ_CHECK(step.Dest->Port[0] == input[step.Used - 2] && step.Dest->Port[1] == input[step.Used - 1]);
    FUZZ_CHECK(step.Dest->FirstData.empty());
    // RFC 1928 §6: the reply once the forward is open repeats the request's address and port.
    std::vector<uint8_t> opened(input.begin(), input.begin() + static_cast<ptrdiff_t>(step.Used));
    opened[1] = 0x00;
    opened[2] = 0x00;
    FUZZ_CHECK(ProxyMain::SetupReply(*step.Dest, ProxyMain::SetupOutcome::Opened) == opened);
    opened[1] = 0x05;
    FUZZ_CHECK(ProxyMain::SetupReply(*step.Dest, ProxyMain::SetupOutcome::Refused) == opened);
  }
  if (step.Result == Status::Fail && !step.Reply.empty()) {
    // A whole request with another command comes back with REP 07, the rest echoed, early data not.
    FUZZ_CHECK(step.Reply.size() >= ProxyMain::kSocks5MinRequest && step.Reply.size() <= input.size());
    FUZZ_CHECK(step.Reply.size() <= ProxyMain::kSocks5RequestBufferSize);
    FUZZ_CHECK(step.Reply[1] == 0x07 && input[1] != 0x01);
    FUZZ_CHECK(step.Reply[0] == input[0] && std::equal(step.Reply.begin() + 2, step.Reply.end(), input.begin() + 2));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  CheckDetection(input);
  const Step greeting = CheckParser(ProxyMain::HandshakeSocks5Greeting, {ProxyMain::kFirstBufferSize, 2 + 255}, input);
  if (greeting.Result == Status::Done) {
    FUZZ_CHECK(greeting.Reply == kNoAuthentication && !greeting.Dest);
    FUZZ_CHECK(greeting.Used == size_t{2} + input[1] && input[1] > 0);
    FUZZ_CHECK(ProxyMain::DetectProtocol(input) == ProxyMain::Protocol::Socks5);
    // The driver keeps what came after the greeting for the request.
    CheckRequest(input.subspan(greeting.Used));
  } else {
    FUZZ_CHECK(greeting.Reply.empty());
  }
  // The request parser on its own, on any bytes at all.
  CheckRequest(input);
  return 0;
}
