#include "platform/BlockingPool.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace burrow::platform {

struct BlockingPool::State {
  std::size_t maxThreads;
  std::chrono::milliseconds idleTime;

  std::mutex mutex;
  std::condition_variable workArrived;
  std::condition_variable threadLeft;
  std::condition_variable itemsDone;
  std::deque<Item> queue;
  std::size_t threads = 0;
  std::size_t waiting = 0;  // threads parked in workArrived, not yet woken
  std::size_t busy = 0;     // threads running an item
  bool stopping = false;
  bool settled = false;  // no thread leaves on its idle time any more

  // The handles of the threads that serve. One that leaves hands its own handle on, and joins
  // the thread that left before it: so a thread still running its exit handlers is always
  // joinable by somebody.
  std::list<std::thread> members;
  std::thread lastLeaver;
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
  state_->threadLeft.wait(lock, [&] { return state_->threads == 0; });
  JoinLastLeaver(*state_, std::move(lock));
}

void BlockingPool::Settle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->settled = true;
  state_->itemsDone.wait_for(lock, timeout, [&] { return state_->queue.empty() && state_->busy == 0; });
  JoinLastLeaver(*state_, std::move(lock));
}

void BlockingPool::Post(Item item) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(item));
  // Every queued item needs a parked thread of its own, or it would wait behind a busy one.
  if (state_->queue.size() <= state_->waiting) {
    state_->workArrived.notify_one();
    return;
  }
  if (state_->threads >= state_->maxThreads) return;
  ++state_->threads;
  const auto self = state_->members.emplace(state_->members.end());
  try {
    // The thread takes the lock before it looks at its handle, which is in place by then.
    *self = std::thread(&BlockingPool::Serve, state_, self);
  } catch (const std::system_error&) {
    state_->members.erase(self);
    --state_->threads;
    // With no thread left to take it, the item would never run.
    if (state_->threads == 0) {
      state_->queue.pop_back();
      throw;
    }
  }
}

void BlockingPool::Serve(std::shared_ptr<State> state, std::list<std::thread>::iterator self) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    while (state->queue.empty()) {
      if (state->stopping) return Leave(*state, self, std::move(lock));
      ++state->waiting;
      bool timedOut = false;
      if (state->settled) {
        state->workArrived.wait(lock);
      } else {
        timedOut = state->workArrived.wait_for(lock, state->idleTime) == std::cv_status::timeout;
      }
      --state->waiting;
      if (timedOut && state->queue.empty() && !state->settled) return Leave(*state, self, std::move(lock));
    }
    Item item = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->busy;
    lock.unlock();
    try {
      item();
    } catch (...) {
    }
    item = nullptr;  // its captures go before the lock is taken again
    lock.lock();
    if (--state->busy == 0 && state->queue.empty()) state->itemsDone.notify_all();
  }
}

void BlockingPool::Leave(State& state, std::list<std::thread>::iterator self, std::unique_lock<std::mutex> lock) {
  --state.threads;
  std::thread previous = std::exchange(state.lastLeaver, std::move(*self));
  state.members.erase(self);
  state.threadLeft.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

void BlockingPool::JoinLastLeaver(State& state, std::unique_lock<std::mutex> lock) {
  // Each leaver has joined the one before it, so this one ends after all of them.
  std::thread last = std::move(state.lastLeaver);
  lock.unlock();
  if (last.joinable()) last.join();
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
