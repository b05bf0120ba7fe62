#pragma once

#include <chrono>
#include <thread>

namespace burrow::test {

// Polls `condition` until it holds; false only if it still fails after `limit`, which is a
// guard against a hang, never a measure of speed.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace burrow::test
