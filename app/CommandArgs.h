#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace burrow {

// The command line: five options, each followed by one value. Unknown words are skipped, and
// port texts that do not read fall back to defaults; nothing here is ever an error.
class CommandArgs {
 public:
  // The words of the command line, without the program's own name.
  explicit CommandArgs(const std::vector<std::string>& words);

  std::optional<std::string> User;
  std::optional<std::string> Passwd;
  std::optional<std::string> ServerHost;
  uint16_t BindPort = 7000;
  uint16_t ServerPort = 0;  // 0: not given
  bool BindAny = false;     // once set, stays set

  // Where each "--passwd" value stands among the words, so that the caller can wipe it.
  std::vector<std::size_t> PasswdWordIndexes;

  // "[address][:port]": the port, and whether to listen on every address.
  void ParseBind(std::string_view value);
  // "host[:port]", an IPv6 address with a port in brackets.
  void ParseServer(std::string_view value);
};

}  // namespace burrow
