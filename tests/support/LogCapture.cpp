#include "LogCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/Log.h"

namespace burrow::test {

LogCapture::LogCapture() {
  pty_.MakeRaw();  // no "\r" added to line ends
  ::fcntl(pty_.Master(), F_SETFL, ::fcntl(pty_.Master(), F_GETFL) | O_NONBLOCK);
  console_ = std::make_unique<platform::Console>(pty_.Slave(), pty_.Slave());
  platform::Log::UseConsole(*console_);
}

LogCapture::~LogCapture() { platform::Log::UseConsole(platform::Console::Std()); }

std::string LogCapture::Text() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pty_.Master(), buffer, sizeof buffer);
    // The master does not block, so an empty terminal ends the loop. Reading consumes the data,
    // which is why text_ keeps it between calls.
    if (got <= 0) break;
    text_.append(buffer, static_cast<size_t>(got));
  }
  return text_;
}

std::string LogCapture::Line(std::string_view message, int color) {
  if (color == platform::Log::DefaultColor()) return std::string(message) + "\n";
  return std::string(platform::Console::ColorEscape(color)) + std::string(message) + "\n" +
         std::string(platform::Console::kResetEscape);
}

}  // namespace burrow::test
