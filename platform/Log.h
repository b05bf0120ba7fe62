#pragma once

#include <mutex>
#include <string_view>

#include "platform/Console.h"

namespace burrow::platform {

// The process-wide console log: one timestamped line at a time, from any thread.
class Log {
 public:
  // "[HH:mm:ss] " in the current colour, then the message in `color`, then a line end.
  // An empty message writes nothing.
  static void Output(std::string_view message, int color);

  // The colour written without any escape: a terminal's colour cannot be read back, so grey.
  static int DefaultColor() { return kDefaultColor; }

  // Sends the log to another console (tests); the standard console by default.
  static void UseConsole(platform::Console& console);
  // Where log lines go; plain lines that belong beside them are written there too.
  static platform::Console& Console();

 private:
  static constexpr int kDefaultColor = 7;
  static std::mutex& OutputLock();
};

}  // namespace burrow::platform
