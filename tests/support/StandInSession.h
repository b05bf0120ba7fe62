#pragma once

#include <atomic>

#include "ssh/Session.h"

namespace burrow::test {

// A session without libssh, for the pool: alive until the test sets `dead` (or until its
// `diesAtCheck`th status check, when set), after which the next status check marks it broken.
// It counts the checks and the releases it sees.
class StandInSession : public ssh::LibSsh_Session {
 public:
  explicit StandInSession(int id = 0) : id(id) {}

  void CheckStatus() override {
    ++checks;
    if (dead || (diesAtCheck != 0 && checks >= diesAtCheck)) broken = true;
  }
  bool IsInvalid() const override { return broken || released; }

  const int id;
  std::atomic<bool> dead{false};
  std::atomic<int> diesAtCheck{0};  // found dead from this check on; 0: never
  std::atomic<bool> broken{false};
  std::atomic<bool> released{false};
  std::atomic<int> checks{0};
  std::atomic<int> releases{0};

 protected:
  bool ReleaseHandle() override {
    ++releases;
    released = true;
    return true;
  }
};

}  // namespace burrow::test
