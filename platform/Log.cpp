#include "platform/Log.h"

#include <atomic>
#include <ctime>
#include <string>

namespace burrow::platform {
namespace {

std::atomic<platform::Console*> g_console{nullptr};

platform::Console& Target() {
  platform::Console* console = g_console.load();
  return console ? *console : platform::Console::Std();
}

std::string TimePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[16];
  std::strftime(prefix, sizeof prefix, "[%H:%M:%S] ", &local);
  return prefix;
}

}  // namespace

std::mutex& Log::OutputLock() {
  static std::mutex lock;
  return lock;
}

void Log::UseConsole(platform::Console& console) { g_console.store(&console); }

platform::Console& Log::Console() { return Target(); }

void Log::Output(std::string_view message, int color) {
  if (message.empty()) return;
  // The time is the call's, taken before waiting for the lock.
  std::string line = TimePrefix();

  platform::Console& console = Target();
  // The prefix keeps the current colour; a colour other than the default covers the message and
  // its line end, and the reset puts the terminal back as it was. One write per line, so that
  // a line stays whole even beside writers that do not take the lock.
  const bool colored = color != kDefaultColor && console.OutputIsTerminal();
  if (colored) line += platform::Console::ColorEscape(color);
  line += message;
  line += '\n';
  if (colored) line += platform::Console::kResetEscape;

  std::lock_guard lock(OutputLock());
  console.Write(line);
}

}  // namespace burrow::platform
