// The program run as a process, its console a pipe or a pseudo-terminal.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/Terminal.h"

// Passed on below, so the program runs with the same environment as the test.
extern char** environ;

namespace burrow {
namespace {

using test::Pipe;
using test::Pty;

const std::string kBanner =
    "==================================================================\n"
    " 欢迎使用SSH隧道型代理服务器，支持的协议包括http、socks4和socks5\n"
    " 本程序通过SSH隧道进行数据传输，由SSH主机向目标网络进行数据转发\n"
    " 本程序旨在提升数据传输的安全性，不对实际使用作任何预设和担责\n"
    "------------------------------------------------------------------\n"
    "==================================================================\n"
    "\n";
const std::string kHost = "请输入SSH服务器IP地址或域名：";
const std::string kPort = "请输入SSH服务器端口号，默认为22：";
const std::string kUser = "请输入登录用户名：";
const std::string kPassword = "请输入登录密码：";
// The leading line feed leaves a blank line after the banner or after the last answered prompt.
const std::string kConnecting = "\n尝试连接到SSH服务器...\n";
const std::string kExitPrompt = "*** 按任意键退出 ***\n";
// Runs that get as far as the login use 127.0.0.1 or a port that the session refuses before it
// connects, so that nothing but loopback is ever contacted.
const std::string kPortError = "SSH服务器端口错误\n";
const std::string kConnectFailed = "连接到SSH服务器失败，可能是你输入的SSH服务器IP地址、域名或端口有错\n";
const std::string kInputEnded = "\n输入已结束，无法完成启动，程序退出\n";

// argv for the program: its path, then `args`; kept alive with the strings.
struct Argv {
  explicit Argv(const std::vector<std::string>& args) : words(args) {
    // The insertion moves the strings, so their pointers may be taken only afterwards. The
    // trailing null ends the list, as exec requires.
    words.insert(words.begin(), BURROW_BINARY);
    for (auto& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> words;
  std::vector<char*> pointers;
};

// The exit code, or minus the signal that ended the process.
int Wait(pid_t pid) {
  int status = 0;
  // A signal can interrupt waitpid before the child has ended, so that case is tried again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The sign keeps the two apart: exit code 2 gives 2, death by SIGINT gives -2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Starts the program with pipes as standard input and output.
pid_t Spawn(const std::vector<std::string>& args, Pipe& in, Pipe& out) {
  Argv argv(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.ReadEnd(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.WriteEnd(), STDOUT_FILENO);
  // If the child kept a write end of its own input, it would never see that input end, even after
  // the test closes its side.
  posix_spawn_file_actions_addclose(&actions, in.WriteEnd());
  posix_spawn_file_actions_addclose(&actions, out.ReadEnd());
  pid_t pid = -1;
  const int error = posix_spawn(&pid, BURROW_BINARY, &actions, nullptr, argv.pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number and doesn't report through errno. The throw comes after
  // the file actions have been destroyed.
  if (error != 0) throw std::runtime_error("posix_spawn failed");
  in.CloseRead();
  return pid;
}

struct Result {
  std::string output;
  int status;
};

Result RunWithInput(const std::vector<std::string>& args, std::string_view input) {
  Pipe in;
  Pipe out;
  const pid_t pid = Spawn(args, in, out);
  // All the input is written before any output is read, so it has to fit in the pipe's buffer.
  // Closing the pipe then lets the program find the end of input after the last line.
  in.Write(input);
  in.CloseWrite();
  Result result;
  // Read to the end before waiting: a program blocked on a full output pipe would never exit, and
  // Wait would never return.
  result.output = out.ReadAll();
  result.status = Wait(pid);
  return result;
}

TEST(MainTest, BannerPromptsInOrderThenTheExitPrompt) {
  const Result run = RunWithInput({}, "http://srv\n 127.0.0.1 \n\n bob \n pw \n");
  EXPECT_EQ(run.output, kBanner + kHost + "错。请用域名或IP地址，不要用网址\n" + kHost + kPort + kUser + kPassword + "\n" +
                            kConnecting + kConnectFailed + kExitPrompt);
  EXPECT_EQ(run.status, 0);
}

TEST(MainTest, ValuesFromTheCommandLineAreNotAskedFor) {
  struct Case { std::vector<std::string> args; std::string input; std::string prompts; std::string login; };
  // In the second row ":0" counts as no port, so the prompt appears: 21 is refused and the empty
  // line gives 22, which makes two port prompts. In the third row port 21 comes from the command
  // line, so it skips the prompt's check and is refused by the session.
  const Case cases[] = {
      {{"--ssh", "srv:65535", "--user", "bob", "--passwd", "pw"}, "", "", kPortError},
      {{"--server", "127.0.0.1:0", "--user", "bob", "--passwd", "pw"}, "21\n\n", kPort + kPort, kConnectFailed},
      {{"--bind", "any:8080", "--passwd", "pw", "--ssh", "[::1]:21"}, "bob\n", kUser, kPortError},
      {{"--ssh", "srv:65535", "--user", "bob"}, "pw\n", kPassword + "\n", kPortError},
  };
  for (const auto& c : cases) {
    const Result run = RunWithInput(c.args, c.input);
    EXPECT_EQ(run.output, kBanner + c.prompts + kConnecting + c.login + kExitPrompt) << c.args[0];
    EXPECT_EQ(run.status, 0);
  }
}

TEST(MainTest, InputEndedAtAPromptEndsStartUpWithOneLineAndAFailure) {
  struct Case { std::vector<std::string> args; std::string input; std::string prompts; };
  // Given a host without a port, "--ssh srv" already sets port 22, so the first question is the
  // user name. A blank answer repeats its prompt before the end of input is noticed.
  const Case cases[] = {
      {{}, "", kHost},
      {{}, "  \n", kHost + kHost},
      {{"--ssh", "srv"}, "\n", kUser + kUser},
      {{"--ssh", "srv", "--user", "bob"}, "", kPassword},
  };
  for (const auto& c : cases) {
    const Result run = RunWithInput(c.args, c.input);
    EXPECT_EQ(run.output, kBanner + c.prompts + kInputEnded) << testing::PrintToString(c.input);
    // Unlike a failed login, this ends with 1 and without the exit prompt.
    EXPECT_EQ(run.status, 1);
  }
}

TEST(MainTest, PasswordFromTheCommandLineIsGoneFromTheProcessList) {
  Pipe in;
  Pipe out;
  const pid_t pid = Spawn({"--user", "bob", "--passwd", "s3cret-word", "--bind", "any"}, in, out);
  // Waiting at the host prompt: the command line has been read by then.
  std::string seen;
  char buffer[4096];
  while (seen.find(kHost) == std::string::npos) {
    // Read piece by piece, because the program is still running and reading to the end would wait
    // for its exit. A prompt may arrive split over several reads, hence the search in the
    // collected text.
    const ssize_t n = ::read(out.ReadEnd(), buffer, sizeof buffer);
    ASSERT_GT(n, 0) << seen;
    seen.append(buffer, static_cast<size_t>(n));
  }
  // Read while the program still waits at its prompt; once it has exited, its command line is
  // gone.
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  in.CloseWrite();
  // Closing the input ended the host prompt, which is the failure with status 1.
  EXPECT_EQ(Wait(pid), 1);

  EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << testing::PrintToString(cmdline);
  // The explicit length keeps the embedded NULs, at which a plain literal would be cut: 7 + 4 + 9
  // = 20 bytes. The option name itself stays in place; what disappears is the word after it.
  const std::string rest = std::string("--user\0bob\0--passwd\0", 20);
  EXPECT_NE(cmdline.find(rest), std::string::npos) << testing::PrintToString(cmdline);
  EXPECT_NE(cmdline.find(std::string("--bind\0any\0", 11)), std::string::npos);
}

// The program with a pseudo-terminal as its controlling terminal and its whole console.
class TerminalRun {
 public:
  explicit TerminalRun(const std::vector<std::string>& args) {
    // Built before the fork, so that the child goes straight from system calls to execve.
    Argv argv(args);
    pid_ = fork();
    if (pid_ == 0) {
      // A process can take a controlling terminal only as a session leader that has none yet.
      // Without this step Ctrl+C typed on the terminal would not reach the program as a signal.
      setsid();
      ioctl(pty_.Slave(), TIOCSCTTY, 0);
      dup2(pty_.Slave(), 0);
      dup2(pty_.Slave(), 1);
      dup2(pty_.Slave(), 2);
      close(pty_.Master());
      execve(BURROW_BINARY, argv.pointers.data(), environ);
      // Reached only if execve fails. It leaves without running the cleanup or flushing the
      // buffers inherited from the test process.
      _exit(127);
    }
  }
  ~TerminalRun() {
    // Covers a test that stopped early at a failed assertion. After End the process has been
    // reaped and its number may belong to another one, so it must not be signalled.
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      Wait(pid_);
    }
  }

  Pty& Terminal() { return pty_; }

  // Waits until the program has switched its terminal to key mode.
  bool WaitForKeyMode() { return WaitForKeyMode(pty_); }
  static bool WaitForKeyMode(Pty& pty) {
    // Polls about once a millisecond and gives up after some 20 seconds, so a program that hangs
    // makes the check fail and doesn't block the run.
    for (int i = 0; i < 20000 && pty.Echoes(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !pty.Echoes() && !pty.EditsLines();
  }

  int End() {
    ended_ = true;
    return Wait(pid_);
  }

 private:
  Pty pty_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The terminal turns each line end into CR LF.
std::string OnTerminal(std::string text) {
  // The search resumes behind the inserted CR and the LF; one step less would find the same LF
  // forever. In "a\nb" the LF at 1 moves to 2 and the search goes on at 3.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
  return text;
}

TEST(MainTest, AtATerminalThePasswordIsMaskedAndTheExitPromptWaitsForAKey) {
  TerminalRun run({"--ssh", "srv:65535", "--user", "bob"});
  EXPECT_TRUE(run.Terminal().ReadUntil(kPassword).ends_with(OnTerminal(kBanner) + kPassword));
  // Keys typed before key mode would be echoed by the terminal itself and would pass through its
  // line editor.
  ASSERT_TRUE(run.WaitForKeyMode());
  // The Backspace takes back the first "p": one star, its erasure, then two stars for "pw".
  run.Terminal().Type("p\x7fpw\r");
  EXPECT_EQ(run.Terminal().ReadUntil(OnTerminal(kExitPrompt)), "*\b \b**\r\n" + OnTerminal(kConnecting + kPortError + kExitPrompt));
  ASSERT_TRUE(run.WaitForKeyMode());
  // No Enter follows, as one key is enough for the exit prompt.
  run.Terminal().Type("q");
  EXPECT_EQ(run.End(), 0);
  EXPECT_TRUE(run.Terminal().Echoes());
  EXPECT_TRUE(run.Terminal().EditsLines());
}

TEST(MainTest, CtrlCAtThePasswordPromptEndsTheProgramAndRestoresTheTerminal) {
  TerminalRun run({"--ssh", "srv:65535", "--user", "bob"});
  run.Terminal().ReadUntil(kPassword);
  ASSERT_TRUE(run.WaitForKeyMode());
  run.Terminal().Type("a");
  // Once the star is back, the program has handled the key and is waiting for the next one.
  EXPECT_EQ(run.Terminal().ReadUntil("*"), "*");
  run.Terminal().Type("\x03");
  // The process died from the signal and did not exit with a code, and yet the terminal modes were
  // put back first.
  EXPECT_EQ(run.End(), -SIGINT);
  EXPECT_TRUE(run.Terminal().Echoes());
  EXPECT_TRUE(run.Terminal().EditsLines());
}

// Like a shell with job control: a session leader owns the terminal and runs the program as a
// foreground job in a process group of its own, so that Ctrl+Z stops it. The leader tells the
// test when the job has stopped and continues it when the test says so.
TEST(MainTest, CtrlZGivesTheTerminalBackAndKeyModeReturnsOnContinue) {
  Pty pty;
  Pipe toTest;
  Pipe toLeader;
  Argv argv({"--ssh", "srv:65535", "--user", "bob"});
  const pid_t leader = fork();
  if (leader == 0) {
    setsid();
    ioctl(pty.Slave(), TIOCSCTTY, 0);
    const pid_t job = fork();
    if (job == 0) {
      // Done here and again in the leader, because either process may run first and the group has
      // to exist before it gets the terminal.
      setpgid(0, 0);
      dup2(pty.Slave(), 0);
      dup2(pty.Slave(), 1);
      dup2(pty.Slave(), 2);
      execve(BURROW_BINARY, argv.pointers.data(), environ);
      _exit(127);
    }
    setpgid(job, job);
    // Once the job owns the terminal, the leader is in the background, where changing the
    // foreground group would stop it with this signal. Set after the fork, since an ignored signal
    // stays ignored across execve and the job would inherit it.
    signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(pty.Slave(), job);
    int status = 0;
    for (;;) {
      // WUNTRACED makes waitpid return for a stopped job too, not just for one that has ended.
      if (waitpid(job, &status, WUNTRACED) < 0) _exit(126);
      if (!WIFSTOPPED(status)) break;
      char c = 's';
      // Reports the stop, then blocks until the test has looked at the terminal and answers. The
      // exit codes 124 to 126 tell which step went wrong.
      if (write(toTest.WriteEnd(), &c, 1) != 1 || read(toLeader.ReadEnd(), &c, 1) != 1) _exit(125);
      kill(-job, SIGCONT);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 124);
  }
  // With the test's own write end closed, the read below returns 0 if the leader dies, and the
  // assertion fails instead of hanging.
  toTest.CloseWrite();

  TerminalRun::WaitForKeyMode(pty);
  ASSERT_FALSE(pty.Echoes());
  pty.Type("a\x1a");
  char c = 0;
  ASSERT_EQ(read(toTest.ReadEnd(), &c, 1), 1);  // the job has stopped
  // While the job is stopped the terminal belongs to the shell, so it has to be in its normal
  // mode.
  EXPECT_TRUE(pty.Echoes());
  EXPECT_TRUE(pty.EditsLines());
  toLeader.Write("c");
  TerminalRun::WaitForKeyMode(pty);
  EXPECT_FALSE(pty.Echoes());
  pty.Type("b\r");
  // One star is from before the stop and one from after it. They stand side by side, so the typed
  // text survived and nothing was written in between.
  EXPECT_NE(pty.ReadUntil(OnTerminal(kExitPrompt)).find("**\r\n"), std::string::npos);
  TerminalRun::WaitForKeyMode(pty);
  pty.Type("q");
  // The leader passes on the exit code of its job.
  EXPECT_EQ(Wait(leader), 0);
}

}  // namespace
}  // namespace burrow
