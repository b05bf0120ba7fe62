#include "LogCapture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include "app/Log.h"

namespace burrow::test {

LogCapture::LogCapture() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pseudo-terminal");
  terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_ < 0) throw std::runtime_error("pseudo-terminal cannot be opened");
  // Raw: the bytes arrive as written, with no "\r" added to line ends.
  termios mode{};
  ::tcgetattr(terminal_, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(terminal_, TCSANOW, &mode);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  console_ = std::make_unique<platform::Console>(terminal_, terminal_);
  Log::UseConsole(*console_);
}

LogCapture::~LogCapture() {
  Log::UseConsole(platform::Console::Std());
  ::close(terminal_);
  ::close(master_);
}

std::string LogCapture::Text() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) break;
    text_.append(buffer, static_cast<size_t>(got));
  }
  return text_;
}

std::string LogCapture::Line(std::string_view message, int color) {
  if (color == Log::DefaultColor()) return std::string(message) + "\n";
  return std::string(platform::Console::ColorEscape(color)) + std::string(message) + "\n" +
         std::string(platform::Console::kResetEscape);
}

}  // namespace burrow::test
