#pragma once

#include <asio.hpp>

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace burrow::platform {

// One io_context run by a few threads: socket completions and timers. Nothing that blocks
// runs on these threads; that goes to the BlockingPool.
class IoRuntime {
 public:
  explicit IoRuntime(std::size_t threads = DefaultThreadCount());
  // Stops the context and joins its threads; must not run on one of them.
  ~IoRuntime();

  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  asio::io_context& Context() { return context_; }
  asio::any_io_executor Executor() { return context_.get_executor(); }

  // Two to four threads, by the number of processors.
  static std::size_t DefaultThreadCount();

  // The process's runtime, started at first use and never destroyed: its threads run until exit.
  static IoRuntime& Process();

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
  std::vector<std::thread> threads_;
};

}  // namespace burrow::platform
