#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Console.h"
#include "ssh/Session.h"

namespace burrow::app {

// What the first login needs. After a refused login `passwd` holds the password typed last.
struct LoginTarget {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string passwd;
};

// Asks for the password again (writes the prompt, reads it masked). No value when input has
// ended and no password can be read.
using PasswordPrompt = std::function<std::optional<std::string>()>;

// Makes one session; the real constructor unless a test needs another failure.
using SessionMaker = std::function<std::unique_ptr<ssh::LibSsh_Session>(const LoginTarget&)>;

// Start-up's login: constructs the first session and reports each failure with its fixed line.
// A refused password is asked for again, without limit, each retry preceded by an empty line and
// "尝试连接到SSH服务器..."; every other failure ends it. Returns the session, or none after a
// failure's line has been written (or when the prompt could read no password).
std::unique_ptr<ssh::LibSsh_Session> LoginFirstSession(LoginTarget& target, platform::Console& console,
                                                       const PasswordPrompt& askPassword,
                                                       const SessionMaker& makeSession = {});

// The line start-up writes for one failure of constructing the session, or none for a refused
// login (which asks for the password again instead). `error` is the exception in flight.
std::optional<std::string> LoginFailureLine(const std::exception_ptr& error);

inline constexpr std::string_view kConnectingLine = "尝试连接到SSH服务器...";
inline constexpr std::string_view kLoginRefusedLine = "登录SSH服务器失败，可能是用户名或密码错误";

}  // namespace burrow::app
