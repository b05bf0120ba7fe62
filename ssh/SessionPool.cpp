#include "ssh/SessionPool.h"

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "platform/Log.h"

namespace burrow::ssh {
namespace {

constexpr int kErrorColor = 6;      // dark yellow
constexpr int kNoServerColor = 12;  // red
constexpr const char* kLoginFailedLine = "* 创建SSH会话失败：SSH服务器端登录用户名或密码有错";
constexpr const char* kConnectFailedLine = "* 创建SSH会话对象失败：无法连接到SSH服务器";
const std::string kConnectFailedPrefix = "* 创建SSH会话对象失败：";
constexpr const char* kOtherFailedPrefix = "创建SSH会话对象失败: ";

struct PoolState {
  // Written by Init before the listener starts, only read afterwards.
  std::string svrhost;
  uint16_t port = 0;
  std::string user;
  std::string passwd;

  moodycamel::ConcurrentQueue<std::shared_ptr<LibSsh_Session>> idleSessions;
  // Sessions idle, lent or still logging in; busyCount has only the lent ones.
  std::atomic<int32_t> sessionCount{0};
  std::atomic<int32_t> busyCount{0};
  std::atomic<int64_t> bytesUp{0};
  std::atomic<int64_t> bytesDown{0};

  // The logins under way and the creations waiting for one of their slots. Both change only under
  // loginLock; loginEnded is signalled when a login ends and when a session comes back idle.
  std::mutex loginLock;
  std::condition_variable loginEnded;
  std::atomic<int32_t> loginsInFlight{0};
  std::atomic<int32_t> loginWaiters{0};

  SshSessionPool::SessionMaker maker;
  SshSessionPool::Sleep sleep;
};

// Never destroyed: the pool has no shut-down, and the end of the process closes its connections.
PoolState& State() {
  static PoolState* const state = new PoolState();
  return *state;
}

void PoolSleep(std::chrono::milliseconds duration) {
  PoolState& state = State();
  if (state.sleep) {
    state.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// Logins dropped together should not come back together.
std::chrono::milliseconds DroppedLoginPause() {
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<int64_t> pause(SshSessionPool::kDroppedLoginPauseMin.count(),
                                               SshSessionPool::kDroppedLoginPauseMax.count());
  return std::chrono::milliseconds(pause(random));
}

// Wakes one creation that waits for a login slot or a returned session. Taking the lock orders the
// change that came before it with the waiter's look at the slots and the idle queue.
void WakeLoginWaiter() {
  PoolState& state = State();
  { const std::lock_guard lock(state.loginLock); }
  state.loginEnded.notify_one();
}

// A login slot, held from the start of one login attempt to its end.
class LoginSlot {
 public:
  LoginSlot() = default;
  ~LoginSlot() {
    State().loginsInFlight.fetch_sub(1);
    WakeLoginWaiter();
  }
  LoginSlot(const LoginSlot&) = delete;
  LoginSlot& operator=(const LoginSlot&) = delete;
};

}  // namespace

void SshSessionPool::Init(std::shared_ptr<LibSsh_Session> session, std::string svrhost, uint16_t port,
                          std::string user, std::string passwd) {
  PoolState& state = State();
  state.svrhost = std::move(svrhost);
  state.port = port;
  state.user = std::move(user);
  state.passwd = std::move(passwd);
  if (!session) return;
  // Counted before it is queued, so that a thread taking and destroying it at once cannot push the
  // count below zero.
  state.sessionCount.fetch_add(1);
  state.idleSessions.enqueue(std::move(session));
}

SessionLease SshSessionPool::GetOne() {
  SessionLease lease = GetOneReal_();
  // Raised only for a lease with a session, to match Free, which ignores an empty one.
  if (lease.Session) State().busyCount.fetch_add(1);
  return lease;
}

SessionLease SshSessionPool::GetOneReal_() {
  PoolState& state = State();
  std::shared_ptr<LibSsh_Session> session;
  while (state.idleSessions.try_dequeue(session)) {
    if (auto alive = KeepIfAlive(std::move(session))) return {std::move(alive), true};
  }

  // One reading decides the rest of the call, however long it waits.
  const int32_t count = state.sessionCount.load();
  if (count <= kCreateAtOnceMax) return CreateNew();
  if (count >= kCeiling) return {};

  const int limit = count <= kShortWaitMax ? kShortWaitLimit : kLongWaitLimit;
  for (int attempt = 0;; ++attempt) {
    if (state.idleSessions.try_dequeue(session)) {
      if (auto alive = KeepIfAlive(std::move(session))) return {std::move(alive), true};
      return CreateNew();
    }
    if (attempt > limit) return CreateNew();
    PoolSleep(kWaitStep);
  }
}

SessionLease SshSessionPool::CreateNew() {
  PoolState& state = State();
  // Counted before the login, and while it waits for its slot, so that callers meanwhile see it.
  state.sessionCount.fetch_add(1);
  for (int attempt = 0;; ++attempt) {
    if (std::shared_ptr<LibSsh_Session> returned = TakeLoginSlotOrReturned()) {
      // A session that already counts: this creation never happened.
      state.sessionCount.fetch_sub(1);
      return {std::move(returned), true};
    }
    bool dropped = false;
    {
      const LoginSlot slot;
      try {
        std::shared_ptr<LibSsh_Session> session =
            state.maker ? state.maker(state.svrhost, state.port, state.user, state.passwd)
                        : std::make_shared<LibSsh_Session>(state.svrhost, state.port, state.user, state.passwd);
        if (session) return {std::move(session), false};
      } catch (const SshConnectDroppedException&) {
        dropped = attempt < kDroppedLoginRetries;
        if (!dropped) platform::Log::Output(kConnectFailedLine, kNoServerColor);
      } catch (const SshLoginException&) {
        platform::Log::Output(kLoginFailedLine, kErrorColor);
      } catch (const SshConnectException& error) {
        if (error.Cause().empty()) {
          platform::Log::Output(kConnectFailedLine, kNoServerColor);
        } else {
          platform::Log::Output(kConnectFailedPrefix + error.Cause(), kErrorColor);
        }
      } catch (const std::exception& error) {
        platform::Log::Output(std::string(kOtherFailedPrefix) + error.what(), kErrorColor);
      } catch (...) {
        platform::Log::Output(std::string(kOtherFailedPrefix) + "unknown error", kErrorColor);
      }
    }
    if (!dropped) break;
    // The slot is free meanwhile: the pause is this login's, not the others'.
    PoolSleep(DroppedLoginPause());
  }
  state.sessionCount.fetch_sub(1);
  return {};
}

// Blocks until a login may start (null: the caller holds a slot now) or a session has come back
// idle and passed its check (the session), whichever comes first.
std::shared_ptr<LibSsh_Session> SshSessionPool::TakeLoginSlotOrReturned() {
  PoolState& state = State();
  std::unique_lock lock(state.loginLock);
  for (;;) {
    if (state.loginsInFlight.load() < kLoginsInFlightMax) {
      state.loginsInFlight.fetch_add(1);
      return nullptr;
    }
    std::shared_ptr<LibSsh_Session> session;
    if (state.idleSessions.try_dequeue(session)) {
      lock.unlock();
      if (auto alive = KeepIfAlive(std::move(session))) return alive;
      lock.lock();
      continue;
    }
    state.loginWaiters.fetch_add(1);
    state.loginEnded.wait(lock);
    state.loginWaiters.fetch_sub(1);
  }
}

void SshSessionPool::Free(std::shared_ptr<LibSsh_Session> session, bool broken) {
  if (!session) return;
  PoolState& state = State();
  state.busyCount.fetch_sub(1);
  const size_t idle = state.idleSessions.size_approx();
  // With few idle sessions left, the pool's own check decides even for one reported broken.
  if (broken && idle > kBrokenKeepMax) return Destroy(std::move(session));
  if (idle >= kIdleKeepMax) return Destroy(std::move(session));
  std::shared_ptr<LibSsh_Session> alive = KeepIfAlive(std::move(session));
  if (!alive) return;
  state.idleSessions.enqueue(std::move(alive));
  WakeLoginWaiter();
}

// A session checked on its way into or out of the idle queue: itself when alive, or none once destroyed.
std::shared_ptr<LibSsh_Session> SshSessionPool::KeepIfAlive(std::shared_ptr<LibSsh_Session> session) {
  session->CheckStatus();
  if (!session->IsInvalid()) return session;
  Destroy(std::move(session));
  return nullptr;
}

void SshSessionPool::Destroy(std::shared_ptr<LibSsh_Session> session) {
  if (!session) return;
  State().sessionCount.fetch_sub(1);
  // Released explicitly, so the connection ends now even if someone still holds a pointer.
  session->Release();
}

int32_t SshSessionPool::SessionCount() { return State().sessionCount.load(); }
int32_t SshSessionPool::BusyCount() { return State().busyCount.load(); }
int64_t SshSessionPool::BytesUp() { return State().bytesUp.load(); }
int64_t SshSessionPool::BytesDown() { return State().bytesDown.load(); }
void SshSessionPool::AddBytesUp(int64_t bytes) { State().bytesUp.fetch_add(bytes); }
void SshSessionPool::AddBytesDown(int64_t bytes) { State().bytesDown.fetch_add(bytes); }
size_t SshSessionPool::IdleCount() { return State().idleSessions.size_approx(); }
int32_t SshSessionPool::LoginsInFlight() { return State().loginsInFlight.load(); }
int32_t SshSessionPool::LoginWaiters() { return State().loginWaiters.load(); }

// A plain write, as for the sleep: set it while no other thread uses the pool.
void SshSessionPool::SetSessionMakerForTests(SessionMaker maker) { State().maker = std::move(maker); }
void SshSessionPool::SetSleepForTests(Sleep sleep) { State().sleep = std::move(sleep); }

void SshSessionPool::ResetForTests() {
  PoolState& state = State();
  std::shared_ptr<LibSsh_Session> session;
  while (state.idleSessions.try_dequeue(session)) session->Release();
  session.reset();
  state.sessionCount.store(0);
  state.busyCount.store(0);
  state.loginsInFlight.store(0);
  state.loginWaiters.store(0);
  state.bytesUp.store(0);
  state.bytesDown.store(0);
  state.svrhost.clear();
  state.port = 0;
  state.user.clear();
  state.passwd.clear();
  state.maker = nullptr;
  state.sleep = nullptr;
}

}  // namespace burrow::ssh
