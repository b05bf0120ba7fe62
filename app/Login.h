#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/Prompts.h"
#include "platform/Console.h"
#include "ssh/Session.h"

namespace burrow {

// Asks for the password again: writes the prompt and reads it masked. What it throws (input that
// has ended) leaves the login, with the refused password already discarded.
using PasswordPrompt = std::function<std::string()>;

// Makes one session; the real constructor unless a test needs another failure.
using SessionMaker = std::function<std::unique_ptr<ssh::LibSsh_Session>(const LoginInfo&)>;

// Start-up's login: constructs the first session and reports each failure with its fixed line.
// A refused password is asked for again, without limit, each retry preceded by an empty line and
// "尝试连接到SSH服务器..."; every other failure ends it. Returns the session, or none once a
// failure's line has been written. After a refused login `login.Passwd` holds the password
// typed last.
std::unique_ptr<ssh::LibSsh_Session> LoginFirstSession(LoginInfo& login, platform::Console& console,
                                                       const PasswordPrompt& askPassword,
                                                       const SessionMaker& makeSession = {});

// The line start-up writes for one failure of constructing the session, or none for a refused
// login (which asks for the password again instead).
std::optional<std::string> LoginFailureLine(const std::exception_ptr& error);

// An empty line, then the line announcing the connection attempt; again before each new attempt.
void WriteConnecting(platform::Console& console);

inline constexpr std::string_view kLoginRefusedLine = "登录SSH服务器失败，可能是用户名或密码错误";

}  // namespace burrow
