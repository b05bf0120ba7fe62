#include "app/Log.h"

#include <atomic>
#include <ctime>
#include <string>

namespace burrow {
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

void Log::Output(std::string_view message, int color) {
  if (message.empty()) return;
  // The time is the call's, taken before waiting for the lock.
  const std::string prefix = TimePrefix();

  platform::Console& console = Target();
  std::lock_guard lock(OutputLock());
  console.Write(prefix);
  if (color == kDefaultColor) {
    console.WriteLine(message);
    return;
  }
  console.SetColor(color);
  console.WriteLine(message);
  console.ResetColor();
}

}  // namespace burrow
