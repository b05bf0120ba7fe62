// Tunnels through the listener, in this process, against a real sshd: each side's end is passed
// on to the other while the other direction goes on, and every tunnel gives its session back once.
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "ProxyFixture.h"
#include "platform/IoRuntime.h"
#include "proxy/Tunnel.h"
#include "ssh/Channel.h"

namespace burrow::proxy {
namespace {

using test::ProxyClient;

constexpr size_t kResponseSize = 3 << 20;
constexpr size_t kUploadSize = 5 << 20;  // more than the SSH server's window of 2 MiB

// What a destination took in before its client ended the stream.
class Received {
 public:
  void Add(const char* bytes, size_t size) {
    std::lock_guard lock(mutex_);
    bytes_.append(bytes, size);
  }
  void End() { ended_.set_value(bytes_); }
  // The bytes, once the stream has ended; empty when it does not end in a long while.
  std::string Wait() {
    auto future = ended_.get_future();
    return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? future.get() : std::string();
  }

 private:
  std::mutex mutex_;
  std::string bytes_;
  std::promise<std::string> ended_;
};

// Takes in everything until its client ends its side, and only then answers, with a response
// that depends on how much it got.
void ServeRequestThenRespond(int fd) {
  char buffer[65536];
  size_t request = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request += static_cast<size_t>(got);
  }
  const std::string response = test::Pattern(kResponseSize, static_cast<uint32_t>(request));
  test::SendAll(fd, response.data(), response.size());
}

class TunnelTest : public ProxyFixture {
 protected:
  static void SetUpTestSuite() {
    if (!test::SshServerUnavailableReason().empty()) return;
    echo_ = new test::EchoServer();
    responder_ = new test::LocalTcpServer(ServeRequestThenRespond);
    // Greets, ends its sending side at once, and takes in what follows for the current test.
    greeter_ = new test::LocalTcpServer([](int fd) {
      test::SendAll(fd, "hello", 5);
      ::shutdown(fd, SHUT_WR);
      char buffer[65536];
      for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        if (greeted_) greeted_->Add(buffer, static_cast<size_t>(got));
      }
      if (greeted_) greeted_->End();
    });
    // Talks without pause while it takes in everything until its client ends its side.
    chatter_ = new test::LocalTcpServer([](int fd) {
      std::atomic<bool> done{false};
      std::thread talk([&] {
        const std::string chunk = test::Pattern(65536, 3);
        while (!done && test::SendAll(fd, chunk.data(), chunk.size())) {
        }
      });
      std::atomic<int64_t> received{0};
      test::ReceiveUntilEnd(fd, received);
      chatterReceived_ = received.load();
      done = true;
      ::shutdown(fd, SHUT_RDWR);
      talk.join();
    });
    StartServer({.permittedPorts = {{echo_->Port(), responder_->Port(), greeter_->Port(), chatter_->Port()}}});
  }
  static void TearDownTestSuite() {
    StopServer();
    delete chatter_;
    delete greeter_;
    delete responder_;
    delete echo_;
  }

  static inline test::EchoServer* echo_ = nullptr;
  static inline test::LocalTcpServer* responder_ = nullptr;
  static inline test::LocalTcpServer* greeter_ = nullptr;
  static inline test::LocalTcpServer* chatter_ = nullptr;
  static inline std::atomic<int64_t> chatterReceived_{-1};
  static inline Received* greeted_ = nullptr;
};

// An HTTP/1.0 client, "nc -N" and many RPC clients end their sending side after the request.
TEST_F(TunnelTest, AClientThatEndsItsSendingSideStillGetsTheWholeResponse) {
  const std::string request = test::Pattern(100'000, 7);
  auto client = Client();
  ASSERT_EQ(client->Socks5Connect(responder_->Port()), test::Socks5Reply(0x00, responder_->Port()));
  ASSERT_TRUE(client->Send(request));
  client->ShutdownSend();
  const std::string response = client->ReceiveAll();
  EXPECT_EQ(response.size(), kResponseSize);
  EXPECT_TRUE(response == test::Pattern(kResponseSize, static_cast<uint32_t>(request.size())));
  // Both directions have ended, so has the tunnel.
  ExpectAllSessionsIdle();
  // Every byte moved is counted, once.
  EXPECT_EQ(ssh::SshSessionPool::BytesUp(), static_cast<int64_t>(request.size()));
  EXPECT_EQ(ssh::SshSessionPool::BytesDown(), static_cast<int64_t>(kResponseSize));
}

TEST_F(TunnelTest, AfterTheDestinationsEndTheClientSeesItsStreamEndAndStillSendsEverything) {
  Received received;
  greeted_ = &received;
  const std::string upload = test::Pattern(kUploadSize, 9);
  auto client = Client();
  ASSERT_EQ(client->HttpConnect(greeter_->Port()), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(client->Receive(5), "hello");
  EXPECT_TRUE(client->Ended());
  ASSERT_TRUE(client->Send(upload));
  client->ShutdownSend();
  const std::string got = received.Wait();
  greeted_ = nullptr;
  EXPECT_EQ(got.size(), upload.size());
  EXPECT_TRUE(got == upload);
  ExpectAllSessionsIdle();
}

// The download backs up while the client is busy sending; the upload must not wait for it.
TEST_F(TunnelTest, AnUploadGoesOnWhileTheClientLeavesTheDownloadUnread) {
  chatterReceived_ = -1;
  const std::string upload = test::Pattern(kUploadSize * 2, 11);
  auto client = Client();
  ASSERT_EQ(client->Socks5Connect(chatter_->Port()), test::Socks5Reply(0x00, chatter_->Port()));
  EXPECT_TRUE(client->Send(upload));
  client->ShutdownSend();
  EXPECT_TRUE(test::Eventually([] { return chatterReceived_.load() >= 0; }));
  EXPECT_EQ(chatterReceived_.load(), static_cast<int64_t>(upload.size()));
  client->Close();
  ExpectAllSessionsIdle();
}

TEST_F(TunnelTest, ATunnelNeedsASessionAChannelAndAnOpenSocket) {
  asio::io_context& io = platform::IoRuntime::Process().Context();
  auto open = [&] {
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    return socket;
  };
  auto session = Login();
  const auto expectRefused = [](auto make) {
    try {
      make();
      ADD_FAILURE() << "made a tunnel";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Found null parameter");
    }
  };
  expectRefused([&] { ProxyDataForward(nullptr, session->CreateChannel(), open(), false); });
  expectRefused([&] { ProxyDataForward(session, nullptr, open(), false); });
  expectRefused([&] { ProxyDataForward(session, session->CreateChannel(), asio::ip::tcp::socket(io), false); });
  session->Release();
}

// Tunnels that end in different ways, side by side: each gives its session back exactly once.
TEST_F(TunnelTest, EveryTunnelGivesItsSessionBackOnceHoweverItEnds) {
  std::vector<std::unique_ptr<ProxyClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(Client());
    ASSERT_EQ(clients.back()->Socks5Connect(echo_->Port()), test::Socks5Reply(0x00, echo_->Port()));
    ASSERT_TRUE(clients.back()->Send("ping"));
    ASSERT_EQ(clients.back()->Receive(4), "ping");
  }
  EXPECT_EQ(ssh::SshSessionPool::BusyCount(), 4);

  clients[0]->Close();          // the client goes away
  clients[1]->ShutdownSend();   // the client ends its side; the echo ends its own
  EXPECT_TRUE(clients[1]->Ended());
  echo_->CloseConnections();    // the destinations go away
  for (size_t i = 2; i < clients.size(); ++i) EXPECT_TRUE(clients[i]->Ended());
  clients[3]->Close();
  // The third client saw the end but keeps its socket: its tunnel waits for the client's own end.
  EXPECT_TRUE(test::Eventually([] { return ssh::SshSessionPool::BusyCount() == 1; }));
  clients[2]->ShutdownSend();
  ExpectAllSessionsIdle();
  EXPECT_EQ(ssh::SshSessionPool::SessionCount(), 4);
}

}  // namespace
}  // namespace burrow::proxy
