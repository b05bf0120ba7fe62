#include "ssh/Channel.h"

#include <gtest/gtest.h>
#include <asio/strand.hpp>

#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "platform/IoRuntime.h"
#include "support/Eventually.h"
#include "support/LocalServers.h"
#include "support/SshServer.h"
#include "support/SshServerSuite.h"

namespace burrow::ssh {
namespace {

using namespace std::chrono_literals;
using test::SshServer;

// A guard against a hang, never a measure of speed.
constexpr auto kHangGuard = 60s;

class ChannelTest : public test::SshServerSuite {
 protected:
  static void SetUpTestSuite() {
    if (!test::SshServerUnavailableReason().empty()) return;
    echo_ = new test::EchoServer();
    sink_ = new test::SinkServer();
    // Ends its sending side at once, then takes in everything until the other side ends.
    halfClosed_ = new test::LocalTcpServer([](int fd) {
      ::shutdown(fd, SHUT_WR);
      test::ReceiveUntilEnd(fd, halfClosedReceived_);
      halfClosedEnded_ = true;
    });
    // Only these may be reached: any other forward is refused on a live session.
    StartServer({.permittedPorts = {{echo_->Port(), sink_->Port(), halfClosed_->Port()}}});
  }
  static void TearDownTestSuite() {
    SshServerSuite::TearDownTestSuite();
    delete halfClosed_;
    delete sink_;
    delete echo_;
  }

  std::unique_ptr<LibSsh_Channel> OpenTo(const std::shared_ptr<LibSsh_Session>& session, uint16_t port) {
    auto channel = session->CreateChannel();
    EXPECT_NE(channel, nullptr);
    if (channel) {
      EXPECT_EQ(channel->OpenForward(SshServer::kHost, port), (ForwardResult{true, false}));
    }
    return channel;
  }

  std::future<int32_t> StartRead(LibSsh_Channel& channel, std::span<uint8_t> buffer, int32_t offset, int32_t count) {
    return asio::co_spawn(asio::make_strand(io_.Context()), channel.ReadAsync(buffer, offset, count), asio::use_future);
  }

  int32_t Read(LibSsh_Channel& channel, std::span<uint8_t> buffer, int32_t offset = 0, int32_t count = -1) {
    auto result = StartRead(channel, buffer, offset, count < 0 ? static_cast<int32_t>(buffer.size()) : count);
    if (result.wait_for(kHangGuard) != std::future_status::ready) throw std::runtime_error("ReadAsync hung");
    return result.get();
  }

  // Reads until `size` bytes have come, or a read gives no bytes.
  std::string ReadExactly(LibSsh_Channel& channel, size_t size) {
    std::string text;
    std::vector<uint8_t> buffer(4096);
    while (text.size() < size) {
      const int32_t n = Read(channel, buffer, 0, static_cast<int32_t>(std::min(buffer.size(), size - text.size())));
      if (n <= 0) break;
      text.append(buffer.begin(), buffer.begin() + n);
    }
    return text;
  }

  static bool Write(LibSsh_Channel& channel, std::string_view text) {
    return channel.Write(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  }

  static test::EchoServer* echo_;
  static test::SinkServer* sink_;
  static test::LocalTcpServer* halfClosed_;
  static inline std::atomic<int64_t> halfClosedReceived_{0};
  static inline std::atomic<bool> halfClosedEnded_{false};
  platform::IoRuntime io_{2};
};

test::EchoServer* ChannelTest::echo_ = nullptr;
test::SinkServer* ChannelTest::sink_ = nullptr;
test::LocalTcpServer* ChannelTest::halfClosed_ = nullptr;

TEST_F(ChannelTest, AForwardCarriesBytesThereAndBack) {
  auto session = Login();
  auto channel = OpenTo(session, echo_->Port());
  ASSERT_TRUE(channel);
  EXPECT_FALSE(channel->Closed());
  EXPECT_FALSE(channel->EofReached());
  EXPECT_FALSE(channel->IsEOF());

  EXPECT_TRUE(Write(*channel, "hello, burrow"));
  EXPECT_EQ(ReadExactly(*channel, 13), "hello, burrow");

  channel->CloseForward();
  EXPECT_TRUE(channel->Closed());
  std::vector<uint8_t> buffer(16);
  EXPECT_EQ(Read(*channel, buffer), 0);
  EXPECT_FALSE(Write(*channel, "x"));
  channel->Free();
  EXPECT_EQ(channel->Handle(), nullptr);
}

TEST_F(ChannelTest, TheDestinationClosingIsTheEndOfFile) {
  auto session = Login();
  auto channel = OpenTo(session, echo_->Port());
  ASSERT_TRUE(channel);
  ASSERT_TRUE(Write(*channel, "ping"));
  ASSERT_EQ(ReadExactly(*channel, 4), "ping");

  echo_->CloseConnections();
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(Read(*channel, buffer), LibSshApis::SSH_EOF);
  EXPECT_TRUE(channel->EofReached());
  EXPECT_TRUE(channel->IsEOF());
  // From here on a read gives 0 without asking libssh. Writing goes on until the server, whose
  // writes to the vanished echo fail, closes the channel.
  EXPECT_EQ(Read(*channel, buffer), 0);
  EXPECT_TRUE(test::Eventually([&] { return !Write(*channel, "more"); }));
  EXPECT_FALSE(session->IsInvalid());
}

// The destination ended its side only: it still takes in far more than the server's window.
TEST_F(ChannelTest, AfterTheEndOfFileWritesGoOnUntilTheServerClosesTheChannel) {
  halfClosedReceived_ = 0;
  halfClosedEnded_ = false;
  auto session = Login();
  auto channel = OpenTo(session, halfClosed_->Port());
  ASSERT_TRUE(channel);
  std::vector<uint8_t> buffer(64);
  // SSH_EOF when the end arrives during the read, 0 when libssh had it before.
  EXPECT_LE(Read(*channel, buffer), 0);
  ASSERT_TRUE(channel->EofReached());

  const std::vector<uint8_t> data(6 << 20, 'u');
  auto writer = std::async(std::launch::async, [&] {
    return channel->Write(data.data(), static_cast<uint32_t>(data.size()));
  });
  ASSERT_EQ(writer.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  channel->SendEof();
  EXPECT_TRUE(test::Eventually([] { return halfClosedEnded_.load(); }));
  EXPECT_EQ(halfClosedReceived_.load(), static_cast<int64_t>(data.size()));
}

TEST_F(ChannelTest, SendEofEndsTheDestinationsInputWhileItsAnswerStillComes) {
  auto session = Login();
  auto channel = OpenTo(session, echo_->Port());
  ASSERT_TRUE(channel);
  ASSERT_TRUE(Write(*channel, "last words"));
  channel->SendEof();
  EXPECT_FALSE(Write(*channel, "x"));
  // The echo sends back what it had, then sees the end and closes.
  EXPECT_EQ(ReadExactly(*channel, 10), "last words");
  // The end comes as SSH_EOF, or as 0 when libssh had reported it before the read.
  std::vector<uint8_t> buffer(64);
  EXPECT_LE(Read(*channel, buffer), 0);
  EXPECT_TRUE(channel->EofReached());
  channel->SendEof();
  channel->CloseForward();
  channel->Free();
}

TEST_F(ChannelTest, ARefusedForwardLeavesTheSessionAliveAndTheChannelClosed) {
  auto session = Login();
  auto channel = session->CreateChannel();
  ASSERT_TRUE(channel);
  // sshd's PermitOpen lets only the echo and the sink through.
  EXPECT_EQ(channel->OpenForward(SshServer::kHost, server_->Port()), (ForwardResult{false, false}));
  EXPECT_TRUE(channel->Closed());
  EXPECT_TRUE(channel->EofReached());
  EXPECT_FALSE(Write(*channel, "x"));
  std::vector<uint8_t> buffer(8);
  EXPECT_EQ(Read(*channel, buffer), 0);
  session->CheckStatus();
  EXPECT_FALSE(session->IsInvalid());

  // The same session still opens a forward that is allowed.
  channel->Free();
  EXPECT_TRUE(OpenTo(session, echo_->Port()));
}

TEST_F(ChannelTest, AKilledConnectionBreaksTheSession) {
  auto session = Login();
  auto channel = session->CreateChannel();
  ASSERT_TRUE(channel);
  ASSERT_GE(server_->KillConnectionOf(*session), 1);

  EXPECT_EQ(channel->OpenForward(SshServer::kHost, echo_->Port()), (ForwardResult{false, true}));
  EXPECT_TRUE(channel->Closed());
  session->CheckStatus();
  EXPECT_TRUE(session->IsBroken());
  // A broken session gives no channel, and the channel it gave refuses without asking libssh.
  EXPECT_EQ(session->CreateChannel(), nullptr);
  EXPECT_EQ(channel->OpenForward(SshServer::kHost, echo_->Port()), (ForwardResult{false, true}));
  std::vector<uint8_t> buffer(8);
  EXPECT_EQ(Read(*channel, buffer), 0);
}

TEST_F(ChannelTest, WriteEdgeCases) {
  auto session = Login();
  auto open = OpenTo(session, echo_->Port());
  ASSERT_TRUE(open);
  auto refused = session->CreateChannel();
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->OpenForward(SshServer::kHost, server_->Port()).Opened);
  auto neverOpened = session->CreateChannel();
  ASSERT_TRUE(neverOpened);

  struct Case {
    const char* name;
    LibSsh_Channel* channel;
    uint32_t count;
    bool expected;
  };
  const uint8_t byte = 'x';
  const Case cases[] = {
      {"nothing on an open forward", open.get(), 0, true},
      {"nothing on a channel never opened", neverOpened.get(), 0, true},
      {"nothing after a refused forward", refused.get(), 0, true},
      {"a byte after a refused forward", refused.get(), 1, false},
      {"a byte on a channel never opened", neverOpened.get(), 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.channel->Write(&byte, c.count), c.expected) << c.name;

  // Once the session is released even nothing is refused; the channels make no libssh call.
  refused->Free();
  neverOpened->Free();
  open->Free();
  session->Release();
  EXPECT_FALSE(open->Write(&byte, 0));
  EXPECT_FALSE(open->Write(&byte, 1));
}

TEST_F(ChannelTest, SixteenMegabytesEachWayAtOnceComeBackInOrder) {
  constexpr size_t kTotal = 16 << 20;
  std::vector<uint8_t> sent(kTotal);
  std::mt19937 random(4);
  for (auto& b : sent) b = static_cast<uint8_t>(random());

  auto session = Login();
  auto channel = OpenTo(session, echo_->Port());
  ASSERT_TRUE(channel);

  // The echo sends back while the writer is still sending: both ways are full at once.
  auto writer = std::async(std::launch::async, [&] {
    size_t offset = 0;
    size_t piece = 1;
    while (offset < kTotal) {
      // Pieces of every size from one byte to far past the server's window.
      const size_t count = std::min(piece, kTotal - offset);
      if (!channel->Write(sent.data() + offset, static_cast<uint32_t>(count))) return false;
      offset += count;
      piece = piece >= (4 << 20) ? 1 : piece * 3 + 1;
    }
    return true;
  });

  std::vector<uint8_t> received(kTotal);
  size_t got = 0;
  while (got < kTotal) {
    const int32_t n = Read(*channel, received, static_cast<int32_t>(got), 32768);
    ASSERT_GT(n, 0) << "after " << got << " bytes";
    got += static_cast<size_t>(n);
  }
  ASSERT_EQ(writer.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(received == sent);
}

TEST_F(ChannelTest, AnOffsetAtTheBufferEndIsAnIndexError) {
  auto session = Login();
  auto channel = OpenTo(session, echo_->Port());
  ASSERT_TRUE(channel);
  std::vector<uint8_t> buffer(16);
  EXPECT_THROW(Read(*channel, buffer, 16, 1), std::out_of_range);
  EXPECT_THROW(Read(*channel, buffer, -1, 1), std::out_of_range);
  // The last element is a fine place to read one byte into.
  ASSERT_TRUE(Write(*channel, "z"));
  EXPECT_EQ(Read(*channel, buffer, 15, 1), 1);
  EXPECT_EQ(buffer[15], 'z');
}

TEST_F(ChannelTest, APendingReadEndsAfterCloseForward) {
  auto session = Login();
  auto channel = OpenTo(session, sink_->Port());
  ASSERT_TRUE(channel);
  std::vector<uint8_t> buffer(64);
  auto pending = StartRead(*channel, buffer, 0, 64);
  // The sink never answers: the read waits between passes until the close.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(pending.wait_for(0s), std::future_status::timeout);
  channel->CloseForward();
  ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(pending.get(), 0);
}

// A Write that takes in the destination's answer wakes the reader only when packets came in; the
// session's count tells it so.
TEST_F(ChannelTest, TheSessionMarksEachPacketItTakesIn) {
  auto session = Login();
  uint64_t before = 0;
  {
    std::lock_guard lock(session->CallLock());
    before = session->PacketsInLocked();
  }
  auto channel = OpenTo(session, echo_->Port());
  ASSERT_TRUE(channel);
  std::lock_guard lock(session->CallLock());
  // The server's confirmation of the open, at least.
  EXPECT_GT(session->PacketsInLocked(), before);
  const uint64_t opened = session->PacketsInLocked();
  EXPECT_EQ(session->PacketsInLocked(), opened);
}

TEST_F(ChannelTest, DataThatLibsshHoldsCompletesAReadAtOnce) {
  auto session = Login();
  auto channel = OpenTo(session, echo_->Port());
  ASSERT_TRUE(channel);
  ASSERT_TRUE(Write(*channel, "abcdef"));
  std::vector<uint8_t> buffer(64);
  // One byte of the packet; libssh keeps the other five.
  ASSERT_EQ(Read(*channel, buffer, 0, 1), 1);

  // Nothing more comes on the socket: the read must find the rest in libssh without a timer.
  EXPECT_EQ(ReadExactly(*channel, 5), "bcdef");
}

TEST_F(ChannelTest, FreeRunsOnceAndNotAfterTheSessionWasReleased) {
  auto session = Login();
  auto channel = OpenTo(session, echo_->Port());
  ASSERT_TRUE(channel);
  channel->Free();
  EXPECT_EQ(channel->Handle(), nullptr);
  EXPECT_TRUE(channel->Closed());
  channel->Free();
  channel->CloseForward();
  EXPECT_EQ(channel->OpenForward(SshServer::kHost, echo_->Port()), (ForwardResult{false, true}));

  // The released session freed its channels with it: Free and the destructor leave it alone.
  auto orphan = OpenTo(session, echo_->Port());
  ASSERT_TRUE(orphan);
  session->Release();
  orphan->Free();
  EXPECT_EQ(orphan->Handle(), nullptr);
  EXPECT_TRUE(orphan->IsEOF());
  orphan.reset();
}

TEST_F(ChannelTest, CloseForwardOnAChannelNeverOpenedDoesNothing) {
  auto session = Login();
  auto channel = session->CreateChannel();
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->Closed());
  channel->CloseForward();
  EXPECT_NE(channel->Handle(), nullptr);
  // A channel destroyed without Free frees its libssh channel, and the session goes on.
  channel.reset();
  EXPECT_TRUE(OpenTo(session, echo_->Port()));
}

}  // namespace
}  // namespace burrow::ssh
