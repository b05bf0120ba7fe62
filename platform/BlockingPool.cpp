#include "platform/BlockingPool.h"

#include <concurrentqueue/concurrentqueue.h>
#include <concurrentqueue/lightweightsemaphore.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace burrow::platform {

// Posting and taking an item touch no lock: a lock-free queue, counters, and one semaphore that
// parked threads wait on. `idle` counts the parked threads that nobody has claimed yet: a Post
// claims one and signals the semaphore once for it; a thread that finds work or leaves after all
// takes its claim back, or, when a Post was quicker, takes the signal that is on its way.
struct BlockingPool::State {
  std::size_t maxThreads;
  std::chrono::milliseconds idleTime;

  moodycamel::ConcurrentQueue<Item> queue;
  moodycamel::LightweightSemaphore wake;
  std::atomic<std::size_t> threads{0};
  std::atomic<std::size_t> idle{0};
  std::atomic<bool> stopping{false};

  // Only for the pool's end, which waits for the last thread.
  std::mutex leftMutex;
  std::condition_variable threadLeft;

  bool ClaimIdle() {
    std::size_t count = idle.load();
    while (count > 0) {
      if (idle.compare_exchange_weak(count, count - 1)) return true;
    }
    return false;
  }

  bool AddThread() {
    std::size_t count = threads.load();
    while (count < maxThreads) {
      if (threads.compare_exchange_weak(count, count + 1)) return true;
    }
    return false;
  }

  void ThreadLeft() {
    std::lock_guard lock(leftMutex);
    threads.fetch_sub(1);
    threadLeft.notify_all();
  }
};

BlockingPool::BlockingPool(std::size_t maxThreads, std::chrono::milliseconds idleTime)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->idleTime = idleTime;
}

BlockingPool::~BlockingPool() {
  state_->stopping.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::size_t parked = state_->idle.exchange(0);
  if (parked > 0) state_->wake.signal(static_cast<int>(parked));
  std::unique_lock lock(state_->leftMutex);
  state_->threadLeft.wait(lock, [&] { return state_->threads.load() == 0; });
}

void BlockingPool::Post(Item item) {
  State& state = *state_;
  if (!state.queue.enqueue(std::move(item))) throw std::bad_alloc();
  // Pairs with the fence of a thread that parks or leaves: one of the two sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Every queued item needs a parked thread of its own, or it would wait behind a busy one.
  if (state.ClaimIdle()) {
    state.wake.signal();
    return;
  }
  if (!state.AddThread()) return;  // at the cap: it waits for a thread to be free
  try {
    std::thread(&BlockingPool::Serve, state_).detach();
  } catch (const std::system_error&) {
    const bool none = state.threads.fetch_sub(1) == 1;
    // With no thread left to take it, the item would never run.
    if (none) {
      Item dropped;
      state.queue.try_dequeue(dropped);
      throw;
    }
  }
}

void BlockingPool::Serve(std::shared_ptr<State> shared) {
  State& state = *shared;
  Item item;
  for (;;) {
    while (state.queue.try_dequeue(item)) {
      try {
        item();
      } catch (...) {
      }
      item = nullptr;  // its captures go before the next item
    }

    state.idle.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const bool stopping = state.stopping.load();
    if (stopping || state.queue.size_approx() > 0) {
      // Not parking after all: take the claim back, or the signal of the Post that claimed it.
      if (!state.ClaimIdle()) state.wake.wait();
      if (!stopping) continue;
      if (state.queue.size_approx() > 0) continue;
      state.ThreadLeft();
      return;
    }

    const auto idleMicros = std::chrono::duration_cast<std::chrono::microseconds>(state.idleTime).count();
    if (state.wake.wait(idleMicros)) continue;  // claimed by a Post
    if (!state.ClaimIdle()) {
      state.wake.wait();  // a Post claimed this thread just now: its signal is coming
      continue;
    }
    // Leaving: counted out first, so that a Post from now on starts a thread of its own ...
    state.ThreadLeft();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // ... and an item posted before that is not left behind.
    if (state.queue.size_approx() > 0 && !state.stopping.load() && state.AddThread()) continue;
    return;
  }
}

std::size_t BlockingPool::ThreadCount() const { return state_->threads.load(); }

std::size_t BlockingPool::IdleThreadCount() const { return state_->idle.load(); }

BlockingPool& BlockingPool::Shared() {
  static BlockingPool* const pool = new BlockingPool();
  return *pool;
}

}  // namespace burrow::platform
