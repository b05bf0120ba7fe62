// SOCKS4 requests: the request ends at the NUL after the user id; a refusal echoes port and address.
#include <algorithm>

#include "HandshakeFuzz.h"

using namespace burrow::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  CheckDetection(input);
  const Step step = CheckParser(ProxyMain::HandshakeSocks4, {ProxyMain::kFirstBufferSize, ProxyMain::kFirstBufferSize}, input);
  if (step.Result == Status::Done) {
    FUZZ_CHECK(step.Used >= 9 && input[step.Used - 1] == 0);
    FUZZ_CHECK(std::find(input.begin() + 8, input.begin() + step.Used - 1, uint8_t{0}) == input.begin() + step.Used - 1);
    FUZZ_CHECK(step.Reply.empty() && step.Dest);
    CheckDest(*step.Dest, ProxyMain::Protocol::Socks4);
    FUZZ_CHECK(step.Dest->AddressType == ProxyMain::AddressKind::IPv4);
    FUZZ_CHECK(std::equal(step.Dest->Port.begin(), step.Dest->Port.end(), input.begin() + 2));
    FUZZ_CHECK(std::equal(step.Dest->Address.begin(), step.Dest->Address.end(), input.begin() + 4));
    FUZZ_CHECK(step.Dest->FirstData.empty());
    FUZZ_CHECK(ProxyMain::DetectProtocol(input) == ProxyMain::Protocol::Socks4);
    std::vector<uint8_t> granted{0x00, 0x5A};
    granted.insert(granted.end(), input.begin() + 2, input.begin() + 8);
    FUZZ_CHECK(ProxyMain::SetupReply(*step.Dest, ProxyMain::SetupOutcome::Opened) == granted);
  }
  if (step.Result == Status::Fail && !step.Reply.empty()) {
    // Only a whole request with another command is refused: 00 5B, then its port and address.
    FUZZ_CHECK(step.Reply.size() == 8 && step.Reply[0] == 0x00 && step.Reply[1] == 0x5B);
    FUZZ_CHECK(input.size() >= 9 && input[0] == 0x04 && input[1] != 0x01);
    FUZZ_CHECK(std::equal(step.Reply.begin() + 2, step.Reply.end(), input.begin() + 2));
  }
  return 0;
}
