#pragma once

#include <memory>
#include <string>

#include "Terminal.h"
#include "platform/Console.h"

namespace burrow::test {

// While it lives, Log writes to a pseudo-terminal instead of the standard console, so that its
// lines carry their colour escapes as on a real terminal; Text() gives what was written.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();  // Log writes to the standard console again
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text();

  // One whole line as Log writes it in `color`: "[HH:MM:SS] " is left out.
  static std::string Line(std::string_view message, int color);

 private:
  Pty pty_;
  std::unique_ptr<platform::Console> console_;
  std::string text_;
};

}  // namespace burrow::test
