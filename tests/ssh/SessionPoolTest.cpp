#include "ssh/SessionPool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/SshServer.h"
#include "support/SshServerSuite.h"
#include "support/StandInSession.h"

namespace burrow::ssh {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

using StandIn = test::StandInSession;

// Runs the pool on hooks that capture this fixture, so the pool must not use them once the test is
// over; TearDown therefore resets it.
class SessionPoolTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { SshSessionPool::ResetForTests(); }

  // Table tests call this again for each row, so that a row starts from an empty pool, with no
  // hooks left over from the row before.
  void Reset() {
    SshSessionPool::ResetForTests();
    lent_.clear();
    made_ = 0;
    sleeps_ = 0;
    onSleep_ = nullptr;
    makerThrows_ = nullptr;
    SshSessionPool::SetSessionMakerForTests(
        [this](const std::string& host, uint16_t port, const std::string& user, const std::string& passwd) {
          EXPECT_EQ(host, "ssh.example");
          EXPECT_EQ(port, 2222);
          EXPECT_EQ(user, "someone");
          EXPECT_EQ(passwd, "secret");
          // Counted before the possible throw, so a failed creation counts as an attempt too.
          ++made_;
          if (makerThrows_) makerThrows_();
          // Ids start at 101 and can repeat, because LendUntil sets the count back to 0. Tests
          // therefore compare pointers, not ids.
          return std::make_shared<StandIn>(100 + made_.load());
        });
    // Stands in for the real pause and returns at once. With steps of 20 ms, 51 sleeps represent
    // 1.02 seconds and 121 sleeps 2.42 seconds.
    SshSessionPool::SetSleepForTests([this](std::chrono::milliseconds step) {
      EXPECT_EQ(step, 20ms);
      ++sleeps_;
      // The hook receives the number of the current sleep, starting at 1, and runs in the middle
      // of GetOne.
      if (onSleep_) onSleep_(sleeps_);
    });
    SshSessionPool::Init(nullptr, "ssh.example", 2222, "someone", "secret");
  }

  // Lends new sessions until `count` exist and none is idle; then forgets the makes and sleeps.
  void LendUntil(int32_t count) {
    // Above 40 sessions each GetOne here goes through its full faked wait before it creates, so
    // onSleep_ should be set only afterwards. The highest target is 80: at 79 a session is still
    // made, at 80 none is, and the ASSERT would end the loop.
    while (SshSessionPool::SessionCount() < count) {
      SessionLease lease = SshSessionPool::GetOne();
      ASSERT_TRUE(lease.Session);
      // The end of a lease does not give its session back; it stays busy until Free is called with
      // it.
      lent_.push_back(std::static_pointer_cast<StandIn>(lease.Session));
    }
    made_ = 0;
    sleeps_ = 0;
  }

  // Gives back the last `n` lent sessions, oldest first.
  void GiveBack(size_t n) {
    // With 42 lent and n = 3 this frees indexes 39, 40 and 41. n must not exceed the number lent,
    // or the unsigned subtraction wraps.
    for (size_t i = lent_.size() - n; i < lent_.size(); ++i) SshSessionPool::Free(lent_[i], false);
    lent_.resize(lent_.size() - n);
  }

  static StandIn* Of(const SessionLease& lease) { return static_cast<StandIn*>(lease.Session.get()); }

  std::vector<std::shared_ptr<StandIn>> lent_;
  // Atomic because the hooks run on whichever thread called GetOne, and one test calls it from
  // several.
  std::atomic<int> made_{0};
  std::atomic<int> sleeps_{0};
  std::function<void(int)> onSleep_;
  std::function<void()> makerThrows_;
};

TEST_F(SessionPoolTest, TheCountDecidesBetweenCreatingWaitingAndRefusing) {
  struct Case {
    int32_t count;
    int sleeps;  // the attempts to take an idle session are one more
    bool created;
  };
  // The rows sit on both sides of each limit. Up to 40 sessions a new one is made at once, from 41
  // it comes after 51 sleeps, from 51 after 121 sleeps, and at 80 the pool refuses without
  // waiting.
  const Case cases[] = {
      {0, 0, true},    {40, 0, true},   {41, 51, true}, {50, 51, true},
      {51, 121, true}, {79, 121, true}, {80, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    Reset();
    LendUntil(c.count);
    LogCapture log;
    const SessionLease lease = SshSessionPool::GetOne();
    EXPECT_EQ(sleeps_, c.sleeps);
    EXPECT_EQ(made_, c.created ? 1 : 0);
    EXPECT_EQ(lease.Session != nullptr, c.created);
    EXPECT_FALSE(lease.FromPool);
    EXPECT_EQ(SshSessionPool::SessionCount(), c.count + (c.created ? 1 : 0));
    EXPECT_EQ(SshSessionPool::BusyCount(), c.count + (c.created ? 1 : 0));
    // Neither the wait nor the refusal writes to the log; a refused caller learns of it only from
    // the empty lease.
    EXPECT_EQ(log.Text(), "");
  }
}

TEST_F(SessionPoolTest, ASessionGivenBackDuringTheWaitIsLent) {
  struct Case {
    int32_t count;
    int atSleep;
  };
  // The last sleep of each wait is followed by one more attempt.
  const Case cases[] = {{41, 1}, {41, 51}, {79, 1}, {79, 121}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " at sleep " << c.atSleep);
    Reset();
    LendUntil(c.count);
    const std::shared_ptr<StandIn> returned = lent_.front();
    onSleep_ = [&](int sleep) {
      // This runs on the thread that is waiting inside GetOne, so GetOne must not hold a lock
      // during its sleep that Free needs.
      if (sleep == c.atSleep) SshSessionPool::Free(returned, false);
    };
    const SessionLease lease = SshSessionPool::GetOne();
    EXPECT_EQ(lease.Session, returned);
    EXPECT_TRUE(lease.FromPool);
    EXPECT_EQ(sleeps_, c.atSleep);
    EXPECT_EQ(made_, 0);
    EXPECT_EQ(SshSessionPool::SessionCount(), c.count);
    // The hand-back lowers the busy count by one and the new lease raises it again, so with 41
    // sessions it ends at 41.
    EXPECT_EQ(SshSessionPool::BusyCount(), c.count);
  }
}

TEST_F(SessionPoolTest, ADeadSessionTakenDuringTheWaitIsDestroyedAndANewOneMadeAtOnce) {
  // 45 lies in the range that would wait for 51 sleeps, so ending after 3 shows that the dead
  // session cut the wait short.
  LendUntil(45);
  const std::shared_ptr<StandIn> returned = lent_.front();
  onSleep_ = [&](int sleep) {
    if (sleep != 3) return;
    SshSessionPool::Free(returned, false);
    returned->dead = true;  // after the hand-back's own check
  };
  const SessionLease lease = SshSessionPool::GetOne();
  ASSERT_TRUE(lease.Session);
  EXPECT_NE(lease.Session, returned);
  EXPECT_FALSE(lease.FromPool);
  EXPECT_EQ(sleeps_, 3);
  EXPECT_EQ(made_, 1);
  EXPECT_EQ(returned->releases, 1);
  // One session was destroyed and one made: 45 - 1 + 1.
  EXPECT_EQ(SshSessionPool::SessionCount(), 45);
}

TEST_F(SessionPoolTest, SessionsAreLentInTheOrderTheyCameBack) {
  LendUntil(3);
  // Copied first, because GiveBack removes the pointers from lent_.
  const auto a = lent_[0], b = lent_[1], c = lent_[2];
  GiveBack(3);
  EXPECT_EQ(SshSessionPool::IdleCount(), 3u);
  for (const auto& expected : {a, b, c}) {
    const SessionLease lease = SshSessionPool::GetOne();
    EXPECT_EQ(lease.Session, expected);
    EXPECT_TRUE(lease.FromPool);
  }
  EXPECT_EQ(made_, 0);
}

TEST_F(SessionPoolTest, DeadIdleSessionsGoOneByOneBeforeTheCountIsRead) {
  LendUntil(42);
  std::vector<std::shared_ptr<StandIn>> dead(lent_.end() - 3, lent_.end());
  GiveBack(3);
  // Marked only after the hand-back, whose check would otherwise have dropped them before they
  // became idle.
  for (const auto& session : dead) session->dead = true;
  // 42 would mean a wait; with the three gone the count is 39 and a session is made at once.
  const SessionLease lease = SshSessionPool::GetOne();
  ASSERT_TRUE(lease.Session);
  EXPECT_FALSE(lease.FromPool);
  EXPECT_EQ(sleeps_, 0);
  EXPECT_EQ(made_, 1);
  for (const auto& session : dead) {
    EXPECT_EQ(session->checks, 2);  // one at the hand-back, one before lending
    EXPECT_EQ(session->releases, 1);
  }
  // 42 minus the three dead ones plus the new one.
  EXPECT_EQ(SshSessionPool::SessionCount(), 40);
  EXPECT_EQ(SshSessionPool::IdleCount(), 0u);
}

TEST_F(SessionPoolTest, FreeKeepsOrDropsByIdleCountBrokenMarkAndCheck) {
  struct Case {
    size_t idle;
    bool broken;
    bool dead;
    bool checked;
    bool kept;
  };
  // Where checked is false, the idle count, in the first row together with the caller's broken
  // mark, has settled the matter before any check. In the other rows the outcome follows dead
  // alone, whatever the caller reported.
  const Case cases[] = {
      {3, true, false, false, false},   // reported broken with more than 2 idle: dropped unchecked
      {2, true, false, true, true},     // with 2 idle the pool's own check decides
      {0, true, true, true, false},
      {24, false, false, true, true},   // the 25th idle session is kept
      {25, false, false, false, false}, // a 26th is not
      {0, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.idle << " idle, broken " << c.broken << ", dead " << c.dead);
    Reset();
    // One more than the wanted idle count: the extra one is the session under test. The largest
    // case needs 26, well below the 41 at which lending begins to wait.
    LendUntil(static_cast<int32_t>(c.idle) + 1);
    const std::shared_ptr<StandIn> session = lent_.front();
    // Taken out of lent_ so that GiveBack returns only the others.
    lent_.erase(lent_.begin());
    GiveBack(c.idle);
    session->dead = c.dead;
    SshSessionPool::Free(session, c.broken);
    EXPECT_EQ(session->checks, c.checked ? 1 : 0);
    EXPECT_EQ(session->releases, c.kept ? 0 : 1);
    EXPECT_EQ(SshSessionPool::IdleCount(), c.idle + (c.kept ? 1 : 0));
    EXPECT_EQ(SshSessionPool::SessionCount(), static_cast<int32_t>(c.idle) + (c.kept ? 1 : 0));
    EXPECT_EQ(SshSessionPool::BusyCount(), 0);
  }
}

TEST_F(SessionPoolTest, InitFreeOfNothingAndTheCounters) {
  EXPECT_EQ(SshSessionPool::SessionCount(), 0);
  // A null session must leave the counters alone, or the busy count would drop to -1 here. A
  // caller may thus hand back the empty lease of a refusal.
  SshSessionPool::Free(nullptr, true);
  EXPECT_EQ(SshSessionPool::BusyCount(), 0);

  // The start-up session is idle at once, counted, and not checked until it is lent.
  auto first = std::make_shared<StandIn>(1);
  SshSessionPool::Init(first, "ssh.example", 2222, "someone", "secret");
  EXPECT_EQ(SshSessionPool::SessionCount(), 1);
  EXPECT_EQ(SshSessionPool::IdleCount(), 1u);
  EXPECT_EQ(SshSessionPool::BusyCount(), 0);
  EXPECT_EQ(first->checks, 0);
  const SessionLease lease = SshSessionPool::GetOne();
  EXPECT_EQ(lease.Session, first);
  EXPECT_TRUE(lease.FromPool);
  EXPECT_EQ(first->checks, 1);
  EXPECT_EQ(SshSessionPool::BusyCount(), 1);
  SshSessionPool::Free(nullptr, false);
  EXPECT_EQ(SshSessionPool::BusyCount(), 1);

  SshSessionPool::AddBytesUp(5);
  // The shift gives a number beyond 32 bits, so the totals have to be kept in 64 bits and the
  // earlier 5 must survive the addition.
  SshSessionPool::AddBytesUp(1ll << 40);
  SshSessionPool::AddBytesDown(7);
  EXPECT_EQ(SshSessionPool::BytesUp(), (1ll << 40) + 5);
  EXPECT_EQ(SshSessionPool::BytesDown(), 7);
}

TEST_F(SessionPoolTest, AFailedCreationLogsItsLineAndTakesTheCountBack) {
  makerThrows_ = [] { throw SshCreateException(); };
  LogCapture log;
  const SessionLease lease = SshSessionPool::GetOne();
  EXPECT_EQ(lease.Session, nullptr);
  EXPECT_FALSE(lease.FromPool);
  // Both counters must return to 0, or failed creations would gradually use up the limit of 80
  // sessions.
  EXPECT_EQ(SshSessionPool::SessionCount(), 0);
  EXPECT_EQ(SshSessionPool::BusyCount(), 0);
  EXPECT_THAT(log.Text(), testing::EndsWith("] " + LogCapture::Line("创建SSH会话对象失败: Failed to create ssh session", 6)));
}

// Lets the test hold logins in the maker and count how many are in there at once.
class LoginGate {
 public:
  void Enter() {
    std::unique_lock lock(lock_);
    maxInside_ = std::max(maxInside_, ++inside_);
    opened_.wait(lock, [this] { return open_; });
    --inside_;
  }
  void Open() {
    {
      const std::lock_guard lock(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }
  int Inside() {
    const std::lock_guard lock(lock_);
    return inside_;
  }
  int MaxInside() {
    const std::lock_guard lock(lock_);
    return maxInside_;
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
  int inside_ = 0;
  int maxInside_ = 0;
};

TEST_F(SessionPoolTest, LoginsInFlightAreBoundedAndAWaiterTakesASessionGivenBack) {
  constexpr int kCallers = 20;
  static_assert(kCallers + 1 <= SshSessionPool::kCreateAtOnceMax, "every caller creates at once");
  LendUntil(1);
  const std::shared_ptr<StandIn> returned = lent_.front();
  LoginGate gate;
  makerThrows_ = [&gate] { gate.Enter(); };

  std::vector<SessionLease> leases(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { leases[i] = SshSessionPool::GetOne(); });
  const int32_t waiting = kCallers - SshSessionPool::kLoginsInFlightMax;
  ASSERT_TRUE(test::Eventually([&] {
    return gate.Inside() == SshSessionPool::kLoginsInFlightMax && SshSessionPool::LoginWaiters() == waiting;
  })) << gate.Inside() << " logging in, " << SshSessionPool::LoginWaiters() << " waiting";
  EXPECT_EQ(SshSessionPool::LoginsInFlight(), SshSessionPool::kLoginsInFlightMax);
  // Those waiting already count, as a session being made does.
  EXPECT_EQ(SshSessionPool::SessionCount(), 1 + kCallers);

  // A session given back goes to one of the waiters, and no login starts for it.
  SshSessionPool::Free(returned, false);
  // The waiter stops counting as one before it takes the session from the queue.
  ASSERT_TRUE(test::Eventually([&] {
    return SshSessionPool::LoginWaiters() == waiting - 1 && SshSessionPool::IdleCount() == 0u;
  }));
  EXPECT_EQ(gate.Inside(), SshSessionPool::kLoginsInFlightMax);
  EXPECT_EQ(SshSessionPool::IdleCount(), 0u);
  EXPECT_EQ(SshSessionPool::SessionCount(), kCallers);

  gate.Open();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(gate.MaxInside(), SshSessionPool::kLoginsInFlightMax);
  EXPECT_EQ(made_, kCallers - 1);
  int fromPool = 0;
  for (const SessionLease& lease : leases) {
    ASSERT_TRUE(lease.Session);
    if (lease.FromPool) {
      ++fromPool;
      EXPECT_EQ(lease.Session, returned);
    }
  }
  EXPECT_EQ(fromPool, 1);
  EXPECT_EQ(returned->checks, 2);  // at the hand-back and before it was lent again
  EXPECT_EQ(SshSessionPool::SessionCount(), kCallers);
  EXPECT_EQ(SshSessionPool::BusyCount(), kCallers);
  EXPECT_EQ(SshSessionPool::LoginsInFlight(), 0);
  EXPECT_EQ(SshSessionPool::LoginWaiters(), 0);
}

// A session that passed the hand-back's check but fails the waiter's is destroyed, and the waiter
// goes on waiting for a login slot.
TEST_F(SessionPoolTest, ADeadSessionTakenByAWaiterIsDestroyedAndTheWaitGoesOn) {
  LendUntil(1);
  const std::shared_ptr<StandIn> returned = lent_.front();
  lent_.clear();
  LoginGate gate;
  makerThrows_ = [&gate] { gate.Enter(); };
  constexpr int kCallers = SshSessionPool::kLoginsInFlightMax + 1;
  std::vector<SessionLease> leases(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { leases[i] = SshSessionPool::GetOne(); });
  ASSERT_TRUE(test::Eventually([&] { return SshSessionPool::LoginWaiters() == 1; }));

  returned->diesAtCheck = 2;
  SshSessionPool::Free(returned, false);
  ASSERT_TRUE(test::Eventually([&] { return returned->releases == 1 && SshSessionPool::LoginWaiters() == 1; }));
  EXPECT_EQ(returned->checks, 2);
  EXPECT_EQ(SshSessionPool::IdleCount(), 0u);
  EXPECT_EQ(SshSessionPool::SessionCount(), kCallers);

  gate.Open();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(made_, kCallers);
  for (const SessionLease& lease : leases) {
    EXPECT_TRUE(lease.Session);
    EXPECT_FALSE(lease.FromPool);
  }
  EXPECT_EQ(SshSessionPool::SessionCount(), kCallers);
  EXPECT_EQ(gate.MaxInside(), SshSessionPool::kLoginsInFlightMax);
}

TEST_F(SessionPoolTest, ADroppedLoginIsTriedAgainAfterAPauseAndOtherFailuresAreNot) {
  struct Case {
    const char* name;
    int failures;              // how many attempts fail, the first ones
    std::function<void()> fail;
    int attempts;
    bool lent;
    std::string line;          // empty: none
    int color;
  };
  const auto dropped = [] { throw SshConnectDroppedException(); };
  const int retries = SshSessionPool::kDroppedLoginRetries;
  const Case cases[] = {
      {"dropped once", 1, dropped, 2, true, "", 0},
      {"dropped until the last try", retries, dropped, retries + 1, true, "", 0},
      {"dropped every time", 1000, dropped, retries + 1, false, "* 创建SSH会话对象失败：无法连接到SSH服务器", 12},
      {"no connection", 1000, [] { throw SshConnectException(); }, 1, false,
       "* 创建SSH会话对象失败：无法连接到SSH服务器", 12},
      {"refused password", 1000, [] { throw SshLoginException(1); }, 1, false,
       "* 创建SSH会话失败：SSH服务器端登录用户名或密码有错", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    std::vector<std::chrono::milliseconds> pauses;
    int32_t inFlightDuringPause = -1;
    SshSessionPool::SetSleepForTests([&](std::chrono::milliseconds pause) {
      pauses.push_back(pause);
      inFlightDuringPause = std::max(inFlightDuringPause, SshSessionPool::LoginsInFlight());
    });
    makerThrows_ = [&] {
      if (made_ <= c.failures) c.fail();
    };
    LogCapture log;
    const SessionLease lease = SshSessionPool::GetOne();
    EXPECT_EQ(made_, c.attempts);
    EXPECT_EQ(lease.Session != nullptr, c.lent);
    EXPECT_FALSE(lease.FromPool);
    ASSERT_EQ(pauses.size(), static_cast<size_t>(c.attempts - 1));
    for (const auto pause : pauses) {
      EXPECT_GE(pause, SshSessionPool::kDroppedLoginPauseMin);
      EXPECT_LE(pause, SshSessionPool::kDroppedLoginPauseMax);
    }
    if (!pauses.empty()) {
      EXPECT_EQ(inFlightDuringPause, 0) << "a slot was held through the pause";
    }
    EXPECT_EQ(SshSessionPool::SessionCount(), c.lent ? 1 : 0);
    EXPECT_EQ(SshSessionPool::LoginsInFlight(), 0);
    const std::string text = log.Text();
    if (c.line.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_THAT(text, testing::EndsWith("] " + LogCapture::Line(c.line, c.color)));
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
  }
}

TEST_F(SessionPoolTest, ManyThreadsLendingAndGivingBackKeepTheCountsRight) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        SessionLease lease = SshSessionPool::GetOne();
        // Every seventh return is reported broken, shifted by the thread number so that the
        // threads do not do so in the same round. This mixes keeping, dropping and creating.
        if (lease.Session) SshSessionPool::Free(std::move(lease.Session), (i + t) % 7 == 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(SshSessionPool::BusyCount(), 0);
  // Once all threads have finished nothing is lent, so each counted session must be an idle one; a
  // lost update would show as a difference.
  EXPECT_EQ(SshSessionPool::SessionCount(), static_cast<int32_t>(SshSessionPool::IdleCount()));
  EXPECT_LE(SshSessionPool::IdleCount(), SshSessionPool::kIdleKeepMax);
}

// The real login behind CreateNew, against the real sshd.
class SessionPoolLoginTest : public test::SshServerSuite {
 protected:
  void SetUp() override {
    SshServerSuite::SetUp();
    // A skip in the base set-up only leaves that function, so this one has to stop by itself.
    if (IsSkipped()) return;
    SshSessionPool::ResetForTests();
  }
  void TearDown() override { SshSessionPool::ResetForTests(); }
};


TEST_F(SessionPoolLoginTest, EachKindOfFailedLoginHasItsLineAndColour) {
  struct Case {
    const char* name;
    uint16_t port;  // 0: the test server's
    bool goodPassword;
    std::string line;
    int color;
  };
  // The three rows fail at different stages: at the password, at the connection, and at the
  // argument check, since 21 lies just below the lowest accepted port.
  const Case cases[] = {
      {"refused password", 0, false, "* 创建SSH会话失败：SSH服务器端登录用户名或密码有错", 6},
      {"nothing listening", test::UnusedLoopbackPort(), true, "* 创建SSH会话对象失败：无法连接到SSH服务器", 12},
      {"port out of range", 21, true, "创建SSH会话对象失败: port error.", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SshSessionPool::ResetForTests();
    // Without a start-up session the pool is empty, so GetOne has to try the login itself.
    SshSessionPool::Init(nullptr, test::SshServer::kHost, c.port ? c.port : server_->Port(), account_.user,
                         c.goodPassword ? account_.passwd : account_.passwd + "-wrong");
    LogCapture log;
    const SessionLease lease = SshSessionPool::GetOne();
    EXPECT_EQ(lease.Session, nullptr);
    EXPECT_FALSE(lease.FromPool);
    EXPECT_EQ(SshSessionPool::SessionCount(), 0);
    const std::string text = log.Text();
    EXPECT_THAT(text, testing::EndsWith("] " + LogCapture::Line(c.line, c.color)));
    // One failure gives exactly one line of log.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

// A process with no descriptor left cannot reach any server: the line says so, not that the
// server could not be reached.
TEST_F(SessionPoolLoginTest, ALoginWithNoDescriptorLeftNamesTheCause) {
  SshSessionPool::Init(nullptr, test::SshServer::kHost, server_->Port(), account_.user, account_.passwd);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> filler;
  LogCapture log;
  {
    // Every descriptor below a limit just above those in use is taken, then the login runs.
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    const SessionLease lease = SshSessionPool::GetOne();
    for (const int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(lease.Session, nullptr);
  }
  EXPECT_THAT(log.Text(), testing::EndsWith("] " + LogCapture::Line("* 创建SSH会话对象失败：Too many open files", 6)));
  EXPECT_EQ(SshSessionPool::SessionCount(), 0);
}

// sshd past its MaxStartups drops the login; once the connection that filled it has gone, the
// login tried again after the pause gets in, and no failure is written.
TEST_F(SessionPoolLoginTest, ALoginDroppedPastMaxStartupsIsTriedAgainAndGetsIn) {
  test::SshServerOptions options;
  options.maxStartups = "1";
  test::SshServer server(options);
  server.Start();
  server.TrustKey();
  int silent = server.OpenSilentConnection();
  const uint16_t silentPort = test::SshServer::LocalPortOf(silent);
  const size_t mark = server.LogMark();
  int pauses = 0;
  SshSessionPool::SetSleepForTests([&](std::chrono::milliseconds pause) {
    if (++pauses == 1) {
      EXPECT_TRUE(server.WaitForLog("past MaxStartups", mark)) << server.LogSince(mark);
      close(silent);
      silent = -1;
      // Closed with sshd's greeting unread, it ends in a reset.
      EXPECT_TRUE(server.WaitForLog("by 127.0.0.1 port " + std::to_string(silentPort), mark)) << server.LogSince(mark);
    }
    std::this_thread::sleep_for(pause);
  });
  SshSessionPool::Init(nullptr, test::SshServer::kHost, server.Port(), account_.user, account_.passwd);
  LogCapture log;
  const SessionLease lease = SshSessionPool::GetOne();
  ASSERT_TRUE(lease.Session);
  EXPECT_FALSE(lease.Session->IsInvalid());
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(server.WaitForLog("Accepted password for " + account_.user, mark));
  if (silent >= 0) close(silent);
}

TEST_F(SessionPoolLoginTest, ARealSessionIsLentMadeAndTakenBack) {
  auto first = std::make_shared<LibSsh_Session>(test::SshServer::kHost, server_->Port(), account_.user, account_.passwd);
  SshSessionPool::Init(first, test::SshServer::kHost, server_->Port(), account_.user, account_.passwd);
  const SessionLease idle = SshSessionPool::GetOne();
  EXPECT_EQ(idle.Session, first);
  EXPECT_TRUE(idle.FromPool);
  const SessionLease made = SshSessionPool::GetOne();
  ASSERT_TRUE(made.Session);
  EXPECT_FALSE(made.FromPool);
  EXPECT_FALSE(made.Session->IsInvalid());
  EXPECT_EQ(SshSessionPool::SessionCount(), 2);
  // The pool's logins, like the start-up one, send without Nagle's delay.
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  EXPECT_EQ(getsockopt(LibSshApis::SSH_Get_Fd(made.Session->Handle()), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_EQ(noDelay, 1);

  SshSessionPool::Free(made.Session, false);
  SshSessionPool::Free(idle.Session, false);
  EXPECT_EQ(SshSessionPool::IdleCount(), 2u);
  EXPECT_EQ(SshSessionPool::BusyCount(), 0);
  EXPECT_EQ(SshSessionPool::GetOne().Session, made.Session);
}

}  // namespace
}  // namespace burrow::ssh
