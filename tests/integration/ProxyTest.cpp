// Connection set-up through the listener, in this process, against a real sshd: each protocol to
// a local destination, the replies, and the rule for trying another session.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "ProxyFixture.h"
#include "platform/BlockingPool.h"
#include "platform/IoRuntime.h"
#include "support/ExportedNameOverride.h"
#include "support/LogCapture.h"
#include "support/StandInSession.h"

namespace burrow::proxy {
namespace {

using ssh::SshSessionPool;
using test::ProxyClient;
using test::Socks5Reply;

constexpr uint8_t kRepSucceeded = 0x00;
constexpr uint8_t kRepGeneralFailure = 0x01;
constexpr uint8_t kRepConnectionRefused = 0x05;
const std::string kBadRequest(ProxyMain::kHttpConnectBadRequest);

std::string Socks4Reply(uint8_t cd, uint16_t port) {
  return std::string("\x00", 1) + static_cast<char>(cd) + static_cast<char>(port >> 8) +
         static_cast<char>(port & 0xFF) + std::string("\x7F\x00\x00\x01", 4);
}

// The proxy's end of the connection of the client socket `clientFd`: the socket of this process
// whose own address is the client's peer and whose peer is the client; -1 while there is none.
int AcceptedSocketOf(int clientFd) {
  sockaddr_in client{}, proxy{};
  socklen_t length = sizeof client;
  if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&client), &length) != 0) return -1;
  length = sizeof proxy;
  if (::getpeername(clientFd, reinterpret_cast<sockaddr*>(&proxy), &length) != 0) return -1;
  const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  };
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in own{}, peer{};
    length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0 || length != sizeof own) continue;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || length != sizeof peer) continue;
    if (same(own, proxy) && same(peer, client)) return fd;
  }
  return -1;
}

class ProxyTest : public EchoProxyFixture {
 protected:

};

TEST_F(ProxyTest, EachProtocolReachesTheDestinationThroughTheSshServer) {
  const int64_t forwards = ProxyMain::ForwardCount();
  const std::string data = test::Pattern(300'000);
  {
    auto client = Client();
    ASSERT_EQ(client->Socks5Connect(echo_->Port()), Socks5Reply(kRepSucceeded, echo_->Port()));
    ASSERT_TRUE(client->Send(data));
    EXPECT_EQ(client->Receive(data.size()), data);
  }
  {
    auto client = Client();
    ASSERT_EQ(client->Socks4Connect(echo_->Port()), Socks4Reply(0x5A, echo_->Port()));
    ASSERT_TRUE(client->Send("socks4"));
    EXPECT_EQ(client->Receive(6), "socks4");
  }
  {
    auto client = Client();
    ASSERT_EQ(client->HttpConnect(echo_->Port()), "HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_TRUE(client->Send(data));
    EXPECT_EQ(client->Receive(data.size()), data);
  }
  {
    // The echo answers with the request as the destination got it: in origin form.
    auto client = Client();
    const std::string port = std::to_string(echo_->Port());
    ASSERT_TRUE(client->Send("GET http://127.0.0.1:" + port + "/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string expected = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(client->Receive(expected.size()), expected);
  }
  EXPECT_EQ(ProxyMain::ForwardCount(), forwards + 4);
}

// Bytes that a client sent before its reply reach the destination first, once the forward is open.
TEST_F(ProxyTest, DataSentAheadOfTheReplyGoesIntoTheChannelFirst) {
  auto client = Client();
  EXPECT_EQ(client->Socks5Connect(echo_->Port(), "early "), Socks5Reply(kRepSucceeded, echo_->Port()));
  ASSERT_TRUE(client->Send("and later"));
  EXPECT_EQ(client->Receive(15), "early and later");
}

// curl and browsers send requests for several hosts over one proxy connection.
TEST_F(ProxyTest, APlainHttpRequestForAnotherDestinationEndsTheTunnelWithoutReachingTheFirst) {
  const std::string echo = "127.0.0.1:" + std::to_string(echo_->Port());
  auto client = Client();
  for (const char* path : {"/one", "/two"}) {
    ASSERT_TRUE(client->Send("GET http://" + echo + path + " HTTP/1.1\r\n\r\n"));
    const std::string expected = "GET " + std::string(path) + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(client->Receive(expected.size()), expected);
  }
  ASSERT_TRUE(client->Send("GET http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) +
                           "/three HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(client->Ended());
  // The tunnel counts what it wrote, as rewritten; the first request was set-up's to write.
  EXPECT_EQ(SshSessionPool::BytesUp(), static_cast<int64_t>(std::string("GET /two HTTP/1.1\r\n\r\n").size()));
}

// A channel write that raises an error while set-up writes the client's early data: set-up still
// closes the client and hands its session back, as for a write that failed.
TEST_F(ProxyTest, AnErrorWhileWritingTheEarlyDataStillGivesTheSessionBack) {
  const test::ExportedNameOverride missing("ssh_channel_write", "ssh_channel_write_absent");
  auto client = Client();
  EXPECT_EQ(client->Socks5Connect(echo_->Port(), "early"), Socks5Reply(kRepSucceeded, echo_->Port()));
  EXPECT_TRUE(client->Ended());
  ExpectAllSessionsIdle();
  EXPECT_EQ(SshSessionPool::SessionCount(), 1);
}

// No channel on a session that is still alive: it would come back from the pool and fail the
// same way for ever, so the set-up ends instead of trying again.
TEST_F(ProxyTest, NoChannelOnALiveSessionEndsTheSetUp) {
  const test::ExportedNameOverride missing("ssh_channel_new", "ssh_channel_new_absent");
  auto client = Client();
  EXPECT_EQ(client->Socks5Connect(echo_->Port()), Socks5Reply(kRepGeneralFailure, echo_->Port()));
  EXPECT_TRUE(client->Ended());
  ExpectAllSessionsIdle();
  EXPECT_EQ(SshSessionPool::SessionCount(), 1);
}

// The session waited in the idle queue while its connection died; libssh learns it only when
// the forward fails, and another session is tried.
TEST_F(ProxyTest, AnIdleSessionFoundDeadGivesWayToANewOne) {
  ASSERT_GE(server_->KillConnectionOf(*first_), 1);
  const size_t mark = server_->LogMark();
  auto client = Client();
  ASSERT_EQ(client->HttpConnect(echo_->Port()), "HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(client->Send("still here"));
  EXPECT_EQ(client->Receive(10), "still here");
  EXPECT_EQ(Occurrences(server_->LogSince(mark), "Accepted password for " + account_.user), 1u);
  EXPECT_TRUE(first_->IsReleased());
  EXPECT_EQ(SshSessionPool::SessionCount(), 1);
}

// A new session is not tried again; the client learns that the forward was not opened.
TEST_F(ProxyTest, ANewSessionFoundDeadEndsTheSetUp) {
  SshSessionPool::ResetForTests();
  std::atomic<int> made{0};
  SshSessionPool::SetSessionMakerForTests(
      [&](const std::string& host, uint16_t port, const std::string& user, const std::string& passwd) {
        ++made;
        auto session = std::make_shared<ssh::LibSsh_Session>(host, port, user, passwd);
        server_->KillConnectionOf(*session);
        return session;
      });
  SshSessionPool::Init(nullptr, test::SshServer::kHost, server_->Port(), account_.user, account_.passwd);

  {
    auto client = Client();
    EXPECT_EQ(client->HttpConnect(echo_->Port()), kBadRequest);
    EXPECT_TRUE(client->Ended());
    EXPECT_EQ(made.load(), 1);
  }
  {
    auto client = Client();
    EXPECT_EQ(client->Socks5Connect(echo_->Port()), Socks5Reply(kRepGeneralFailure, echo_->Port()));
    EXPECT_TRUE(client->Ended());
    EXPECT_EQ(made.load(), 2);
  }
  EXPECT_EQ(SshSessionPool::SessionCount(), 0);
}

// The SSH server refuses the forward on a live session: nobody else would do better.
TEST_F(ProxyTest, AForwardRefusedOnALiveSessionIsAnsweredAndNotTriedAgain) {
  // Four idle sessions, the first in line being the start-up session: with more than two idle, a
  // session handed back as broken would be dropped at once.
  std::vector<std::shared_ptr<ssh::LibSsh_Session>> lent;
  for (int i = 0; i < 4; ++i) lent.push_back(SshSessionPool::GetOne().Session);
  ASSERT_EQ(lent.front(), first_);
  for (auto& session : lent) SshSessionPool::Free(std::move(session), false);
  ASSERT_EQ(SshSessionPool::IdleCount(), 4u);

  const uint16_t closedPort = test::UnusedLoopbackPort();
  struct Case {
    const char* name;
    std::function<std::string(ProxyClient&)> connect;
    std::string expected;
  };
  const Case cases[] = {
      {"CONNECT", [&](ProxyClient& c) { return c.HttpConnect(closedPort); }, kBadRequest},
      {"SOCKS5", [&](ProxyClient& c) { return c.Socks5Connect(closedPort); },
       Socks5Reply(kRepConnectionRefused, closedPort)},
      {"SOCKS4", [&](ProxyClient& c) { return c.Socks4Connect(closedPort); }, Socks4Reply(0x5B, closedPort)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = server_->LogMark();
    auto client = Client();
    EXPECT_EQ(c.connect(*client), c.expected);
    EXPECT_TRUE(client->Ended());
    EXPECT_TRUE(test::Eventually([] { return SshSessionPool::BusyCount() == 0; }));
    // One refusal, and the session is back in the queue, none dropped and none made.
    EXPECT_EQ(Occurrences(server_->LogSince(mark), "but the request was denied"), 1u);
    EXPECT_EQ(SshSessionPool::IdleCount(), 4u);
    EXPECT_EQ(SshSessionPool::SessionCount(), 4);
  }
}

TEST_F(ProxyTest, AtThePoolsCeilingTheClientIsClosedWithoutAnAnswerToItsRequest) {
  SshSessionPool::ResetForTests();
  SshSessionPool::SetSessionMakerForTests(
      [](const std::string&, uint16_t, const std::string&, const std::string&) { return std::make_shared<test::StandInSession>(); });
  SshSessionPool::SetSleepForTests([](std::chrono::milliseconds) {});
  SshSessionPool::Init(nullptr, test::SshServer::kHost, server_->Port(), account_.user, account_.passwd);
  std::vector<std::shared_ptr<ssh::LibSsh_Session>> lent;
  while (SshSessionPool::SessionCount() < SshSessionPool::kCeiling) lent.push_back(SshSessionPool::GetOne().Session);

  {
    auto client = Client();
    EXPECT_EQ(client->HttpConnect(echo_->Port()), "");
    EXPECT_TRUE(client->Ended());
  }
  {
    // The SOCKS client has had no reply to its request yet: it gets the failure.
    auto client = Client();
    EXPECT_EQ(client->Socks5Connect(echo_->Port()), Socks5Reply(kRepGeneralFailure, echo_->Port()));
    EXPECT_TRUE(client->Ended());
  }
  for (auto& session : lent) SshSessionPool::Free(std::move(session), false);
}

// ---- The listener -------------------------------------------------------------------------

TEST_F(ProxyTest, APortInUseWritesTwoLinesInColourSixAndLeavesTheServerStopped) {
  ProxyMain::Stop();
  test::SinkServer busy;
  ProxyMain::Port = busy.Port();
  test::LogCapture log;
  EXPECT_FALSE(ProxyMain::TryStart(true));
  EXPECT_TRUE(ProxyMain::IsStop());
  EXPECT_EQ(log.Text(), std::string(platform::Console::ColorEscape(6)) +
                            "启动 SOCKET侦听操作失败，提示如下：\nAddress already in use\n" +
                            std::string(platform::Console::kResetEscape));
}

TEST_F(ProxyTest, TryStartRefusesSilentlyWhileRunningAndWithoutAPort) {
  test::LogCapture log;
  const uint16_t port = ProxyMain::Port;
  EXPECT_FALSE(ProxyMain::TryStart(true));
  EXPECT_FALSE(ProxyMain::IsStop());
  {
    // The listener is untouched.
    auto client = Client();
    EXPECT_EQ(client->Socks5Connect(echo_->Port()), Socks5Reply(kRepSucceeded, echo_->Port()));
  }
  ProxyMain::Stop();
  ProxyMain::Port = 0;
  EXPECT_FALSE(ProxyMain::TryStart(true));
  EXPECT_TRUE(ProxyMain::IsStop());
  ProxyMain::Port = port;
  EXPECT_EQ(log.Text(), "");
}

TEST_F(ProxyTest, StopClosesTheListenerOnceAndLeavesSetUpsUnderWayAlone) {
  test::LogCapture log;
  const int64_t requests = ProxyMain::RequestCount() + 1;
  auto waiting = Client();
  // Accepted, and in its handshake.
  ASSERT_TRUE(test::Eventually([&] { return ProxyMain::RequestCount() == requests; }));
  const int64_t forwards = ProxyMain::ForwardCount();
  ProxyMain::Stop();
  ProxyMain::Stop();
  EXPECT_TRUE(ProxyMain::IsStop());
  EXPECT_THROW(ProxyClient{ProxyMain::Port}, std::runtime_error);

  EXPECT_EQ(waiting->Socks5Connect(echo_->Port()), Socks5Reply(kRepSucceeded, echo_->Port()));
  ASSERT_TRUE(waiting->Send("after the stop"));
  EXPECT_EQ(waiting->Receive(14), "after the stop");
  EXPECT_EQ(ProxyMain::ForwardCount(), forwards + 1);
  EXPECT_EQ(ProxyMain::RequestCount(), requests);

  // Started again on the same port, with a new listener.
  ASSERT_TRUE(ProxyMain::TryStart(true));
  auto again = Client();
  EXPECT_EQ(again->Socks5Connect(echo_->Port()), Socks5Reply(kRepSucceeded, echo_->Port()));
  EXPECT_EQ(log.Text(), "");
}

TEST_F(ProxyTest, AClientWaitingBeforeTheFirstAcceptIsServedLikeAnyOther) {
  ProxyMain::Stop();
  std::unique_ptr<ProxyClient> early;
  ProxyMain::SetBeforeFirstAcceptForTests([&] {
    early = Client();
    early->Send(test::Socks5Request(echo_->Port()) + "ready");
  });
  ASSERT_TRUE(ProxyMain::TryStart(true));
  ASSERT_TRUE(early);
  const std::string expected = Socks5Reply(kRepSucceeded, echo_->Port()) + "ready";
  EXPECT_EQ(early->Receive(expected.size()), expected);
}

// No descriptor is left for the accepted sockets: the clients waiting are closed at once instead
// of waiting in the backlog, the cause is logged once for them all, and the loop goes on.
TEST_F(ProxyTest, AFailedAcceptIsLoggedAndTheLoopGoesOn) {
  test::LogCapture log;
  // Made while there is room; only their connections come when there is none.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(clients.back(), 0);
  }

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  const auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  limit.rlim_cur = static_cast<rlim_t>(open + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  size_t connected = 0;
  for (const int client : clients) connected += test::ConnectLoopback(client, ProxyMain::Port);
  const std::vector<Treatment> treatments = AwaitTreatments(clients);
  for (const int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (const int client : clients) ::close(client);
  ASSERT_EQ(connected, clients.size());
  for (const Treatment treatment : treatments) EXPECT_STREQ(TreatmentName(treatment), "ended");

  const std::string line = test::LogCapture::Line("Listener Accept Error: Too many open files", 6);
  EXPECT_TRUE(test::Eventually([&] { return log.Text().find(line) != std::string::npos; })) << log.Text();
  // There is room again: a client is served.
  auto client = Client();
  EXPECT_EQ(client->Socks5Connect(echo_->Port()), Socks5Reply(kRepSucceeded, echo_->Port()));
  ASSERT_TRUE(client->Send("served"));
  EXPECT_EQ(client->Receive(6), "served");
  EXPECT_EQ(Occurrences(log.Text(), line), 1u) << log.Text();
  EXPECT_FALSE(ProxyMain::IsStop());
}

// Nagle's algorithm would hold a small write to a client back behind an unacknowledged one: it is
// off on every accepted socket, from the handshake on and in the tunnel.
TEST_F(ProxyTest, EveryAcceptedSocketHasNoDelay) {
  const int64_t requests = ProxyMain::RequestCount();
  auto handshaking = Client();
  // Counted as set-up begins, once the listener has handed the socket on.
  ASSERT_TRUE(test::Eventually([&] { return ProxyMain::RequestCount() == requests + 1; }));
  auto tunnelled = Client();
  ASSERT_EQ(tunnelled->Socks5Connect(echo_->Port()), Socks5Reply(kRepSucceeded, echo_->Port()));
  ASSERT_TRUE(tunnelled->Send("nodelay"));
  ASSERT_EQ(tunnelled->Receive(7), "nodelay");

  const struct {
    const char* name;
    const ProxyClient& client;
  } cases[] = {{"in its handshake", *handshaking}, {"in its tunnel", *tunnelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int accepted = AcceptedSocketOf(c.client.Fd());
    ASSERT_GE(accepted, 0);
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_NE(value, 0);
  }
}

// A client that sends nothing holds a socket: more of them than there are I/O threads, and the
// next client is still served.
TEST_F(ProxyTest, IdleClientsHoldNoThread) {
  std::vector<std::unique_ptr<ProxyClient>> idle;
  const int64_t requests = ProxyMain::RequestCount();
  for (size_t i = 0; i < platform::IoRuntime::DefaultThreadCount() + 4; ++i) idle.push_back(Client());
  ASSERT_TRUE(test::Eventually(
      [&] { return ProxyMain::RequestCount() == requests + static_cast<int64_t>(idle.size()); }));
  EXPECT_TRUE(test::Eventually([] {
    return platform::BlockingPool::Shared().ThreadCount() == platform::BlockingPool::Shared().IdleThreadCount();
  }));

  auto client = Client();
  EXPECT_EQ(client->Socks5Connect(echo_->Port()), Socks5Reply(kRepSucceeded, echo_->Port()));
  ASSERT_TRUE(client->Send("served"));
  EXPECT_EQ(client->Receive(6), "served");
}

TEST_F(ProxyTest, AClientThatClosesAtOnceIsCountedAsARequestOnly) {
  const int64_t requests = ProxyMain::RequestCount();
  const int64_t forwards = ProxyMain::ForwardCount();
  Client()->Close();
  EXPECT_TRUE(test::Eventually([&] { return ProxyMain::RequestCount() == requests + 1; }));
  EXPECT_EQ(ProxyMain::ForwardCount(), forwards);
}

TEST_F(ProxyTest, ServiceInfoCountsWholeKibibytes) {
  SshSessionPool::AddBytesUp(1023);
  SshSessionPool::AddBytesDown(2048);
  const ServiceInfo info = ProxyMain::GetServiceInfo();
  EXPECT_EQ(info.UpKBytes, 0);
  EXPECT_EQ(info.DownKBytes, 2);
  EXPECT_EQ(info.RequestCount, ProxyMain::RequestCount());
  EXPECT_EQ(info.ForwardCount, ProxyMain::ForwardCount());
  EXPECT_EQ(info.BusyCount, 0);
}

}  // namespace
}  // namespace burrow::proxy
