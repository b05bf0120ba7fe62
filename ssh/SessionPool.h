#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "ssh/Session.h"

namespace burrow::ssh {

// What GetOne lends: the session, or none, and whether it came from the idle queue.
struct SessionLease {
  std::shared_ptr<LibSsh_Session> Session;
  bool FromPool = false;
};

inline void PrintTo(const SessionLease& lease, std::ostream* out) {
  *out << "(Session " << lease.Session.get() << ", FromPool " << lease.FromPool << ")";
}

// The process's pool of logged-in sessions, and the counters that the status line shows. Lending
// and giving back take no lock of their own: the idle queue is lock-free and the counters are
// atomic. Only the bound on logins under way has a lock, held for a moment to count a login, to
// wait for a slot, or to wake a waiter. GetOne and Free block (a login, a wait, status checks, a
// release): call them on the BlockingPool.
class SshSessionPool {
 public:
  static constexpr int32_t kCreateAtOnceMax = 40;   // up to this count a new session is made at once
  static constexpr int32_t kShortWaitMax = 50;      // up to this count the wait is the short one
  static constexpr int32_t kCeiling = 80;           // from this count nothing is lent but idle sessions
  static constexpr int kShortWaitLimit = 50;
  static constexpr int kLongWaitLimit = 120;
  static constexpr std::chrono::milliseconds kWaitStep{20};
  static constexpr size_t kBrokenKeepMax = 2;       // idle sessions up to which a broken one is checked
  static constexpr size_t kIdleKeepMax = 25;        // idle sessions from which a returned one is dropped
  // Logins under way at once. OpenSSH's default MaxStartups starts dropping unauthenticated
  // connections at 10; a creation past this bound waits for a free slot or a returned session.
  static constexpr int32_t kLoginsInFlightMax = 8;
  // A login that the server drops before it identifies itself is tried again this many times,
  // each after a pause drawn between these two.
  static constexpr int kDroppedLoginRetries = 4;
  static constexpr std::chrono::milliseconds kDroppedLoginPauseMin{100};
  static constexpr std::chrono::milliseconds kDroppedLoginPauseMax{300};

  // The start-up session (or none) becomes the first idle session; the texts are kept for new logins.
  static void Init(std::shared_ptr<LibSsh_Session> session, std::string svrhost, uint16_t port, std::string user,
                   std::string passwd);

  // Lends one session exclusively; a lease without a session when none can be had.
  static SessionLease GetOne();

  // Takes a lent session back (none does nothing). `broken` is what the borrower found.
  static void Free(std::shared_ptr<LibSsh_Session> session, bool broken);

  static int32_t SessionCount();
  static int32_t BusyCount();
  static int64_t BytesUp();
  static int64_t BytesDown();
  static void AddBytesUp(int64_t bytes);
  static void AddBytesDown(int64_t bytes);
  // A snapshot of the number of idle sessions.
  static size_t IdleCount();
  // Snapshots: the logins under way, and the creations waiting for a slot or a returned session.
  static int32_t LoginsInFlight();
  static int32_t LoginWaiters();

  // Test seams. The maker builds a logged-in session from the stored settings, or throws as the
  // session's constructor does; the sleep is the wait's 20 ms step and the pause before a dropped
  // login is tried again.
  using SessionMaker = std::function<std::shared_ptr<LibSsh_Session>(const std::string& svrhost, uint16_t port,
                                                                     const std::string& user,
                                                                     const std::string& passwd)>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  static void SetSessionMakerForTests(SessionMaker maker);  // empty: the real login
  static void SetSleepForTests(Sleep sleep);                // empty: a real sleep
  // Back to the empty start: idle sessions are released, counters and settings cleared, seams undone.
  static void ResetForTests();

 private:
  static SessionLease GetOneReal_();
  static SessionLease CreateNew();
  static std::shared_ptr<LibSsh_Session> TakeLoginSlotOrReturned();
  static std::shared_ptr<LibSsh_Session> KeepIfAlive(std::shared_ptr<LibSsh_Session> session);
  static void Destroy(std::shared_ptr<LibSsh_Session> session);
};

}  // namespace burrow::ssh
