#include "ssh/SessionPool.h"

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <thread>

#include "platform/Log.h"

namespace burrow::ssh {
namespace {

constexpr int kErrorColor = 6;      // dark yellow
constexpr int kNoServerColor = 12;  // red
constexpr const char* kLoginFailedLine = "* 创建SSH会话失败：SSH服务器端登录用户名或密码有错";
constexpr const char* kConnectFailedLine = "* 创建SSH会话对象失败：无法连接到SSH服务器";
constexpr const char* kOtherFailedPrefix = "创建SSH会话对象失败: ";

struct PoolState {
  // Written by Init before the listener starts, only read afterwards.
  std::string svrhost;
  uint16_t port = 0;
  std::string user;
  std::string passwd;

  moodycamel::ConcurrentQueue<std::shared_ptr<LibSsh_Session>> idleSessions;
  std::atomic<int32_t> sessionCount{0};
  std::atomic<int32_t> busyCount{0};
  std::atomic<int64_t> bytesUp{0};
  std::atomic<int64_t> bytesDown{0};

  SshSessionPool::SessionMaker maker;
  SshSessionPool::Sleep sleep;
};

// Never destroyed: the pool has no shut-down, and the end of the process closes its connections.
PoolState& State() {
  static PoolState* const state = new PoolState();
  return *state;
}

}  // namespace

void SshSessionPool::Init(std::shared_ptr<LibSsh_Session> session, std::string svrhost, uint16_t port,
                          std::string user, std::string passwd) {
  PoolState& state = State();
  state.svrhost = std::move(svrhost);
  state.port = port;
  state.user = std::move(user);
  state.passwd = std::move(passwd);
  if (!session) return;
  state.sessionCount.fetch_add(1);
  state.idleSessions.enqueue(std::move(session));
}

SessionLease SshSessionPool::GetOne() {
  SessionLease lease = GetOneReal_();
  if (lease.Session) State().busyCount.fetch_add(1);
  return lease;
}

SessionLease SshSessionPool::GetOneReal_() {
  PoolState& state = State();
  std::shared_ptr<LibSsh_Session> session;
  while (state.idleSessions.try_dequeue(session)) {
    session->CheckStatus();
    if (!session->IsInvalid()) return {std::move(session), true};
    Destroy(std::move(session));
  }

  // One reading decides the rest of the call, however long it waits.
  const int32_t count = state.sessionCount.load();
  if (count <= kCreateAtOnceMax) return CreateNew();
  if (count >= kCeiling) return {};

  const int limit = count <= kShortWaitMax ? kShortWaitLimit : kLongWaitLimit;
  for (int attempt = 0;; ++attempt) {
    if (state.idleSessions.try_dequeue(session)) {
      session->CheckStatus();
      if (!session->IsInvalid()) return {std::move(session), true};
      Destroy(std::move(session));
      return CreateNew();
    }
    if (attempt > limit) return CreateNew();
    if (state.sleep) {
      state.sleep(kWaitStep);
    } else {
      std::this_thread::sleep_for(kWaitStep);
    }
  }
}

SessionLease SshSessionPool::CreateNew() {
  PoolState& state = State();
  // Counted before the login, so that callers meanwhile see it.
  state.sessionCount.fetch_add(1);
  try {
    std::shared_ptr<LibSsh_Session> session =
        state.maker ? state.maker(state.svrhost, state.port, state.user, state.passwd)
                    : std::make_shared<LibSsh_Session>(state.svrhost, state.port, state.user, state.passwd);
    if (session) return {std::move(session), false};
  } catch (const SshLoginException&) {
    platform::Log::Output(kLoginFailedLine, kErrorColor);
  } catch (const SshConnectException&) {
    platform::Log::Output(kConnectFailedLine, kNoServerColor);
  } catch (const std::exception& error) {
    platform::Log::Output(std::string(kOtherFailedPrefix) + error.what(), kErrorColor);
  } catch (...) {
    platform::Log::Output(std::string(kOtherFailedPrefix) + "unknown error", kErrorColor);
  }
  state.sessionCount.fetch_sub(1);
  return {};
}

void SshSessionPool::Free(std::shared_ptr<LibSsh_Session> session, bool broken) {
  if (!session) return;
  PoolState& state = State();
  state.busyCount.fetch_sub(1);
  const size_t idle = state.idleSessions.size_approx();
  // With few idle sessions left, the pool's own check decides even for one reported broken.
  if (broken && idle > kBrokenKeepMax) return Destroy(std::move(session));
  if (idle >= kIdleKeepMax) return Destroy(std::move(session));
  session->CheckStatus();
  if (session->IsInvalid()) return Destroy(std::move(session));
  state.idleSessions.enqueue(std::move(session));
}

void SshSessionPool::Destroy(std::shared_ptr<LibSsh_Session> session) {
  if (!session) return;
  State().sessionCount.fetch_sub(1);
  session->Release();
}

int32_t SshSessionPool::SessionCount() { return State().sessionCount.load(); }
int32_t SshSessionPool::BusyCount() { return State().busyCount.load(); }
int64_t SshSessionPool::BytesUp() { return State().bytesUp.load(); }
int64_t SshSessionPool::BytesDown() { return State().bytesDown.load(); }
void SshSessionPool::AddBytesUp(int64_t bytes) { State().bytesUp.fetch_add(bytes); }
void SshSessionPool::AddBytesDown(int64_t bytes) { State().bytesDown.fetch_add(bytes); }
size_t SshSessionPool::IdleCount() { return State().idleSessions.size_approx(); }

void SshSessionPool::SetSessionMakerForTests(SessionMaker maker) { State().maker = std::move(maker); }
void SshSessionPool::SetSleepForTests(Sleep sleep) { State().sleep = std::move(sleep); }

void SshSessionPool::ResetForTests() {
  PoolState& state = State();
  std::shared_ptr<LibSsh_Session> session;
  while (state.idleSessions.try_dequeue(session)) session->Release();
  session.reset();
  state.sessionCount.store(0);
  state.busyCount.store(0);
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
