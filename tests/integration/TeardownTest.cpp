// How tunnels end when something other than the destination ends them, in this process against a
// real sshd: a lost SSH session reaches the client as a reset, never as the clean end that only the
// destination's own end may give; and a client that goes away ends its tunnel at once, whatever the
// tunnel was waiting for, so that its session goes back to the pool.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "ProxyFixture.h"
#include "proxy/Tunnel.h"
#include "support/ChildRun.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"

namespace burrow::proxy {
namespace {

using ssh::SshSessionPool;
using test::ProxyClient;

// The line a tunnel writes when it ends because its SSH session was lost.
constexpr std::string_view kSessionLostText = ProxyDataForward::kSessionLostLine;

constexpr size_t kBeforeTheLoss = 1 << 20;  // a download well under way
constexpr size_t kFiniteBody = 8 << 20;     // more than the SSH server's window
constexpr size_t kSshWindow = 2 << 20;      // what the SSH server takes before it waits for its destination
constexpr size_t kUploadCap = 512 << 20;    // an upload that has not stalled by then never will
// Nothing moved for this long: the sender is held up by the other end, not merely slow.
constexpr int kQuietMs = 500;
// Guards, not measures: the tunnels of these tests stay for good where teardown is not prompt.
constexpr auto kPromptly = std::chrono::seconds(2);
constexpr auto kPromptlyForMany = std::chrono::seconds(5);
// A wait that is a guard against a hang, never a measure of speed.
constexpr int kGuardMs = 30'000;

constexpr const char* kCurl = "/usr/bin/curl";
const std::string kHttp10Head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

const std::string& FiniteBody() {
  static const std::string body = test::Pattern(kFiniteBody, 21);
  return body;
}

// An HTTP/1.0 origin whose responses have no length, so that only the end of the stream ends
// them: "/finite" is a body of kFiniteBody bytes and a clean end, any other path a body without
// end, sent until the connection fails.
void ServeHttp10(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    head.append(buffer, static_cast<size_t>(got));
  }
  const size_t start = head.find(' ') + 1;
  const std::string path = head.substr(start, head.find(' ', start) - start);
  if (!test::SendAll(fd, kHttp10Head.data(), kHttp10Head.size())) return;
  if (path == "/finite") {
    test::SendAll(fd, FiniteBody().data(), FiniteBody().size());
    return;
  }
  const std::string chunk = test::Pattern(65536, 22);
  while (test::SendAll(fd, chunk.data(), chunk.size())) {
  }
}

// Accepts and never reads, until its peer has gone or the server shuts the connection down.
void NeverRead(int fd) {
  const int small = 65536;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  pollfd entry{fd, POLLRDHUP, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

// Sends without end and never reads; notes when its sending has been held up for kQuietMs.
std::atomic<bool> firehoseStalled{false};
void SendWithoutEnd(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string chunk = test::Pattern(65536, 23);
  for (;;) {
    const ssize_t sent = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (sent > 0 || (sent < 0 && errno == EINTR)) continue;
    if (sent < 0 && errno != EAGAIN) return;
    pollfd entry{fd, POLLOUT | POLLRDHUP, 0};
    int ready = ::poll(&entry, 1, kQuietMs);
    if (ready == 0) {
      firehoseStalled = true;
      ready = ::poll(&entry, 1, -1);
    }
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (entry.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) return;
  }
}

// How a stream that the client read to its end ended.
struct StreamEnd {
  size_t size = 0;
  std::string bytes;  // only when asked to keep them
  int error = 0;      // 0 for a clean end, else the receive's errno (ETIMEDOUT: no end within the guard)
};

std::string Describe(const StreamEnd& end) {
  std::ostringstream s;
  if (end.error == 0) {
    s << "a clean end (EOF)";
  } else if (end.error == ETIMEDOUT) {
    s << "no end at all";
  } else {
    s << "the error " << std::strerror(end.error);
  }
  s << " after " << end.size << " bytes";
  return s.str();
}

// Reads until the stream ends, counting what came in `received` as it goes.
StreamEnd Drain(int fd, std::atomic<size_t>& received, bool keep) {
  StreamEnd end;
  char buffer[65536];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, kGuardMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      end.error = ETIMEDOUT;
      return end;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      end.error = got == 0 ? 0 : errno;
      return end;
    }
    end.size += static_cast<size_t>(got);
    if (keep) end.bytes.append(buffer, static_cast<size_t>(got));
    received = end.size;
  }
}

// Sends until the proxy stops taking bytes for kQuietMs, after more than the SSH window: before
// that, a pause is the proxy being slow. The bytes sent, or 0 when the connection failed or the
// upload never stalled.
size_t UploadUntilStalled(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string chunk = test::Pattern(65536, 24);
  size_t sent = 0;
  int quiet = 0;
  while (sent < kUploadCap) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return 0;
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, kQuietMs);
    if (ready < 0 && errno != EINTR) return 0;
    if (ready != 0) continue;
    if (sent > kSshWindow) return sent;
    if (++quiet * kQuietMs > kGuardMs) return 0;
  }
  return 0;
}

// The client gives up: its connection is reset, not ended.
void Reset(ProxyClient& client) {
  const linger abort{1, 0};
  ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client.Close();
}

int32_t TunnelCount() { return ProxyMain::GetServiceInfo().BusyCount; }

class TeardownTest : public ProxyFixture {
 protected:
  static void SetUpTestSuite() {
    if (!test::SshServerUnavailableReason().empty()) return;
    origin_ = new test::LocalTcpServer(ServeHttp10);
    silent_ = new test::LocalTcpServer(NeverRead);
    firehose_ = new test::LocalTcpServer(SendWithoutEnd);
    echo_ = new test::EchoServer();
    StartServer({.permittedPorts = {{origin_->Port(), silent_->Port(), firehose_->Port(), echo_->Port()}}});
  }
  static void TearDownTestSuite() {
    StopServer();
    delete echo_;
    delete firehose_;
    delete silent_;
    delete origin_;
  }

  // The session that the next tunnel gets is the start-up session, the pool's only one.
  void ExpectTheTunnelOnTheStartUpSession() const {
    EXPECT_EQ(SshSessionPool::SessionCount(), 1);
    EXPECT_EQ(SshSessionPool::BusyCount(), 1);
  }

  // The session came back usable: a new tunnel runs on it, with no new login.
  void ExpectTheSessionServesAgain() const {
    auto client = Client();
    ASSERT_EQ(client->Socks5Connect(echo_->Port()), test::Socks5Reply(0x00, echo_->Port()));
    ASSERT_TRUE(client->Send("again"));
    EXPECT_EQ(client->Receive(5), "again");
    EXPECT_EQ(SshSessionPool::SessionCount(), 1);
  }

  static inline test::LocalTcpServer* origin_ = nullptr;
  static inline test::LocalTcpServer* silent_ = nullptr;
  static inline test::LocalTcpServer* firehose_ = nullptr;
  static inline test::EchoServer* echo_ = nullptr;
};

// ---- A lost session is not a clean end ---------------------------------------------------

enum class Ending { DestinationEnds, SshConnectionKilled, SshServerRestarted };

void PrintTo(Ending ending, std::ostream* os) {
  *os << (ending == Ending::DestinationEnds       ? "DestinationEnds"
          : ending == Ending::SshConnectionKilled ? "SshConnectionKilled"
                                                  : "SshServerRestarted");
}

class TunnelEndingTest : public TeardownTest, public testing::WithParamInterface<Ending> {
 protected:
  // Ends the session under the running download; true when it was ended.
  bool LoseTheSession(Ending ending) const {
    if (ending == Ending::SshServerRestarted) {
      server_->Restart();
      return true;
    }
    return server_->KillConnectionOf(*first_) >= 1;
  }
};

// The client can tell a download that the destination finished from one that broke off: only
// the destination's end is a clean end of the client's stream; a session lost under it is a
// reset, and the one line that says so. The half-close tests of TunnelTest cover the rest of the
// clean ends.
TEST_P(TunnelEndingTest, OnlyTheDestinationsEndReachesTheClientAsACleanEnd) {
  const Ending ending = GetParam();
  const bool clean = ending == Ending::DestinationEnds;
  test::LogCapture log;
  auto client = Client();
  ASSERT_EQ(client->Socks5Connect(origin_->Port()), test::Socks5Reply(0x00, origin_->Port()));
  ASSERT_TRUE(client->Send(clean ? "GET /finite HTTP/1.0\r\n\r\n" : "GET /endless HTTP/1.0\r\n\r\n"));
  ExpectTheTunnelOnTheStartUpSession();

  std::atomic<size_t> received{0};
  auto reading = std::async(std::launch::async, [&] { return Drain(client->Fd(), received, clean); });
  if (!clean) {
    EXPECT_TRUE(test::Eventually([&] { return received.load() >= kBeforeTheLoss; }));
    const bool lost = LoseTheSession(ending);
    EXPECT_TRUE(lost) << "no sshd process served the tunnel's session";
    if (!lost) origin_->CloseConnections();  // the stream would never end
  }
  const StreamEnd end = reading.get();

  if (clean) {
    EXPECT_EQ(end.error, 0) << Describe(end);
    EXPECT_EQ(end.size, kHttp10Head.size() + kFiniteBody);
    EXPECT_TRUE(end.bytes == kHttp10Head + FiniteBody()) << "the response arrived changed";
    // The tunnel passes the end on and waits for the client's own, which comes now.
    client->Close();
  } else {
    EXPECT_EQ(end.error, ECONNRESET) << "the client saw " << Describe(end);
    EXPECT_GE(end.size, kBeforeTheLoss);
    const std::string text(kSessionLostText);
    EXPECT_TRUE(test::Eventually([&] { return log.Text().find(text) != std::string::npos; }, kPromptly))
        << "no line with \"" << text << "\"; the log:\n" << log.Text();
  }
  ExpectAllSessionsIdle();
  // One line for the tunnel whose session was lost, none for a clean end.
  EXPECT_EQ(Occurrences(log.Text(), kSessionLostText), clean ? 0u : 1u) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Endings, TunnelEndingTest,
                         testing::Values(Ending::DestinationEnds, Ending::SshConnectionKilled,
                                         Ending::SshServerRestarted),
                         [](const testing::TestParamInfo<Ending>& info) { return testing::PrintToString(info.param); });

// The same through real curl: a download that a lost session cut short fails, and a whole one
// that the destination ended is a success with every byte.
struct CurlCase {
  const char* name;
  bool socks5;  // else a plain HTTP proxy
  bool lose;    // the session is lost mid-download; else the destination ends the body
};

void PrintTo(const CurlCase& c, std::ostream* os) { *os << c.name; }

const CurlCase kCurlCases[] = {
    {"PlainHttpSessionLost", false, true},
    {"Socks5SessionLost", true, true},
    {"PlainHttpDestinationEnds", false, false},
};

class CurlEndingTest : public TeardownTest, public testing::WithParamInterface<CurlCase> {};

TEST_P(CurlEndingTest, CurlFailsADownloadCutShortByALostSessionAndKeepsAWholeOne) {
  const CurlCase& c = GetParam();
  if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << kCurl << " is not installed";
  static int files = 0;
  const auto file = test::ScratchDir() / ("teardown-curl-" + std::to_string(files++));
  const std::string proxy = "127.0.0.1:" + std::to_string(ProxyMain::Port);
  test::ChildSpec curl;
  curl.argv = {kCurl, "-q", "-sS", "--fail", "--noproxy", ""};
  if (c.socks5) {
    curl.argv.insert(curl.argv.end(), {"--socks5", proxy});
  } else {
    curl.argv.insert(curl.argv.end(), {"-x", "http://" + proxy});
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(origin_->Port()) + (c.lose ? "/endless" : "/finite");
  curl.argv.insert(curl.argv.end(), {"-o", file.string(), url});

  std::atomic<bool> curlDone{false};
  int killed = -1;
  std::thread loser;
  if (c.lose) {
    loser = std::thread([&] {
      if (!test::Eventually([&] { return curlDone || SshSessionPool::BytesDown() >= int64_t{kBeforeTheLoss}; })) return;
      if (curlDone) return;
      killed = server_->KillConnectionOf(*first_);
      if (killed < 1) origin_->CloseConnections();  // the download would never end
    });
  }
  const test::ChildResult run = test::RunChild(curl);
  curlDone = true;
  if (loser.joinable()) loser.join();
  const auto size = std::filesystem::exists(file) ? std::filesystem::file_size(file) : 0;

  if (c.lose) {
    ASSERT_GE(killed, 1) << "the session was not lost under the download; curl: " << run.err;
    EXPECT_NE(run.exitCode, 0) << "curl took a download cut short at " << size << " bytes for a whole one";
    EXPECT_GE(size, kBeforeTheLoss - kHttp10Head.size());
  } else {
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::ifstream in(file, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), kFiniteBody);
    EXPECT_TRUE(got == FiniteBody()) << "the body arrived changed";
  }
  ExpectAllSessionsIdle();
}

INSTANTIATE_TEST_SUITE_P(Cases, CurlEndingTest, testing::ValuesIn(kCurlCases),
                         [](const testing::TestParamInfo<CurlCase>& info) { return std::string(info.param.name); });

// ---- A client that has gone ends its tunnel ------------------------------------------------

enum class Waiting { Upload, Download };

void PrintTo(Waiting waiting, std::ostream* os) { *os << (waiting == Waiting::Upload ? "Upload" : "Download"); }

class AbandonedTunnelTest : public TeardownTest, public testing::WithParamInterface<Waiting> {};

// Upload: the destination never reads, so the channel's window is used up and the tunnel waits
// to write. Download: the client never reads, so the tunnel waits to send. Either way the client
// then resets, and nothing else will ever happen on the tunnel: only the reset can end it.
TEST_P(AbandonedTunnelTest, AClientThatResetsEndsItsTunnelWhateverTheTunnelWaitsFor) {
  const bool upload = GetParam() == Waiting::Upload;
  test::LogCapture log;
  const uint16_t port = upload ? silent_->Port() : firehose_->Port();
  firehoseStalled = false;
  auto client = Client();
  ASSERT_EQ(client->Socks5Connect(port), test::Socks5Reply(0x00, port));
  ExpectTheTunnelOnTheStartUpSession();

  if (upload) {
    ASSERT_GT(UploadUntilStalled(client->Fd()), 0u) << "the upload failed or never stalled";
    // The stall is the SSH window's: the channel has taken all of it.
    ASSERT_TRUE(test::Eventually([] { return SshSessionPool::BytesUp() >= int64_t{kSshWindow}; }))
        << "the upload stalled after " << SshSessionPool::BytesUp() << " bytes into the channel";
  } else {
    ASSERT_TRUE(test::Eventually([] { return firehoseStalled.load(); })) << "the download never stalled";
  }
  Reset(*client);

  // The pool counts a session as no longer lent before it has queued it: both are awaited.
  EXPECT_TRUE(test::Eventually([] { return TunnelCount() == 0 && SshSessionPool::IdleCount() == 1; }, kPromptly))
      << "tunnels: " << TunnelCount() << ", idle sessions: " << SshSessionPool::IdleCount();
  EXPECT_EQ(SshSessionPool::SessionCount(), 1);

  // Whatever happened above, the destination's end now ends the tunnel, so that the rest runs.
  (upload ? silent_ : firehose_)->CloseConnections();
  ExpectAllSessionsIdle();
  ExpectTheSessionServesAgain();
  // A client's reset is no lost session.
  EXPECT_EQ(Occurrences(log.Text(), kSessionLostText), 0u) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Waits, AbandonedTunnelTest, testing::Values(Waiting::Upload, Waiting::Download),
                         [](const testing::TestParamInfo<Waiting>& info) { return testing::PrintToString(info.param); });

// As many abandoned uploads as the pool lends sessions: once their clients have gone, they hold
// nothing, and the next client is served.
TEST_F(TeardownTest, AsManyAbandonedUploadsAsThePoolLendsDoNotShutOutTheNextClient) {
  constexpr int kClients = SshSessionPool::kCeiling;
  std::vector<std::unique_ptr<ProxyClient>> clients(kClients);
  std::vector<char> stalled(kClients, 0);
  std::vector<std::thread> uploads;
  for (int i = 0; i < kClients; ++i) {
    uploads.emplace_back([&, i] {
      try {
        clients[i] = Client();
        // Small buffers on the client's side: the stall is the SSH window's, not the kernel's.
        const int small = 65536;
        ::setsockopt(clients[i]->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (clients[i]->Socks5Connect(silent_->Port()) != test::Socks5Reply(0x00, silent_->Port())) return;
        stalled[i] = UploadUntilStalled(clients[i]->Fd()) > 0;
      } catch (const std::exception&) {
        // Counted as not stalled.
      }
    });
  }
  for (auto& upload : uploads) upload.join();
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(stalled[i]) << "upload " << i << " failed or never stalled";
  ASSERT_EQ(TunnelCount(), kClients);
  ASSERT_TRUE(test::Eventually([] { return SshSessionPool::BytesUp() >= int64_t{kClients} * int64_t{kSshWindow}; }))
      << SshSessionPool::BytesUp() << " bytes into the channels";

  for (auto& client : clients) Reset(*client);
  // Every session is back and queued, or ended: none is lent.
  EXPECT_TRUE(test::Eventually(
      [] {
        return TunnelCount() == 0 &&
               SshSessionPool::SessionCount() == static_cast<int32_t>(SshSessionPool::IdleCount());
      },
      kPromptlyForMany))
      << "tunnels left after their clients had gone: " << TunnelCount() << ", sessions "
      << SshSessionPool::SessionCount() << ", idle " << SshSessionPool::IdleCount();
  {
    auto next = Client();
    EXPECT_EQ(next->Socks5Connect(echo_->Port()), test::Socks5Reply(0x00, echo_->Port()));
    EXPECT_TRUE(next->Send("next"));
    EXPECT_EQ(next->Receive(4), "next");
  }
  silent_->CloseConnections();
}

}  // namespace
}  // namespace burrow::proxy
