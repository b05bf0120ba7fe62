#include "app/CommandArgs.h"

#include "app/Text.h"
#include "platform/Text.h"

namespace burrow {

CommandArgs::CommandArgs(const std::vector<std::string>& words) {
  // The last word can only be a value: an option there has none and is ignored.
  for (std::size_t i = 0; i + 1 < words.size();) {
    const std::string& word = words[i];
    const std::string& value = words[i + 1];
    if (word == "--bind") {
      ParseBind(value);
    } else if (word == "--user") {
      User = value;
    } else if (word == "--passwd") {
      Passwd = value;
      PasswdWordIndexes.push_back(i + 1);
    } else if (word == "--ssh" || word == "--server") {
      ParseServer(value);
    } else {
      // Moves one word, not two, so that the word after an unknown one is still tried as an
      // option: "--x --user bob" sets User to "bob".
      ++i;
      continue;
    }
    i += 2;
  }
}

void CommandArgs::ParseBind(std::string_view value) {
  const std::size_t colon = value.find(':');
  std::string address;
  if (colon == std::string_view::npos) {
    address = std::string(value);
    BindPort = 7000;
  } else {
    address = TrimUnicodeWhiteSpace(value.substr(0, colon));
    BindPort = platform::ReadPort(TrimUnicodeWhiteSpace(value.substr(colon + 1))).value_or(7000);
  }
  if (platform::EqualsIgnoringAsciiCase(address, "any") || address == "0.0.0.0") BindAny = true;
}

void CommandArgs::ParseServer(std::string_view value) {
  const std::size_t colon = value.rfind(':');
  std::string host;
  if (colon == std::string_view::npos) {
    host = std::string(value);
    ServerPort = 22;
  } else {
    host = TrimUnicodeWhiteSpace(value.substr(0, colon));
    ServerPort = platform::ReadPort(TrimUnicodeWhiteSpace(value.substr(colon + 1))).value_or(22);
  }
  const std::size_t first = host.find_first_not_of('[');
  host.erase(0, first == std::string::npos ? host.size() : first);
  const std::size_t last = host.find_last_not_of(']');
  host.erase(last == std::string::npos ? 0 : last + 1);
  ServerHost = host;
}

}  // namespace burrow
