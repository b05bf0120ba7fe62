// The command line: words from the input, split at NUL as argv is.
#include <algorithm>
#include <charconv>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "app/CommandArgs.h"
#include "app/Text.h"
#include "platform/Text.h"

using burrow::CommandArgs;
using burrow::fuzz::PortByRule;

namespace {

// The port after `colon` by the rule, or the default.
uint16_t PortAfter(std::string_view value, size_t colon, uint16_t fallback) {
  if (colon == std::string_view::npos) return fallback;
  return PortByRule(burrow::TrimUnicodeWhiteSpace(value.substr(colon + 1))).value_or(fallback);
}

void CheckTrim(std::string_view text) {
  const std::string once = burrow::TrimUnicodeWhiteSpace(text);
  FUZZ_CHECK(once.size() <= text.size() && text.find(once) != std::string_view::npos);
  FUZZ_CHECK(burrow::TrimUnicodeWhiteSpace(once) == once);
}

void CheckWords(const std::vector<std::string>& words) {
  // Which words are options with a value: an option takes the next word, whatever it is; a word
  // that is no option, and an option in the last place, is skipped alone.
  std::optional<std::string> user, passwd, bind, server;
  std::vector<size_t> passwdIndexes;
  for (size_t i = 0; i < words.size();) {
    const std::string& w = words[i];
    const bool option = w == "--bind" || w == "--user" || w == "--passwd" || w == "--ssh" || w == "--server";
    if (!option || i + 1 == words.size()) {
      ++i;
      continue;
    }
    const std::string& value = words[i + 1];
    if (w == "--bind") bind = value;
    if (w == "--user") user = value;
    if (w == "--passwd") passwd = value, passwdIndexes.push_back(i + 1);
    if (w == "--ssh" || w == "--server") server = value;
    i += 2;
  }

  std::optional<CommandArgs> args;
  try {
    args.emplace(words);
  } catch (...) {
    FUZZ_CHECK(!"CommandArgs threw");
  }
  FUZZ_CHECK(args->User == user);
  FUZZ_CHECK(args->Passwd == passwd);
  FUZZ_CHECK(args->PasswdWordIndexes == passwdIndexes);
  for (const size_t index : args->PasswdWordIndexes) FUZZ_CHECK(index > 0 && words[index - 1] == "--passwd");
  // Ports obey the number rule and fall back to their defaults otherwise; the last value wins.
  FUZZ_CHECK(args->BindPort == (bind ? PortAfter(*bind, bind->find(':'), 7000) : 7000));
  FUZZ_CHECK(args->ServerPort == (server ? PortAfter(*server, server->rfind(':'), 22) : 0));
  FUZZ_CHECK(args->ServerHost.has_value() == server.has_value());
  if (args->ServerHost && !args->ServerHost->empty()) {
    FUZZ_CHECK(args->ServerHost->front() != '[' && args->ServerHost->back() != ']');
    FUZZ_CHECK(server->find(*args->ServerHost) != std::string::npos);
  }
  if (!bind) FUZZ_CHECK(!args->BindAny);
}

// Each word as a value of --bind and --server on its own.
void CheckValue(const std::string& value) {
  CheckTrim(value);
  CommandArgs args({});
  args.ParseBind(value);
  FUZZ_CHECK(args.BindPort == PortAfter(value, value.find(':'), 7000));
  const std::string address = value.substr(0, value.find(':'));
  if (value.find(':') == std::string::npos) {
    FUZZ_CHECK(args.BindAny == (burrow::platform::EqualsIgnoringAsciiCase(address, "any") || address == "0.0.0.0"));
  }
  // Once set, BindAny stays set whatever comes next.
  CommandArgs any({});
  any.ParseBind("any");
  any.ParseBind(value);
  FUZZ_CHECK(any.BindAny);

  args.ParseServer(value);
  FUZZ_CHECK(args.ServerPort == PortAfter(value, value.rfind(':'), 22));
  FUZZ_CHECK(args.ServerHost && args.ServerHost->size() <= value.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  size_t at = 0;
  for (;;) {
    const size_t nul = input.find('\0', at);
    words.emplace_back(input.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  if (size == 0) words.clear();
  CheckWords(words);
  for (const auto& word : words) CheckValue(word);
  return 0;
}
