#pragma once

#include <gtest/gtest.h>

#include "SshServer.h"

namespace burrow::test {

// A test suite that shares one sshd whose key the known hosts trust, and logs in with the test
// account. Its tests skip, with the reason, where no sshd can run. A suite that needs other
// servers or sshd options defines its own SetUpTestSuite and calls StartServer from it.
class SshServerSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static void StartServer(SshServerOptions options = {}) {
    if (!SshServerUnavailableReason().empty()) return;
    server_ = new SshServer(std::move(options));
    server_->Start();
  }

  void SetUp() override {
    BURROW_REQUIRE_SSH_SERVER();
    account_ = *TestAccountFromEnv();
    server_->TrustKey();
  }

  // One per suite at a time: suites run one after another.
  static inline SshServer* server_ = nullptr;
  TestAccount account_;
};

}  // namespace burrow::test
