// A burst of new clients on a fresh proxy, against an sshd with OpenSSH's own MaxStartups, which
// drops unauthenticated connections once 10 are in progress: every client is still served.
#include <latch>
#include <thread>

#include "ProxyFixture.h"

namespace burrow::proxy {
namespace {

using ssh::SshSessionPool;
using test::ProxyClient;

constexpr int kClients = 60;               // far more logins at once than the server takes
constexpr size_t kBytesEachWay = 256 << 10;

class BurstTest : public EchoProxyFixture {
 protected:
  static void SetUpTestSuite() {
    test::SshServerOptions options;
    options.maxStartups = std::nullopt;
    StartWithEcho(std::move(options));
  }
};

TEST_F(BurstTest, SixtyClientsAtOnceOnAFreshProxyAreAllServedByteForByte) {
  ASSERT_EQ(SshSessionPool::SessionCount(), 1);  // only the start-up session
  const size_t mark = server_->LogMark();

  std::vector<std::unique_ptr<ProxyClient>> clients(kClients);
  std::vector<std::string> replies(kClients);
  std::vector<char> intact(kClients, 0);
  std::latch ready(kClients);
  std::latch allAnswered(kClients + 1);
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      try {
        clients[i] = Client();
      } catch (const std::exception&) {
        // No reply: counted as not served.
      }
      // Every client has its connection before any asks, so that the requests come together.
      ready.arrive_and_wait();
      if (clients[i]) replies[i] = clients[i]->Socks5Connect(echo_->Port());
      // Each holds its tunnel until all have theirs: no session comes back to be lent again.
      allAnswered.count_down();
      go.wait();
      if (replies[i] != test::Socks5Reply(0x00, echo_->Port())) return;
      const std::string data = test::Pattern(kBytesEachWay, static_cast<uint32_t>(i) + 7);
      intact[i] = clients[i]->Echo(data) == data;
    });
  }

  allAnswered.arrive_and_wait();
  int served = 0;
  for (int i = 0; i < kClients; ++i) {
    const bool opened = replies[i] == test::Socks5Reply(0x00, echo_->Port());
    served += opened ? 1 : 0;
    EXPECT_TRUE(opened) << "client " << i << " got " << testing::PrintToString(replies[i]);
  }
  EXPECT_EQ(served, kClients);
  EXPECT_EQ(SshSessionPool::BusyCount(), served);
  EXPECT_EQ(SshSessionPool::SessionCount(), served);
  go.count_down();
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(intact[i]) << "client " << i;

  // One login for each client but the first, which had the start-up session.
  EXPECT_EQ(Occurrences(server_->LogSince(mark), "Accepted password for"), static_cast<size_t>(kClients - 1))
      << "sshd dropped " << Occurrences(server_->LogSince(mark), "past MaxStartups") << " connections";
  for (auto& client : clients) {
    if (client) client->Close();
  }
  ExpectAllSessionsIdle();
}

}  // namespace
}  // namespace burrow::proxy
