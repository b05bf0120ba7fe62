#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "proxy/ServiceInfo.h"

namespace burrow {

// Decides, from one snapshot of the service counters to the next, whether a status line is
// worth writing, and composes it. The clock is the wall clock, passed in.
class StatusLine {
 public:
  using Clock = std::chrono::system_clock;

  explicit StatusLine(Clock::time_point start) : windowStart_(start) {}

  // The line to write for this snapshot, or nothing when too little has changed.
  std::optional<std::string> Next(const proxy::ServiceInfo& info, Clock::time_point now);

  // "1024K" up to 1024 KiB, then mebibytes with two decimals: "1.00M", "1.13M".
  static std::string FormatKBytes(int64_t kbytes);

  static constexpr int64_t kMinDownGrowthKBytes = 5;
  static constexpr int64_t kWindowSeconds = 3;

 private:
  int64_t shownRequests_ = 0;
  int32_t shownTunnels_ = 0;
  int64_t shownDown_ = 0;
  Clock::time_point windowStart_;
  int64_t windowDown_ = 0;
};

struct StatusLoopHooks {
  std::function<bool()> isStop;
  std::function<proxy::ServiceInfo()> snapshot;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<StatusLine::Clock::time_point()> now = [] { return StatusLine::Clock::now(); };
};

// The status thread's body: about once a second, a snapshot; a log line when it is worth one.
void RunStatusLoop(const StatusLoopHooks& hooks);

// RunStatusLoop on the proxy server's counters, until the server stops.
void OutputRuningInfo();

}  // namespace burrow
