// The program as a whole process, against a real sshd, with a descriptor limit that a burst of
// clients exceeds: the clients it has no room for are closed at once, not left waiting, and once
// the load drops it serves again.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ProxyFixture.h"
#include "support/BurrowProcess.h"
#include "support/SshServerSuite.h"

namespace burrow::proxy {
namespace {

using test::BurrowProcess;

// Descriptors the proxy may open beyond those it holds when idle.
constexpr rlim_t kHeadroom = 6;
constexpr size_t kBurstClients = 40;
constexpr const char* kOutOfDescriptorsLine = "Listener Accept Error: Too many open files";

class DescriptorLimitTest : public test::SshServerTest {
 protected:
  // A SOCKS5 client reaches the echo destination and back.
  bool Served(uint16_t port) const {
    test::ProxyClient client(port);
    if (client.Socks5Connect(echo_.Port()) != test::Socks5Reply(0x00, echo_.Port())) return false;
    return client.Send("again") && client.Receive(5) == "again";
  }

  test::EchoServer echo_;
};

size_t OpenDescriptors(pid_t pid) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(fds), {}));
}

// Clients that each send a SOCKS5 greeting and then wait: each one the proxy takes holds a
// descriptor of its own until the client goes.
std::vector<int> Burst(uint16_t port) {
  std::vector<int> clients;
  for (size_t i = 0; i < kBurstClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    clients.push_back(fd);
    if (!test::ConnectLoopback(fd, port)) break;
    // A refused client may be reset before its greeting has gone; its treatment tells.
    (void)::send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL);
  }
  return clients;
}

TEST_F(DescriptorLimitTest, ClientsBeyondTheLimitAreClosedAtOnceAndTheProxyServesAgain) {
  BurrowProcess burrow(server_);
  ASSERT_EQ(burrow.WaitForStartup(), BurrowProcess::Startup::Serving) << burrow.Output() << burrow.Errors();
  // A tunnel that has ended leaves no descriptor behind.
  const size_t idle = OpenDescriptors(burrow.Pid());
  ASSERT_TRUE(Served(burrow.Port()));
  ASSERT_TRUE(test::Eventually([&] { return OpenDescriptors(burrow.Pid()) == idle; }));
  rlimit limit{};
  ASSERT_EQ(::prlimit(burrow.Pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = idle + kHeadroom;
  ASSERT_EQ(::prlimit(burrow.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  // Each burst is one run of failed accepts, logged once: a client accepted in between ends it.
  for (int burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(testing::Message() << "burst " << burst);
    // Nothing from before is still being given back, which would let an accept in mid-burst.
    ASSERT_TRUE(test::Eventually([&] { return OpenDescriptors(burrow.Pid()) == idle; }));
    const size_t logged = Occurrences(burrow.Output(), kOutOfDescriptorsLine);
    const std::vector<int> clients = Burst(burrow.Port());
    ASSERT_EQ(clients.size(), kBurstClients);
    const std::vector<Treatment> treatments = AwaitTreatments(clients);
    EXPECT_TRUE(test::Eventually([&] { return Occurrences(burrow.Output(), kOutOfDescriptorsLine) > logged; }));
    for (const int fd : clients) ::close(fd);
    EXPECT_EQ(CountOf(treatments, Treatment::Silent), 0u);
    EXPECT_GT(CountOf(treatments, Treatment::Answered), 0u);
    // The proxy takes about as many as its headroom; most are closed.
    EXPECT_GE(CountOf(treatments, Treatment::Ended), kBurstClients / 2);
    EXPECT_EQ(Occurrences(burrow.Output(), kOutOfDescriptorsLine), logged + 1) << burrow.Output();

    // The load has dropped; clients that come before the proxy has seen it go may still be closed.
    EXPECT_TRUE(test::Eventually([&] { return Served(burrow.Port()); }));
  }
  EXPECT_TRUE(burrow.Running());
}

}  // namespace
}  // namespace burrow::proxy
