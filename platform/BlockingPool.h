#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace burrow::platform {

// Threads for work that blocks: libssh calls, waits for a session's call lock, logins.
// An item starts at once on an idle thread, or on a new thread while fewer than the cap exist;
// only at the cap does it queue. A thread that has had nothing to do for the idle time leaves.
class BlockingPool {
 public:
  using Item = std::function<void()>;

  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::milliseconds kDefaultIdleTime{10'000};

  explicit BlockingPool(std::size_t maxThreads = kDefaultMaxThreads,
                        std::chrono::milliseconds idleTime = kDefaultIdleTime);
  // Lets the queued and running items finish, then waits for every thread to end.
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `item` on a pool thread. An exception that leaves an item is dropped.
  void Post(Item item);

  // For the end of the process: from now on no thread leaves on its idle time, and this waits up
  // to `timeout` for the queued and running items, and for the last thread that left to end.
  // A thread that ended during exit would run its exit handlers (the crypto library's among them)
  // while the process's own free the state those use.
  void Settle(std::chrono::milliseconds timeout);

  std::size_t ThreadCount() const;
  std::size_t IdleThreadCount() const;

  // The process's pool. It is never destroyed: at exit its threads may still sit in libssh.
  static BlockingPool& Shared();

 private:
  struct State;
  // Each thread holds the state, and its own place among the members.
  static void Serve(std::shared_ptr<State> state, std::list<std::thread>::iterator self);
  static void Leave(State& state, std::list<std::thread>::iterator self, std::unique_lock<std::mutex> lock);
  static void JoinLastLeaver(State& state, std::unique_lock<std::mutex> lock);

  std::shared_ptr<State> state_;
};

}  // namespace burrow::platform
