#include "ssh/Session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/SshServer.h"
#include "support/SshServerSuite.h"

namespace burrow::ssh {
namespace {

using test::SshServer;

struct ArgumentCase {
  std::string_view svrhost;
  uint16_t port;
  std::string_view user;
  std::string_view passwd;
  std::string paramName;  // empty: the port error
};

// The texts are tested in order, then the port, all before libssh is touched.
TEST(SessionArgumentsTest, ErrorsComeInOrderAndNameTheParameter) {
  // The second row has a view without data, which must be treated like an empty text. In the third
  // everything is wrong and the host is named; in the fourth the bad user wins over port 0, so the
  // port comes last. 21 and 65535 lie just outside the accepted range.
  const ArgumentCase cases[] = {
      {"", 22, "u", "p", "svrhost"},
      {std::string_view(), 22, "u", "p", "svrhost"},
      {"", 0, "", "", "svrhost"},
      {"h", 0, "", "p", "user"},
      {"h", 22, "u", "", "passwd"},
      {"h", 0, "u", "p", ""},
      {"h", 21, "u", "p", ""},
      {"h", 65535, "u", "p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.svrhost << "' " << c.port << " '" << c.user << "' '" << c.passwd << "'");
    try {
      LibSsh_Session session(c.svrhost, c.port, c.user, c.passwd);
      ADD_FAILURE() << "constructed";
    } catch (const ArgumentNullException& e) {
      // An expected port error that arrives here fails the comparison, because its row has an
      // empty name.
      EXPECT_EQ(e.ParamName(), c.paramName);
    } catch (const ArgumentException& e) {
      EXPECT_EQ(c.paramName, "");
      EXPECT_STREQ(e.what(), "port error.");
      EXPECT_EQ(e.ParamName(), "");
    }
  }
}

// 22 and 65534 are the ends of the accepted range: the constructor goes on to connect.
TEST(SessionArgumentsTest, TheEndsOfThePortRangeAreAccepted) {
  for (uint16_t port : {uint16_t{22}, uint16_t{65534}}) {
    try {
      LibSsh_Session session("127.0.0.1", port, "nobody", "nothing");
      ADD_FAILURE() << port << " logged in";
    } catch (const ArgumentException& e) {
      // This handler has to stand before the general one, which would otherwise swallow the
      // refusal as an ordinary failure to connect.
      ADD_FAILURE() << port << " refused: " << e.what();
    } catch (const std::exception&) {
      // Nothing there to log in to; the port itself was fine.
    }
  }
}

class SessionTest : public test::SshServerSuite {
 protected:
  LibSsh_Session Login(std::string_view passwd) {
    // The result is built directly in the caller's variable, so no temporary session exists whose
    // destruction would end the connection.
    return LibSsh_Session(SshServer::kHost, server_->Port(), account_.user, passwd);
  }

  // Waits until sshd has seen the connection from `mark` on come and go, then returns its log.
  std::string LogOfClosedAttempt(size_t mark) {
    EXPECT_TRUE(server_->WaitForLog("Connection from 127.0.0.1", mark));
    // Waiting for the close makes the returned log cover the whole attempt, so a test may also
    // rely on a text being absent from it.
    EXPECT_TRUE(server_->WaitForLog("Connection closed by", mark)) << server_->LogSince(mark);
    return server_->LogSince(mark);
  }

};


TEST_F(SessionTest, AGoodLoginIsReadyAndItsReleaseDisconnectsOnce) {
  const size_t mark = server_->LogMark();
  auto session = std::make_unique<LibSsh_Session>(SshServer::kHost, server_->Port(), account_.user, account_.passwd);
  EXPECT_NE(session->Handle(), nullptr);
  EXPECT_FALSE(session->IsInvalid());
  // A check on a healthy connection must leave the session usable.
  session->CheckStatus();
  EXPECT_FALSE(session->IsBroken());
  EXPECT_FALSE(session->IsInvalid());
  // Read while the session is still connected, because Release clears the handle. The port tells
  // this client's line in the server log from those of others.
  const uint16_t clientPort = SshServer::LocalPortOf(*session);
  EXPECT_TRUE(server_->WaitForLog("Accepted password for " + account_.user, mark));

  session->Release();
  EXPECT_TRUE(session->IsReleased());
  EXPECT_TRUE(session->IsInvalid());
  EXPECT_EQ(session->Handle(), nullptr);
  const std::string goodbye = "Received disconnect from 127.0.0.1 port " + std::to_string(clientPort);
  EXPECT_TRUE(server_->WaitForLog(goodbye, mark));
  // A second Release, and the destruction after it, must cope with the handle being gone already.
  session->Release();
  session.reset();
  EXPECT_FALSE(session);
}

// Nagle's algorithm would hold each small packet of the login and of a channel open for the
// server's delayed ACK of the one before.
TEST_F(SessionTest, ASessionSocketSendsWithoutDelay) {
  LibSsh_Session session = Login(account_.passwd);
  const int fd = LibSshApis::SSH_Get_Fd(session.Handle());
  ASSERT_GE(fd, 0);
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_EQ(noDelay, 1);
}

TEST_F(SessionTest, AnUnreleasedSessionIsReleasedWhenDestroyed) {
  const size_t mark = server_->LogMark();
  // Kept outside the block, because the session no longer exists when the log is searched.
  uint16_t clientPort = 0;
  {
    LibSsh_Session session = Login(account_.passwd);
    clientPort = SshServer::LocalPortOf(session);
  }
  EXPECT_TRUE(server_->WaitForLog("Received disconnect from 127.0.0.1 port " + std::to_string(clientPort), mark));
}

TEST_F(SessionTest, ARefusedPasswordIsALoginErrorAndTheSessionIsFreedWithoutDisconnect) {
  const size_t mark = server_->LogMark();
  try {
    Login(account_.passwd + "-wrong");
    ADD_FAILURE() << "logged in";
  } catch (const SshLoginException& e) {
    // The number at the end is the authentication result; 1 is the value of SSH_AUTH_DENIED.
    EXPECT_STREQ(e.what(), "Failed to login auth: 1");
  }
  const std::string log = LogOfClosedAttempt(mark);
  EXPECT_NE(log.find("Failed password for " + account_.user), std::string::npos) << log;
  EXPECT_EQ(log.find("Received disconnect"), std::string::npos) << log;
}

// libssh reads text up to its first NUL, so what follows it never reaches the server.
TEST_F(SessionTest, APasswordIsCutAtItsFirstNul) {
  // The NUL is added as a string of its own; inside a literal it would end the text there, and
  // nothing after it would be appended.
  const std::string passwd = account_.passwd + std::string(1, '\0') + "ignored";
  LibSsh_Session session = Login(passwd);
  EXPECT_FALSE(session.IsInvalid());
}

TEST_F(SessionTest, AHostThatLibsshCannotTakeIsAnOptionsError) {
  // The view has five characters and so passes the check for empty texts; only libssh, which stops
  // at the leading NUL, finds the host empty.
  EXPECT_THROW(LibSsh_Session(std::string_view("\0host", 5), server_->Port(), account_.user, account_.passwd),
               SshOptionsException);
}

// The password is sent only to a server whose key the known hosts hold and match.
TEST_F(SessionTest, AKeyThatIsNotKnownAndMatchingIsAConnectErrorAndNoPasswordIsSent) {
  struct Case { const char* name; void (*prepare)(const SshServer&); };
  const Case cases[] = {
      {"unknown key", [](const SshServer& s) { s.LeaveKeyUnknown(); }},
      {"changed key", [](const SshServer& s) { s.TrustChangedKey(); }},
      {"no known-hosts file", [](const SshServer&) { SshServer::RemoveKnownHosts(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*server_);
    const size_t mark = server_->LogMark();
    try {
      Login(account_.passwd);
      ADD_FAILURE() << "logged in";
    } catch (const SshConnectException& e) {
      EXPECT_STREQ(e.what(), "Failed to call ssh_connect()");
      EXPECT_EQ(dynamic_cast<const SshConnectDroppedException*>(&e), nullptr) << "taken for a dropped connection";
    }
    const std::string log = LogOfClosedAttempt(mark);
    EXPECT_EQ(log.find("method password"), std::string::npos) << log;
    EXPECT_EQ(log.find("password for"), std::string::npos) << log;
  }
}

TEST_F(SessionTest, NothingListeningIsAConnectError) {
  SshServer stopped;
  stopped.Start();
  const uint16_t port = stopped.Port();
  stopped.Stop();
  try {
    LibSsh_Session session(SshServer::kHost, port, account_.user, account_.passwd);
    ADD_FAILURE() << "logged in";
  } catch (const SshConnectException& e) {
    EXPECT_EQ(dynamic_cast<const SshConnectDroppedException*>(&e), nullptr) << "taken for a dropped connection";
  }
}

// Past its MaxStartups, sshd takes a connection in and closes it before it identifies itself.
TEST_F(SessionTest, AConnectionTheServerClosesBeforeItIdentifiesItselfIsADroppedConnect) {
  test::SshServerOptions options;
  options.maxStartups = "1";
  SshServer server(options);
  server.Start();
  server.TrustKey();
  const int silent = server.OpenSilentConnection();
  const size_t mark = server.LogMark();
  try {
    LibSsh_Session session(SshServer::kHost, server.Port(), account_.user, account_.passwd);
    ADD_FAILURE() << "logged in";
  } catch (const SshConnectDroppedException& e) {
    EXPECT_STREQ(e.what(), "Failed to call ssh_connect()");
  }
  EXPECT_TRUE(server.WaitForLog("past MaxStartups", mark)) << server.LogSince(mark);
  close(silent);
}

TEST_F(SessionTest, ALostConnectionMarksTheSessionBrokenForGoodAndItIsStillReleased) {
  LibSsh_Session session = Login(account_.passwd);
  EXPECT_GE(server_->KillConnectionOf(session), 1);
  {
    // libssh learns of the loss at its next exchange with the server.
    std::lock_guard lock(session.CallLock());
    ssh_channel channel = LibSshApis::SSH_Channel_New(session.Handle());
    ASSERT_NE(channel, nullptr);
    // The server cannot answer any more, so the request has to fail; the attempt is what makes
    // libssh notice the loss.
    EXPECT_NE(LibSshApis::SSH_Channel_Open_Forward(channel, "127.0.0.1", 1, "localhost", 5555), LibSshApis::SSH_OK);
    LibSshApis::SSH_Channel_free(channel);
  }
  session.CheckStatus();
  EXPECT_TRUE(session.IsBroken());
  EXPECT_TRUE(session.IsInvalid());
  // Checking again must not bring the session back: broken is a lasting mark.
  session.CheckStatus();
  EXPECT_TRUE(session.IsBroken());
  // A broken session is invalid but still owns its libssh handle, so it has to be released like
  // any other.
  EXPECT_NE(session.Handle(), nullptr);
  session.Release();
  EXPECT_EQ(session.Handle(), nullptr);
  EXPECT_TRUE(session.IsReleased());
}

// Different sessions on different threads: the pool makes them side by side.
TEST_F(SessionTest, SessionsLogInSideBySide) {
  constexpr int kSessions = 12;
  // Both vectors get their full size before the threads start, so each thread writes only its own
  // element and nothing is moved meanwhile.
  std::vector<std::unique_ptr<LibSsh_Session>> sessions(kSessions);
  std::vector<std::string> errors(kSessions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    // The index is captured by value, because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      try {
        sessions[i] = std::make_unique<LibSsh_Session>(SshServer::kHost, server_->Port(), account_.user, account_.passwd);
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole program, so the text is
        // stored and checked after the join.
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_TRUE(sessions[i] && !sessions[i]->IsInvalid()) << i;
  }
}

TEST_F(SessionTest, ARestartedServerKillsEverySessionItServed) {
  LibSsh_Session session = Login(account_.passwd);
  server_->Restart();
  std::lock_guard lock(session.CallLock());
  ssh_channel channel = LibSshApis::SSH_Channel_New(session.Handle());
  ASSERT_NE(channel, nullptr);
  // As with a killed connection, the failed request comes first, so that libssh has noticed the
  // loss before it is asked whether it is connected.
  EXPECT_NE(LibSshApis::SSH_Channel_Open_Forward(channel, "127.0.0.1", 1, "localhost", 5555), LibSshApis::SSH_OK);
  LibSshApis::SSH_Channel_free(channel);
  EXPECT_FALSE(LibSshApis::SSH_Is_Connected(session.Handle()));
  // And the restarted server takes new logins on the same port with the same key.
  LibSsh_Session again = Login(account_.passwd);
  EXPECT_FALSE(again.IsInvalid());
}

}  // namespace
}  // namespace burrow::ssh
