#pragma once

#include <asio.hpp>

#include <exception>
#include <memory>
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

template <typename Fn, typename Handler, typename Work>
struct BlockingJob {
  Fn fn;
  Handler handler;
  Work work;  // keeps the coroutine's context running until the result is back

  void Run() {
    using Result = std::invoke_result_t<Fn&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<Result>) {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(work, [h = std::move(handler), error]() mutable { h(error); });
    } else {
      Result result{};
      try {
        result = fn();
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(work, [h = std::move(handler), error, r = std::move(result)]() mutable { h(error, std::move(r)); });
    }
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
        using Job = detail::BlockingJob<Fn, decltype(handler), decltype(work)>;
        auto job = std::make_shared<Job>(Job{std::move(fn), std::move(handler), std::move(work)});
        pool->Post([job] { job->Run(); });
      },
      asio::use_awaitable);
}

// The same on the process's blocking pool.
template <typename Fn>
auto RunBlocking(Fn fn) {
  return RunBlocking(BlockingPool::Shared(), std::move(fn));
}

}  // namespace burrow::platform
