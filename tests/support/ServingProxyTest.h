#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "BurrowProcess.h"
#include "SshServerSuite.h"

namespace burrow::test {

// A test of a client program through the built program, serving against the test's own sshd.
// It skips when the client is not installed, and ends the program after each test.
class ServingProxyTest : public SshServerTest {
 protected:
  explicit ServingProxyTest(std::string client, SshServerOptions options = {})
      : SshServerTest(std::move(options)), client_(std::move(client)) {}

  void SetUp() override {
    if (access(client_.c_str(), X_OK) != 0) GTEST_SKIP() << client_ << " is not installed";
    SshServerTest::SetUp();
    if (IsSkipped()) return;
    burrow_.emplace(server_);
    ASSERT_EQ(burrow_->WaitForStartup(), BurrowProcess::Startup::Serving)
        << "the proxy did not start:\n" << burrow_->Output() << burrow_->Errors();
  }

  void TearDown() override {
    if (burrow_) burrow_->Stop();
  }

  std::optional<BurrowProcess> burrow_;

 private:
  std::string client_;
};

}  // namespace burrow::test
