/*
 * Exercises a thread pool for blocking work, and RunBlocking, through which a coroutine awaits
 * such work. The pool tests steer their items with latches and promises and then read the thread
 * counts; a count that changes later, on the pool's own threads, is polled with Eventually. The
 * coroutine tests spawn on an IoRuntime and mostly collect results through futures with a 30 s
 * bound, so that a hang becomes a failure. Teardown is tested too: which of pool, runtime and item
 * may end first, and who waits for whom.
 */
#include "platform/BlockingPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/Eventually.h"
#include "platform/IoRuntime.h"
#include "platform/RunBlocking.h"

namespace burrow::platform {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

TEST(BlockingPoolTest, EveryItemStartsAtOnceOnItsOwnThread) {
  constexpr int kItems = 40;
  BlockingPool pool;
  // With fewer than 40 threads this latch never reaches zero, so a pool that queued an item would
  // hang at done.wait() instead of failing an expectation.
  std::latch allStarted(kItems);
  std::latch done(kItems);
  for (int i = 0; i < kItems; ++i) {
    // Each item waits for all the others: it finishes only if all run at the same time.
    pool.Post([&] {
      allStarted.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(pool.ThreadCount(), static_cast<std::size_t>(kItems));
}

TEST(BlockingPoolTest, AnIdleThreadTakesTheNextItem) {
  BlockingPool pool;
  std::promise<void> first;
  pool.Post([&] { first.set_value(); });
  first.get_future().wait();
  // The promise is set inside the item, so its thread may still be busy when the wait returns.
  // Without this poll the second Post could find no idle thread and start another.
  ASSERT_TRUE(Eventually([&] { return pool.IdleThreadCount() == 1; }));

  std::promise<void> second;
  pool.Post([&] { second.set_value(); });
  second.get_future().wait();
  EXPECT_EQ(pool.ThreadCount(), 1u);
}

TEST(BlockingPoolTest, AtTheCapItemsQueueUntilAThreadIsFree) {
  BlockingPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    // The shared future is captured by value, so that each item waits on its own copy.
    pool.Post([&, released] {
      released.wait();
      ++finished;
    });
  }
  // Two items hold both threads at released.wait(), so the third can only be queued: the count is
  // 2, not 3.
  EXPECT_EQ(pool.ThreadCount(), 2u);
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return finished == 3; }));
  EXPECT_EQ(pool.ThreadCount(), 2u);
}

TEST(BlockingPoolTest, IdleThreadsLeave) {
  // At most 8 threads, and a thread without work leaves after 20 ms.
  BlockingPool pool(8, 20ms);
  std::latch done(3);
  for (int i = 0; i < 3; ++i) pool.Post([&] { done.count_down(); });
  done.wait();
  EXPECT_TRUE(Eventually([&] { return pool.ThreadCount() == 0; }));

  // An empty pool is not a finished one: the next Post has to start a thread again.
  std::promise<void> again;
  pool.Post([&] { again.set_value(); });
  again.get_future().wait();
}

TEST(BlockingPoolTest, AThrowingItemLeavesThePoolWorking) {
  // With a cap of one, the second item can run only if the throw neither ended the process nor
  // left the single place taken.
  BlockingPool pool(1);
  pool.Post([] { throw std::runtime_error("dropped"); });
  std::promise<void> next;
  pool.Post([&] { next.set_value(); });
  next.get_future().wait();
  EXPECT_EQ(pool.ThreadCount(), 1u);
}

TEST(BlockingPoolTest, DestructionRunsWhatIsQueued) {
  // Declared outside the block, because the items still write to it while the pool is being
  // destroyed.
  std::atomic<int> ran{0};
  {
    BlockingPool pool(1);
    for (int i = 0; i < 5; ++i) pool.Post([&] {
      std::this_thread::sleep_for(1ms);
      ++ran;
    });
  }
  EXPECT_EQ(ran, 5);
}

// Runs when its thread ends, after the thread has left the pool, as a library's per-thread
// clean-up does; slow, so that a wait that does not cover it is seen.
struct SlowThreadExit {
  // Set by the item that runs on the thread. The flag must outlive the thread, not just the item.
  std::atomic<bool>* ended = nullptr;
  ~SlowThreadExit() {
    std::this_thread::sleep_for(100ms);
    if (ended != nullptr) *ended = true;
  }
};

// Returns once the item has run, which is before its thread ends; the flag turns true only after
// the slow exit.
void PostWithSlowThreadExit(BlockingPool& pool, std::atomic<bool>& ended) {
  std::promise<void> ran;
  pool.Post([&] {
    // Constructed when the thread first passes here and destroyed when that thread ends, not when
    // the item returns.
    thread_local SlowThreadExit onExit;
    onExit.ended = &ended;
    ran.set_value();
  });
  ran.get_future().wait();
}

TEST(BlockingPoolTest, ThePoolsEndWaitsUntilEveryThreadHasEnded) {
  std::atomic<bool> ended{false};
  {
    BlockingPool pool;
    PostWithSlowThreadExit(pool, ended);
  }
  // Still false if the destructor had returned during the 100 ms of the thread's exit.
  EXPECT_TRUE(ended);
}

TEST(BlockingPoolTest, SettleWaitsForAThreadThatLeftToEnd) {
  std::atomic<bool> ended{false};
  BlockingPool pool(8, 20ms);
  PostWithSlowThreadExit(pool, ended);
  // The count drops to 0 while the thread is still in its slow exit, so Settle must wait for a
  // thread that is no longer counted.
  ASSERT_TRUE(Eventually([&] { return pool.ThreadCount() == 0; }));
  pool.Settle(30s);
  EXPECT_TRUE(ended);
}

TEST(BlockingPoolTest, SettleWaitsForTheItemsAndThenNoThreadLeaves) {
  BlockingPool pool(8, 20ms);
  std::atomic<bool> finished{false};
  pool.Post([&] {
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  pool.Settle(30s);
  EXPECT_TRUE(finished);
  std::this_thread::sleep_for(200ms);  // ten idle times
  EXPECT_EQ(pool.ThreadCount(), 1u);

  // A settled pool still takes items, and the thread it kept runs them.
  std::promise<void> again;
  pool.Post([&] { again.set_value(); });
  again.get_future().wait();
  EXPECT_EQ(pool.ThreadCount(), 1u);
}

TEST(BlockingPoolTest, SettleGivesUpOnAStuckItemAtItsTimeout) {
  BlockingPool pool;
  std::promise<void> release;
  std::latch started(1);
  pool.Post([&] {
    started.count_down();
    release.get_future().wait();
  });
  // Makes sure that the item is running, not merely queued, when Settle is called.
  started.wait();
  pool.Settle(50ms);
  // Needed before the pool's destructor, which waits for the item and would otherwise never
  // return.
  release.set_value();
}

class RunBlockingTest : public ::testing::Test {
 protected:
  // Blocks the calling test thread while the runtime's threads run the coroutine; get() rethrows
  // what the coroutine threw.
  template <typename T>
  T Await(asio::awaitable<T> awaitable) {
    auto future = asio::co_spawn(io_.Executor(), std::move(awaitable), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("awaitable hung");
    return future.get();
  }

  // Declared before the runtime and so destroyed after it: the runtime's end may wait for results
  // that this pool has yet to deliver.
  BlockingPool pool_;
  IoRuntime io_{2};
};

TEST_F(RunBlockingTest, ResumesOnTheCoroutinesExecutorWithTheResult) {
  // The runtime has two threads, so resuming on one of them is not enough:
  // running_in_this_thread() holds only when the strand itself resumed the coroutine.
  auto strand = asio::make_strand(io_.Context());
  std::thread::id poolThread;
  auto result = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::pair<int, bool>> {
        const int value = co_await RunBlocking(pool_, [&] {
          poolThread = std::this_thread::get_id();
          return 42;
        });
        co_return std::pair{value, strand.running_in_this_thread()};
      },
      asio::use_future);
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), (std::pair{42, true}));
  // A default id would mean that the function never stored its thread.
  EXPECT_NE(poolThread, std::thread::id());
  EXPECT_NE(poolThread, std::this_thread::get_id());
}

TEST_F(RunBlockingTest, AThrownErrorIsRethrownInTheCoroutine) {
  auto throwing = [&]() -> asio::awaitable<int> {
    // The return type is spelled out because a lambda that only throws would be deduced as void,
    // which is the case tested next.
    co_return co_await RunBlocking(pool_, []() -> int { throw std::out_of_range("index"); });
  };
  EXPECT_THROW(Await(throwing()), std::out_of_range);

  auto throwingVoid = [&]() -> asio::awaitable<void> {
    co_await RunBlocking(pool_, [] { throw std::logic_error("void"); });
  };
  EXPECT_THROW(Await(throwingVoid()), std::logic_error);
}

TEST_F(RunBlockingTest, ManyAtOnceNeverHoldAnIoThread) {
  // Far more blocked functions than I/O threads: each waits until all have started.
  constexpr int kCalls = 32;
  // With 32 calls on two I/O threads, functions that blocked those threads would never all arrive,
  // and the futures would time out.
  std::latch allStarted(kCalls);
  std::atomic<int> sum{0};
  auto one = [&](int i) -> asio::awaitable<void> {
    const int value = co_await RunBlocking(pool_, [&, i] {
      allStarted.arrive_and_wait();
      return i;
    });
    sum += value;
  };
  std::vector<std::future<void>> all;
  for (int i = 0; i < kCalls; ++i) all.push_back(asio::co_spawn(io_.Executor(), one(i), asio::use_future));
  for (auto& f : all) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    f.get();
  }
  // 0 + 1 + ... + 31 = 496, so a lost or repeated result shows.
  EXPECT_EQ(sum, kCalls * (kCalls - 1) / 2);
}

// A runtime may end as soon as its coroutine has the result: the pool thread that delivered it
// touches the runtime no more (the sanitizer builds see it when it does).
TEST(RunBlockingLifetimeTest, ARuntimeMayEndAsSoonAsTheResultIsTaken) {
  BlockingPool pool;
  for (int i = 0; i < 200; ++i) {
    // Each round destroys its runtime right after get(), while the pool thread may still be
    // finishing the delivery; 200 rounds give that overlap many chances.
    IoRuntime io(1);
    auto result = asio::co_spawn(
        io.Executor(), [&]() -> asio::awaitable<int> { co_return co_await RunBlocking(pool, [i] { return i; }); },
        asio::use_future);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), i);
  }
}

// A runtime that ends while a blocking function still runs waits for its result to be handed
// over; the coroutine never resumes.
TEST(RunBlockingLifetimeTest, ARuntimeThatEndsFirstWaitsForTheResultsStillToCome) {
  BlockingPool pool;
  std::latch started(1);
  std::promise<void> release;
  std::atomic<bool> resumed{false};
  // Declared outside the block, since it must go on running while the runtime's destructor waits
  // for the item it releases.
  std::thread releaser;
  {
    IoRuntime io(1);
    asio::co_spawn(
        io.Executor(),
        [&]() -> asio::awaitable<void> {
          co_await RunBlocking(pool, [&] {
            started.count_down();
            release.get_future().wait();
          });
          resumed = true;
        },
        asio::detached);
    // Without this the runtime could end before the function had begun, and nothing would be
    // outstanding.
    started.wait();
    // Let the function return while the runtime is being destroyed.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace burrow::platform
