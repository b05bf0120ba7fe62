// Connection set-up through the listener, in this process, against a real sshd: each protocol to
// a local destination, the replies, and the rule for trying another session.
#include "ProxyFixture.h"

namespace burrow::proxy {
namespace {

using test::ProxyClient;
using test::Socks5Reply;

constexpr uint8_t kRepSucceeded = 0x00;

class ProxyTest : public ProxyFixture {
 protected:
  static void SetUpTestSuite() {
    if (!test::SshServerUnavailableReason().empty()) return;
    echo_ = new test::EchoServer();
    StartServer({echo_->Port()});
  }
  static void TearDownTestSuite() {
    StopServer();
    delete echo_;
  }

  static inline test::EchoServer* echo_ = nullptr;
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
    const std::string granted = std::string("\x00\x5A", 2) + static_cast<char>(echo_->Port() >> 8) +
                                static_cast<char>(echo_->Port() & 0xFF) + std::string("\x7F\x00\x00\x01", 4);
    ASSERT_EQ(client->Socks4Connect(echo_->Port()), granted);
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

}  // namespace
}  // namespace burrow::proxy
