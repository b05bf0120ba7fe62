/*
 * Runs posted items on detached threads, started on demand up to a limit and ended after an idle
 * spell. Post queues an item, then wakes a parked thread or starts one running Serve, which takes
 * items in order. The threads share ownership of State, whose mutex guards the queue and counters,
 * so it can outlive the pool object.
 */
#include "platform/BlockingPool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace burrow::platform {

struct BlockingPool::State {
  std::size_t maxThreads;
  std::chrono::milliseconds idleTime;

  std::mutex mutex;
  std::condition_variable workArrived;
  std::condition_variable threadLeft;
  std::deque<Item> queue;
  std::size_t threads = 0;
  std::size_t waiting = 0;  // threads parked in workArrived, not yet woken
  bool stopping = false;
};

BlockingPool::BlockingPool(std::size_t maxThreads, std::chrono::milliseconds idleTime)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->idleTime = idleTime;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->workArrived.notify_all();
  // Waiting releases the mutex; Serve looks at stopping only once the queue is empty, so items
  // already queued still run.
  state_->threadLeft.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::Post(Item item) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(item));
  // Every queued item needs a parked thread of its own, or it would wait behind a busy one.
  if (state_->queue.size() <= state_->waiting) {
    // A woken thread counts as waiting until it has the lock back, while its item stays queued.
    // With one parked thread, a second quick Post sees 2 > 1 and tries to start another.
    state_->workArrived.notify_one();
    return;
  }
  if (state_->threads >= state_->maxThreads) return;
  ++state_->threads;
  try {
    std::thread(&BlockingPool::Serve, state_).detach();
  } catch (const std::system_error&) {
    --state_->threads;
    // With no thread left to take it, the item would never run.
    if (state_->threads == 0) {
      // The lock has been held since push_back, so the last item is still this one.
      state_->queue.pop_back();
      throw;
    }
  }
}

void BlockingPool::Serve(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    while (state->queue.empty()) {
      if (state->stopping) {
        --state->threads;
        state->threadLeft.notify_all();
        return;
      }
      ++state->waiting;
      const auto woke = state->workArrived.wait_for(lock, state->idleTime);
      --state->waiting;
      // An item may arrive just as the wait times out; Post counted on this thread, so it stays.
      if (woke == std::cv_status::timeout && state->queue.empty()) {
        --state->threads;
        state->threadLeft.notify_all();
        return;
      }
    }
    Item item = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    try {
      item();
    } catch (...) {
    }
    item = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

std::size_t BlockingPool::ThreadCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::IdleThreadCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

BlockingPool& BlockingPool::Shared() {
  // Never deleted, so process exit does not wait for its threads.
  static BlockingPool* const pool = new BlockingPool();
  return *pool;
}

}  // namespace burrow::platform
