// The program's start-up through its login, run as a whole process against a real sshd.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ChildRun.h"
#include "support/LocalServers.h"
#include "support/ProxyClient.h"
#include "support/SshServerSuite.h"
#include "support/TestEnvironment.h"
#include "support/Terminal.h"

// Runs the built executable as a child process and compares what it prints after its banner,
// character for character, with text put together from the constants below. Most tests go through
// RunBurrow, which needs a child that ends by itself. The fixture therefore gives each test its
// own sshd plus a listener that already holds the proxy's port, so that start-up fails right after
// a good login. The test of a serving proxy spawns its child directly instead, since it has to
// read the output and connect while the process is still running.
extern char** environ;

namespace burrow {
namespace {

using test::SshServer;

// Printed once for each login attempt, so a retry repeats it.
const std::string kConnecting = "\n尝试连接到SSH服务器...\n";
const std::string kRefused = "登录SSH服务器失败，可能是用户名或密码错误\n";
const std::string kPasswordPrompt = "请输入登录密码：\n";  // redirected input: no echo, then the line end
const std::string kConnected = "连接成功，开始启动代理服务...\n\n";
// Without a terminal the colour of the first two lines is not written.
const std::string kPortInUse =
    "启动 SOCKET侦听操作失败，提示如下：\nAddress already in use\n* 代理服务启动失败\n\n";
// Expected after a login that succeeded, and absent where start-up ends before one.
const std::string kClosing = "==== SSH隧道已关闭，代理服务已退出 ====\n";
const std::string kExitPrompt = "*** 按任意键退出 ***\n";
const std::string kBannerEnd = "==================================================================\n\n";

// What the program wrote after its banner.
std::string AfterBanner(const std::string& out) {
  // The search runs from the end, so an earlier line of the same form inside the banner does no
  // harm. Without a match the whole output is returned, and a failed comparison then shows it.
  const size_t end = out.rfind(kBannerEnd);
  return end == std::string::npos ? out : out.substr(end + kBannerEnd.size());
}

test::ChildResult RunBurrow(std::vector<std::string> args, std::string input = {}, bool hideLibssh = false,
                            std::string program = BURROW_BINARY) {
  test::ChildSpec child;
  child.argv = {std::move(program)};
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.input = std::move(input);
  child.hideLibssh = hideLibssh;
  return test::RunChild(child);
}

TEST(StartupLoginTest, APortOutsideTheSessionsRangeEndsAtTheExitPrompt) {
  // Both numbers fit in 16 bits, and the port error is expected after the connecting line. No
  // server is needed.
  for (const char* port : {"21", "65535"}) {
    SCOPED_TRACE(port);
    const test::ChildResult r = RunBurrow({"--server", std::string("127.0.0.1:") + port, "--user", "u", "--passwd", "p"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(AfterBanner(r.out), kConnecting + "SSH服务器端口错误\n" + kExitPrompt);
  }
}

TEST(StartupLoginTest, WithoutLibsshTheLoadersMessageAndTheInitialisationLineEndAtTheExitPrompt) {
  if (const std::string reason = test::HideLibsshUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  const test::ChildResult r =
      RunBurrow({"--server", "127.0.0.1:2222", "--user", "u", "--passwd", "p"}, {}, /*hideLibssh=*/true);
  EXPECT_EQ(r.exitCode, 0);
  const std::string library = test::SystemLibsshPath().string();
  const std::string after = AfterBanner(r.out);
  // The loader's own words follow the library's name.
  ASSERT_EQ(after.rfind(kConnecting + "*** Error:\n" + library + ": ", 0), 0u) << after;
  const std::string tail = "\n初始化出错，可能是该电脑缺少libssh或其依赖项。\n" + kExitPrompt;
  // With a shorter output the subtraction below would wrap around and substr would throw, so the
  // test stops here first.
  ASSERT_GE(after.size(), tail.size());
  EXPECT_EQ(after.substr(after.size() - tail.size()), tail) << after;
  // The loader's words between head and tail are not compared, so the closing line has to be ruled
  // out separately.
  EXPECT_EQ(after.find(kClosing), std::string::npos);
}

class StartupWithServerTest : public test::SshServerTest {
 protected:
  // The proxy is to listen where another server does: start-up goes on to its shut-down at once.
  std::vector<std::string> Args(const std::string& passwd) {
    return {"--server", std::string(SshServer::kHost) + ":" + std::to_string(server_.Port()), "--user",
            account_.user, "--passwd", passwd, "--bind", ":" + std::to_string(busy_.Port())};
  }

  test::SinkServer busy_;
};

TEST_F(StartupWithServerTest, APortInUseEndsStartUpAfterTheListenersLines) {
  const test::ChildResult r = RunBurrow(Args(account_.passwd));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(AfterBanner(r.out), kConnecting + kConnected + kPortInUse + kClosing + kExitPrompt);
}

// Reads `fd` until `marker` has come, the stream ends, or a long guard time passes.
std::string ReadUntil(int fd, const std::string& marker) {
  std::string text;
  char buffer[4096];
  // The marker may arrive split over two reads, so the whole text is searched each time and not
  // just the new piece.
  while (text.find(marker) == std::string::npos) {
    pollfd entry{fd, POLLIN, 0};
    // The 60 seconds apply to each wait for more output, not to the whole call.
    if (::poll(&entry, 1, 60'000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

TEST_F(StartupWithServerTest, AGoodLoginServesOnTheBoundPortUntilTheProcessEnds) {
  test::EchoServer echo;
  const uint16_t port = test::UnusedLoopbackPort();
  std::vector<std::string> words = Args(account_.passwd);
  words.back() = ":" + std::to_string(port);
  words.insert(words.begin(), BURROW_BINARY);
  // argv points into the strings of `words`, so it is filled only after the last insertion, which
  // could move them.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  test::Pipe out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.WriteEnd(), STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out.ReadEnd());
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, BURROW_BINARY, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // If the parent kept its write end, the pipe would not report its end when the child dies early,
  // and ReadUntil would sit out its guard time.
  out.CloseWrite();

  const std::string started = "** 代理服务启动成功！\n-> 绑定地址：127.0.0.1，端口：" + std::to_string(port) + "\n\n\n";
  const std::string shown = AfterBanner(ReadUntil(out.ReadEnd(), started));
  EXPECT_EQ(shown, kConnecting + kConnected + started);
  // ProxyClient throws when nothing listens on the port, which would leave the test before the
  // kill and waitpid below.
  if (shown.find(started) != std::string::npos) {
    test::ProxyClient client(port);
    EXPECT_EQ(client.Socks5Connect(echo.Port()), test::Socks5Reply(0x00, echo.Port()));
    EXPECT_TRUE(client.Send("through the process"));
    EXPECT_EQ(client.Receive(19), "through the process");
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A password from --passwd that is refused is asked for again, as often as it is refused.
TEST_F(StartupWithServerTest, RefusedPasswordsAreAskedForAgainUntilOneIsAccepted) {
  // Taken before the child starts, so that only this run's logins are counted.
  const size_t mark = server_.LogMark();
  const test::ChildResult r = RunBurrow(Args("wrong-1"), "wrong-2\n" + account_.passwd + "\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // What one refusal adds. Here "wrong-1" from the arguments and "wrong-2" from the input are each
  // refused, so it appears twice before the third attempt connects.
  const std::string retry = kRefused + kPasswordPrompt + kConnecting;
  EXPECT_EQ(AfterBanner(r.out), kConnecting + retry + retry + kConnected + kPortInUse + kClosing + kExitPrompt);
  // sshd logs from its own process, so the test waits for the accepted login, which follows both
  // refusals, before it counts them.
  EXPECT_TRUE(server_.WaitForLog("Accepted password for " + account_.user, mark));
  const std::string log = server_.LogSince(mark);
  size_t failed = 0;
  for (size_t at = log.find("Failed password for"); at != std::string::npos; at = log.find("Failed password for", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 2u) << log;
}

TEST_F(StartupWithServerTest, AnUnknownHostKeyEndsAtTheExitPromptWithoutTheClosingLine) {
  // SetUp has already trusted the key, so this undoes it before the child starts.
  server_.LeaveKeyUnknown();
  const test::ChildResult r = RunBurrow(Args(account_.passwd));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(AfterBanner(r.out),
            kConnecting + "连接到SSH服务器失败，可能是你输入的SSH服务器IP地址、域名或端口有错\n" + kExitPrompt);
}

// lib/libssh.so.4 beside the executable is used when it exists, before the system's.
TEST_F(StartupWithServerTest, TheLibsshBesideTheExecutableComesFirst) {
  if (const std::string reason = test::HideLibsshUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  const auto dir = test::ScratchDir() / "installed";
  std::filesystem::create_directories(dir / "lib");
  std::filesystem::copy_file(BURROW_BINARY, dir / "burrow", std::filesystem::copy_options::overwrite_existing);
  // canonical() follows symbolic links to the real library file, which is then stored under the
  // name the program looks for.
  std::filesystem::copy_file(std::filesystem::canonical(test::SystemLibsshPath()), dir / "lib" / "libssh.so.4",
                             std::filesystem::copy_options::overwrite_existing);
  // The system's copy is hidden, so only the one beside the executable can log in.
  const test::ChildResult r = RunBurrow(Args(account_.passwd), {}, /*hideLibssh=*/true, (dir / "burrow").string());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The connected line can appear only if the copied library was loaded and logged in.
  EXPECT_EQ(AfterBanner(r.out), kConnecting + kConnected + kPortInUse + kClosing + kExitPrompt);
}

}  // namespace
}  // namespace burrow
