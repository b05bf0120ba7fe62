/*
 * Runs one io_context on a fixed set of threads; a work guard keeps them in run() even while
 * nothing is pending.
 */
#include "platform/IoRuntime.h"

#include <algorithm>

namespace burrow::platform {

IoRuntime::IoRuntime(std::size_t threads) : keepRunning_(asio::make_work_guard(context_)) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

IoRuntime::~IoRuntime() {
  keepRunning_.reset();
  // Handlers still queued are abandoned; the joins wait only for those already running.
  context_.stop();
  for (auto& thread : threads_) thread.join();
}

std::size_t IoRuntime::DefaultThreadCount() {
  // hardware_concurrency() may return 0 for "unknown"; that becomes 2.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

IoRuntime& IoRuntime::Process() {
  static IoRuntime* const runtime = new IoRuntime();
  return *runtime;
}

}  // namespace burrow::platform
