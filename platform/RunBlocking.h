#pragma once

#include <asio.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/BlockingPool.h"

namespace burrow::platform {
namespace detail {

template <typename T>
struct BlockingSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

// The jobs that have yet to hand their result to one execution context. Its destruction waits
// for them: a job's post still runs on the pool thread after the result has been taken, and a
// context destroyed meanwhile would be written to after it was freed.
class PendingResults : public asio::execution_context::service {
 public:
  using key_type = PendingResults;
  static inline asio::execution_context::id id;

  explicit PendingResults(asio::execution_context& context) : asio::execution_context::service(context) {}

  void Enter() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  // The job's last touch of the context: nothing of it may run after this.
  void Leave() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) left_.notify_all();
  }

 private:
  // The context's destruction shuts its services down in reverse order of creation, so this runs
  // while the scheduler that the jobs post to is still whole.
  void shutdown() override {
    std::unique_lock lock(mutex_);
    left_.wait(lock, [this] { return count_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable left_;
  std::size_t count_ = 0;
};

template <typename Fn, typename Handler, typename Work>
struct BlockingJob {
  Fn fn;
  Handler handler;
  Work work;  // keeps the coroutine's context running until the result is back
  PendingResults* pending;

  void Run() {
    using Result = std::invoke_result_t<Fn&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<Result>) {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
      Deliver([h = std::move(handler), error]() mutable { h(error); });
    } else {
      Result result{};
      try {
        result = fn();
      } catch (...) {
        error = std::current_exception();
      }
      Deliver([h = std::move(handler), error, r = std::move(result)]() mutable { h(error, std::move(r)); });
    }
  }

 private:
  // Posts the completion through an executor that tracks no work: the completion itself holds
  // the tracked one, so that it is let go on the context's own thread, never here afterwards.
  template <typename Completion>
  void Deliver(Completion completion) {
    {
      auto untracked = asio::prefer(work, asio::execution::outstanding_work.untracked);
      asio::post(untracked, [c = std::move(completion), w = std::move(work)]() mutable { c(); });
    }
    pending->Leave();
  }
};

}  // namespace detail

// Runs the blocking function `fn` on `pool` and resumes the awaiting coroutine on the
// coroutine's own executor with fn's result, or rethrows there what fn threw. No thread of the
// coroutine's executor is held meanwhile. A result type must be default-constructible.
template <typename Fn>
auto RunBlocking(BlockingPool& pool, Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  static_assert(std::is_void_v<Result> || std::is_default_constructible_v<Result>);
  return asio::async_initiate<const asio::use_awaitable_t<>&, typename detail::BlockingSignature<Result>::type>(
      [pool = &pool, fn = std::move(fn)](auto handler) mutable {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto& pending = asio::use_service<detail::PendingResults>(asio::query(work, asio::execution::context));
        pending.Enter();
        using Job = detail::BlockingJob<Fn, decltype(handler), decltype(work)>;
        auto job = std::make_shared<Job>(Job{std::move(fn), std::move(handler), std::move(work), &pending});
        try {
          pool->Post([job] { job->Run(); });
        } catch (...) {
          pending.Leave();
          throw;
        }
      },
      asio::use_awaitable);
}

// The same on the process's blocking pool.
template <typename Fn>
auto RunBlocking(Fn fn) {
  return RunBlocking(BlockingPool::Shared(), std::move(fn));
}

}  // namespace burrow::platform
