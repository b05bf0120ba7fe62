#include "platform/Console.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace burrow::platform {

Console::Console(int inFd, int outFd) : inFd_(inFd), outFd_(outFd), outIsTty_(isatty(outFd) == 1) {}

Console& Console::Std() {
  static Console console(STDIN_FILENO, STDOUT_FILENO);
  return console;
}

void Console::Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(outFd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // A console that cannot be written to has nobody to tell.
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Console::WriteLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  Write(line);
}

std::string_view Console::ColorEscape(int palette) {
  // Palette bits are blue, green, red, bright; ANSI orders red, green, blue.
  static const std::array<std::string, 16> escapes = [] {
    std::array<std::string, 16> e;
    for (int p = 0; p < 16; ++p) {
      const int ansi = ((p >> 2) & 1) | (p & 2) | ((p & 1) << 2);
      e[p] = "\x1b[" + std::to_string(((p & 8) ? 90 : 30) + ansi) + "m";
    }
    return e;
  }();
  if (palette < 0 || palette > 15) return {};
  return escapes[palette];
}

void Console::SetColor(int palette) {
  if (outIsTty_) Write(ColorEscape(palette));
}

void Console::ResetColor() {
  if (outIsTty_) Write(kResetEscape);
}

}  // namespace burrow::platform
