// Many tunnels at once through the listener, in this process, against a real sshd: every byte
// arrives in both directions, and afterwards every counter is back where it should be.
#include <latch>
#include <thread>

#include "ProxyFixture.h"

namespace burrow::proxy {
namespace {

using ssh::SshSessionPool;
using test::ProxyClient;

constexpr int kTunnels = SshSessionPool::kCeiling;  // one session for each: the most the pool lends
constexpr size_t kBytesEachWay = 2 << 20;           // the SSH server's whole window, both ways

class LoadTest : public EchoProxyFixture {
 protected:

  // The set-up of tunnel `i`, by one of the three protocols in turn; true when it is open.
  static bool Open(ProxyClient& client, int i) {
    const uint16_t port = echo_->Port();
    switch (i % 3) {
      case 0: return client.Socks5Connect(port) == test::Socks5Reply(0x00, port);
      case 1: return client.Socks4Connect(port).substr(0, 2) == std::string("\x00\x5A", 2);
      default: return client.HttpConnect(port) == "HTTP/1.1 200 OK\r\n\r\n";
    }
  }
};

TEST_F(LoadTest, EightyTunnelsAtOnceCarryEveryByteBothWaysAndGiveEverythingBack) {
  const int64_t requests = ProxyMain::RequestCount();
  const int64_t forwards = ProxyMain::ForwardCount();
  const int64_t up = SshSessionPool::BytesUp();
  const int64_t down = SshSessionPool::BytesDown();
  const size_t mark = server_->LogMark();

  std::vector<std::unique_ptr<ProxyClient>> clients(kTunnels);
  std::vector<char> opened(kTunnels, 0), intact(kTunnels, 0);
  std::latch allOpen(kTunnels + 1);
  std::latch go(1);
  std::vector<std::thread> tunnels;
  for (int i = 0; i < kTunnels; ++i) {
    tunnels.emplace_back([&, i] {
      try {
        clients[i] = Client();
        opened[i] = Open(*clients[i], i);
      } catch (const std::exception&) {
        // Counted as not opened.
      }
      allOpen.count_down();
      go.wait();
      if (!opened[i]) return;
      // The echo sends back what it gets while more is still coming: both directions at once.
      const std::string data = test::Pattern(kBytesEachWay, static_cast<uint32_t>(i) + 100);
      intact[i] = clients[i]->Echo(data) == data;
    });
  }

  // All tunnels are open at the same moment, each with a session of its own.
  allOpen.arrive_and_wait();
  for (int i = 0; i < kTunnels; ++i) EXPECT_TRUE(opened[i]) << "tunnel " << i;
  EXPECT_EQ(SshSessionPool::BusyCount(), kTunnels);
  EXPECT_EQ(SshSessionPool::SessionCount(), kTunnels);
  EXPECT_EQ(SshSessionPool::IdleCount(), 0u);
  go.count_down();
  for (auto& tunnel : tunnels) tunnel.join();
  for (int i = 0; i < kTunnels; ++i) EXPECT_TRUE(intact[i]) << "tunnel " << i;

  EXPECT_EQ(ProxyMain::RequestCount(), requests + kTunnels);
  EXPECT_EQ(ProxyMain::ForwardCount(), forwards + kTunnels);
  const int64_t total = int64_t{kTunnels} * static_cast<int64_t>(kBytesEachWay);
  EXPECT_EQ(SshSessionPool::BytesUp(), up + total);
  EXPECT_EQ(SshSessionPool::BytesDown(), down + total);

  // The clients leave one at a time, so that each hand-back sees the one before it: the pool
  // keeps idle sessions up to its bound and ends the others.
  for (int left = kTunnels - 1; left >= 0; --left) {
    if (clients[left]) clients[left]->Close();
    ASSERT_TRUE(test::Eventually([left] {
      return SshSessionPool::BusyCount() == left &&
             SshSessionPool::SessionCount() == left + static_cast<int32_t>(SshSessionPool::IdleCount());
    })) << "busy " << SshSessionPool::BusyCount() << ", sessions " << SshSessionPool::SessionCount() << ", idle "
        << SshSessionPool::IdleCount();
  }
  const auto kept = static_cast<int32_t>(SshSessionPool::kIdleKeepMax);
  EXPECT_EQ(SshSessionPool::BusyCount(), 0);
  EXPECT_EQ(SshSessionPool::SessionCount(), kept);
  EXPECT_EQ(SshSessionPool::IdleCount(), static_cast<size_t>(kept));

  // The SSH server agrees: one login for each tunnel but the first, which had the start-up
  // session, and the end of each connection whose session the pool ended.
  EXPECT_EQ(Occurrences(server_->LogSince(mark), "Accepted password for"), static_cast<size_t>(kTunnels - 1));
  EXPECT_TRUE(test::Eventually([&] {
    return Occurrences(server_->LogSince(mark), "Closing connection to") == static_cast<size_t>(kTunnels - kept);
  }));
}

}  // namespace
}  // namespace burrow::proxy
