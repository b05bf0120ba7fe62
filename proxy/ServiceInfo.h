#pragma once

#include <cstdint>

namespace burrow::proxy {

// The counters the status line shows. Each is read on its own, so together they are not
// one consistent moment.
struct ServiceInfo {
  int64_t RequestCount = 0;  // requests accepted
  int64_t ForwardCount = 0;  // tunnels started
  int32_t BusyCount = 0;     // sessions lent out
  int64_t UpKBytes = 0;      // whole KiB from clients into channels
  int64_t DownKBytes = 0;    // whole KiB from channels to clients
};

}  // namespace burrow::proxy
