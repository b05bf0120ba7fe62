// The program as a whole process against a real sshd: the lines of a proxy that starts, and of
// one whose port is taken.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "support/BurrowProcess.h"
#include "support/LocalServers.h"
#include "support/SshServerSuite.h"

namespace burrow {
namespace {

using test::BurrowProcess;

// Whether a connection to 127.0.0.1 at `port` is accepted (it is closed at once).
bool Listens(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = test::ConnectLoopback(fd, port);
  ::close(fd);
  return connected;
}

class EndToEndStartupTest : public test::SshServerTest {};

TEST_F(EndToEndStartupTest, AStartedProxyWritesItsLinesAndServesUntilStopped) {
  BurrowProcess burrow(server_);
  ASSERT_EQ(burrow.WaitForStartup(), BurrowProcess::Startup::Serving) << burrow.Output() << burrow.Errors();
  EXPECT_EQ(burrow.OutputAfterBanner(), BurrowProcess::ServingLines(burrow.Port()));
  // It waits for its listener, not for input: it is still there, listening.
  EXPECT_TRUE(burrow.Running());
  EXPECT_TRUE(Listens(burrow.Port()));
}

TEST_F(EndToEndStartupTest, APortInUseEndsWithTheListenersLinesAndTheClosingLine) {
  test::EchoServer occupant;
  BurrowProcess burrow(server_, occupant.Port());
  ASSERT_EQ(burrow.WaitForStartup(), BurrowProcess::Startup::Ended) << burrow.Output() << burrow.Errors();
  EXPECT_EQ(burrow.WaitForExit(), std::optional<int>(0));
  EXPECT_EQ(burrow.OutputAfterBanner(),
            std::string(BurrowProcess::kConnecting) + std::string(BurrowProcess::kConnected) +
                "启动 SOCKET侦听操作失败，提示如下：\n" + std::strerror(EADDRINUSE) + "\n" + "* 代理服务启动失败\n" + "\n" +
                std::string(BurrowProcess::kClosing) + std::string(BurrowProcess::kExitPrompt));
  EXPECT_EQ(occupant.Accepted(), 0);
}

}  // namespace
}  // namespace burrow
