#pragma once

// The proxy server in this process, against a real sshd on loopback: the pool starts with one
// logged-in session, and the listener runs on a free port for each test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/Coroutines.h"
#include "proxy/ProxyMain.h"
#include "ssh/Session.h"
#include "ssh/SessionPool.h"
#include "support/Eventually.h"
#include "support/LocalServers.h"
#include "support/ProxyClient.h"
#include "support/SshServer.h"
#include "support/SshServerSuite.h"

namespace burrow::proxy {

class ProxyFixture : public test::SshServerSuite {
 protected:
  void SetUp() override {
    SshServerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ssh::SshSessionPool::ResetForTests();
    first_ = Login();
    ssh::SshSessionPool::Init(first_, test::SshServer::kHost, server_->Port(), account_.user, account_.passwd);
    ProxyMain::Port = test::UnusedLoopbackPort();
    swallowedAtStart_ = SwallowedExceptions();
    ASSERT_TRUE(ProxyMain::TryStart(true));
  }

  void TearDown() override {
    ProxyMain::Stop();
    // Every tunnel of the test has ended and given its session back.
    EXPECT_TRUE(test::Eventually([] { return ssh::SshSessionPool::BusyCount() == 0; }));
    // Failures are values inside the proxy: an exception caught at a coroutine's root is a fault.
    EXPECT_EQ(SwallowedExceptions(), swallowedAtStart_) << "exceptions were swallowed at a coroutine's root";
    ssh::SshSessionPool::ResetForTests();
    ProxyMain::SetBeforeFirstAcceptForTests(nullptr);
  }

  static std::unique_ptr<test::ProxyClient> Client() { return std::make_unique<test::ProxyClient>(ProxyMain::Port); }

  // Every session is back with the pool, idle, and each once. The pool counts a session as no
  // longer lent before it has checked it and queued it, so both are awaited together.
  static void ExpectAllSessionsIdle() {
    const auto allIdle = [] {
      return ssh::SshSessionPool::BusyCount() == 0 &&
             ssh::SshSessionPool::IdleCount() == static_cast<size_t>(ssh::SshSessionPool::SessionCount());
    };
    EXPECT_TRUE(test::Eventually(allIdle));
    EXPECT_EQ(ssh::SshSessionPool::BusyCount(), 0);
    EXPECT_EQ(ssh::SshSessionPool::IdleCount(), static_cast<size_t>(ssh::SshSessionPool::SessionCount()));
  }

  std::shared_ptr<ssh::LibSsh_Session> first_;
  int64_t swallowedAtStart_ = 0;
};

// How many times `what` stands in `text`, without overlaps.
inline size_t Occurrences(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// What the proxy did with a client connection that has said all it will say.
enum class Treatment { Answered, Ended, Silent };

inline const char* TreatmentName(Treatment treatment) {
  switch (treatment) {
    case Treatment::Answered: return "answered";
    case Treatment::Ended: return "ended";
    case Treatment::Silent: return "silent";
  }
  return "?";
}

// For each connection: Answered when bytes came first, Ended when it ended (end of stream or
// reset) with nothing before, Silent when neither came within a generous guard against a hang.
inline std::vector<Treatment> AwaitTreatments(const std::vector<int>& fds) {
  std::vector<Treatment> treatments(fds.size(), Treatment::Silent);
  std::vector<size_t> waiting;
  for (size_t i = 0; i < fds.size(); ++i) waiting.push_back(i);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> entries;
    for (const size_t i : waiting) entries.push_back({fds[i], POLLIN, 0});
    if (::poll(entries.data(), entries.size(), 100) <= 0) continue;
    std::vector<size_t> still;
    for (size_t k = 0; k < waiting.size(); ++k) {
      const size_t i = waiting[k];
      char byte;
      const ssize_t got = entries[k].revents == 0 ? -1 : ::recv(fds[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      if (got > 0) {
        treatments[i] = Treatment::Answered;
      } else if (got == 0 || (entries[k].revents != 0 && errno == ECONNRESET)) {
        treatments[i] = Treatment::Ended;
      } else {
        still.push_back(i);
      }
    }
    waiting = std::move(still);
  }
  return treatments;
}

inline size_t CountOf(const std::vector<Treatment>& treatments, Treatment which) {
  return static_cast<size_t>(std::count(treatments.begin(), treatments.end(), which));
}

// The proxy, with a local echo server as the one destination that sshd forwards to.
class EchoProxyFixture : public ProxyFixture {
 protected:
  static void SetUpTestSuite() { StartWithEcho({}); }
  // sshd with `options`, permitting the echo server alone.
  static void StartWithEcho(test::SshServerOptions options) {
    if (!test::SshServerUnavailableReason().empty()) return;
    echo_ = new test::EchoServer();
    options.permittedPorts = std::vector<uint16_t>{echo_->Port()};
    StartServer(std::move(options));
  }
  static void TearDownTestSuite() {
    StopServer();
    delete echo_;
    echo_ = nullptr;
  }

  static inline test::EchoServer* echo_ = nullptr;
};

}  // namespace burrow::proxy
