#include "app/Prompts.h"

#include <vector>

#include "app/Text.h"
#include "platform/Text.h"

namespace burrow {
namespace {

constexpr std::string_view kHostPrompt = "请输入SSH服务器IP地址或域名：";
constexpr std::string_view kPortPrompt = "请输入SSH服务器端口号，默认为22：";
constexpr std::string_view kUserPrompt = "请输入登录用户名：";
constexpr std::string_view kPasswordPrompt = "请输入登录密码：";
constexpr std::string_view kNotAUrl = "错。请用域名或IP地址，不要用网址";

std::string AskLine(platform::Console& console, std::string_view prompt) {
  console.Write(prompt);
  const std::optional<std::string> answer = console.ReadLine();
  if (!answer) throw InputEndedException();
  return TrimUnicodeWhiteSpace(*answer);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string PromptHost(platform::Console& console, std::string host) {
  while (host.empty()) {
    host = AskLine(console, kHostPrompt);
    if (StartsWithIgnoringCase(host, "http:") || StartsWithIgnoringCase(host, "https:")) {
      console.WriteLine(kNotAUrl);
      // Emptying the host keeps the loop going; otherwise the rejected URL would be returned.
      host.clear();
    }
  }
  return host;
}

uint16_t PromptPort(platform::Console& console, uint16_t port) {
  while (port == 0) {
    console.Write(kPortPrompt);
    const std::optional<std::string> line = console.ReadLine();
    const std::string answer = line ? TrimUnicodeWhiteSpace(*line) : std::string();
    if (answer.empty()) return 22;
    const std::optional<uint16_t> value = platform::ReadPort(answer);
    if (value && *value >= 22) port = *value;
  }
  return port;
}

std::string PromptUser(platform::Console& console, std::string user) {
  while (user.empty()) user = AskLine(console, kUserPrompt);
  return user;
}

std::string PromptPassword(platform::Console& console, std::string password) {
  while (password.empty()) {
    console.Write(kPasswordPrompt);
    password = TrimUnicodeWhiteSpace(ReadPassword(console));
  }
  return password;
}

void PromptMissing(platform::Console& console, LoginInfo& login) {
  login.Host = PromptHost(console, std::move(login.Host));
  login.Port = PromptPort(console, login.Port);
  login.User = PromptUser(console, std::move(login.User));
  login.Passwd = PromptPassword(console, std::move(login.Passwd));
}

std::string ReadPassword(platform::Console& console) {
  if (!console.InputIsTerminal()) {
    // Redirected input has no key presses: take one line, and show nothing of it.
    const std::optional<std::string> line = console.ReadLine();
    if (!line) throw InputEndedException();
    console.WriteLine();
    return *line;
  }

  // Key mode for the whole read, so that no key typed between two reads is echoed.
  platform::Console::KeyMode keyMode(console);
  // One entry per key, so that Backspace takes back exactly what its key added.
  std::vector<std::string> keys;
  for (;;) {
    const std::optional<platform::Key> key = console.ReadKey();
    if (!key) throw InputEndedException();
    if (key->kind == platform::Key::Kind::Enter) break;
    if (key->kind == platform::Key::Kind::Backspace) {
      // With no key left to take back, nothing is written, so Backspace cannot eat into the prompt
      // text.
      if (keys.empty()) continue;
      keys.pop_back();
      // Steps back over the last star, overwrites it with a blank and steps back again.
      console.Write("\b \b");
      continue;
    }
    keys.push_back(key->character);
    console.Write("*");
  }
  console.WriteLine();
  std::string text;
  for (const std::string& k : keys) text += k;
  return text;
}

}  // namespace burrow
