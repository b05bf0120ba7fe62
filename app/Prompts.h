#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/Console.h"

namespace burrow {

// What the SSH login needs: gathered from the command line and completed by the prompts.
struct LoginInfo {
  std::string Host;
  uint16_t Port = 0;  // 0: not given
  std::string User;
  std::string Passwd;
};

// Console input ended while a prompt still needed an answer.
class InputEndedException : public std::runtime_error {
 public:
  InputEndedException() : std::runtime_error("console input has ended") {}
};

// Each prompt asks only while its value is missing (empty, or port 0) and returns it completed:
// host, user and password non-empty, port not 0. They throw InputEndedException when input ends
// before an answer, except the port prompt, for which the end of input means 22.
std::string PromptHost(platform::Console& console, std::string host);
uint16_t PromptPort(platform::Console& console, uint16_t port);
std::string PromptUser(platform::Console& console, std::string user);
std::string PromptPassword(platform::Console& console, std::string password);

// The four prompts in their order: host, port, user name, password.
void PromptMissing(platform::Console& console, LoginInfo& login);

// Reads the password key by key without echo, showing one "*" per key, until Enter. When the
// input is not a terminal it reads one line instead, without echo. Ends with a line end.
std::string ReadPassword(platform::Console& console);

}  // namespace burrow
