#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "SshServer.h"
#include "ssh/Session.h"

// The fixtures of the tests that need the test sshd: its key is trusted by the known hosts and
// the test account logs in. Their tests skip, with the reason, where no sshd can run. A derived
// SetUp calls the base's first and returns when IsSkipped().
namespace burrow::test {

// One sshd shared by the suite. A suite that needs other servers, or permits only some
// destinations, defines its own SetUpTestSuite and calls StartServer from it.
class SshServerSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { StopServer(); }
  static void StartServer(SshServerOptions options = {}) {
    if (!SshServerUnavailableReason().empty()) return;
    server_ = new SshServer(std::move(options));
    server_->Start();
  }
  static void StopServer() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    BURROW_REQUIRE_SSH_SERVER();
    ASSERT_NE(server_, nullptr);
    account_ = *TestAccountFromEnv();
    server_->TrustKey();
  }

  // A new session logged in as the test account.
  std::shared_ptr<ssh::LibSsh_Session> Login() const {
    return std::make_shared<ssh::LibSsh_Session>(SshServer::kHost, server_->Port(), account_.user, account_.passwd);
  }

  // One per suite at a time: suites run one after another.
  static inline SshServer* server_ = nullptr;
  TestAccount account_;
};

// An sshd of the test's own, started for each test: for tests that stop, restart or judge it.
class SshServerTest : public testing::Test {
 protected:
  explicit SshServerTest(SshServerOptions options = {}) : server_(std::move(options)) {}

  void SetUp() override {
    BURROW_REQUIRE_SSH_SERVER();
    account_ = *TestAccountFromEnv();
    server_.Start();
    server_.TrustKey();
  }

  SshServer server_;
  TestAccount account_;
};

}  // namespace burrow::test
