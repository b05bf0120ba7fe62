#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>

namespace burrow::proxy {

// Socket errors inside a coroutine come back as values, never as exceptions.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Exceptions caught by the catch-all handlers at the roots of the proxy's coroutines. A handler
// that swallows one counts it, so that tests can tell that none went by unnoticed.
inline std::atomic<int64_t> g_swallowedExceptions{0};
inline void CountSwallowed() { g_swallowedExceptions.fetch_add(1); }
inline int64_t SwallowedExceptions() { return g_swallowedExceptions.load(); }

}  // namespace burrow::proxy
