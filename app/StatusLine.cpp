#include "app/StatusLine.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include "platform/Log.h"
#include "proxy/ProxyMain.h"

namespace burrow {

std::string StatusLine::FormatKBytes(int64_t kbytes) {
  if (kbytes <= 1024) return std::to_string(kbytes) + "K";
  const float mebibytes = static_cast<float>(kbytes) * 0.0009765625f;
  // Half away from zero: 1152 KiB is exactly 1.125 and shows as 1.13.
  const auto hundredths = static_cast<long long>(std::round(static_cast<double>(mebibytes) * 100.0));
  char text[48];
  // The remainder is padded to two digits: 1075 KiB rounds to 105 hundredths and shows as "1.05M".
  std::snprintf(text, sizeof text, "%lld.%02lldM", hundredths / 100, hundredths % 100);
  return text;
}

std::optional<std::string> StatusLine::Next(const proxy::ServiceInfo& info, Clock::time_point now) {
  // Compared with the last line written, not the last snapshot, so slow growth adds up: at 2 KiB a
  // round, the third round reaches 6 and is shown. Upload growth alone writes nothing.
  if (info.RequestCount == shownRequests_ && info.BusyCount == shownTunnels_ &&
      info.DownKBytes - shownDown_ < kMinDownGrowthKBytes) {
    return std::nullopt;
  }
  shownRequests_ = info.RequestCount;
  shownTunnels_ = info.BusyCount;
  shownDown_ = info.DownKBytes;

  // A clock set back behind the window start counts as one second.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now - windowStart_).count();
  if (seconds <= 0) seconds = 1;
  // KiB times 8 over whole seconds: 600 KiB in 4 seconds gives 1200. Being over 3 seconds, that
  // window then restarts here.
  const int64_t kbps = (info.DownKBytes - windowDown_) * 8 / seconds;
  if (seconds > kWindowSeconds) {
    windowStart_ = now;
    windowDown_ = info.DownKBytes;
  }

  char tunnels[16];
  std::snprintf(tunnels, sizeof tunnels, "%02d", info.BusyCount);
  return "请求次数：" + std::to_string(info.RequestCount) + "，当前隧道数：" + tunnels + "，上行：" +
         FormatKBytes(info.UpKBytes) + "，下行：" + FormatKBytes(info.DownKBytes) + " [" +
         std::to_string(kbps) + " kbps]";
}

void RunStatusLoop(const StatusLoopHooks& hooks) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause(800, 1199);
  StatusLine status(hooks.now());
  while (!hooks.isStop()) {
    hooks.sleep(std::chrono::milliseconds(pause(random)));
    if (hooks.isStop()) return;
    if (auto line = status.Next(hooks.snapshot(), hooks.now())) {
      platform::Log::Output(*line, platform::Log::DefaultColor());
    }
  }
}

void OutputRuningInfo() {
  RunStatusLoop({.isStop = [] { return proxy::ProxyMain::IsStop(); },
                 .snapshot = [] { return proxy::ProxyMain::GetServiceInfo(); },
                 .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }});
}

}  // namespace burrow
