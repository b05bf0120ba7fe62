#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Terminal.h"

namespace burrow::test {

class SshServer;

// The built program (BURROW_BINARY) run as a process against a started test sshd, logged in
// with the test account and listening on 127.0.0.1 at a free port (or the one given). Its
// standard input is a pipe, never a terminal; its output is collected on a thread of its own.
// It runs from construction until Stop() or destruction.
class BurrowProcess {
 public:
  static constexpr std::string_view kConnecting = "\n尝试连接到SSH服务器...\n";
  static constexpr std::string_view kConnected = "连接成功，开始启动代理服务...\n\n";
  static constexpr std::string_view kServing = "** 代理服务启动成功！\n";
  static constexpr std::string_view kClosing = "==== SSH隧道已关闭，代理服务已退出 ====\n";
  static constexpr std::string_view kExitPrompt = "*** 按任意键退出 ***\n";

  // The lines from the login to the wait, for a listener on 127.0.0.1 at `port`.
  static std::string ServingLines(uint16_t port);

  // `bindPort` 0 picks a port on which nothing listens. Throws std::runtime_error when the
  // program cannot be started; needs the test account (TestAccountFromEnv).
  explicit BurrowProcess(const SshServer& server, uint16_t bindPort = 0);
  ~BurrowProcess();  // Stop()
  BurrowProcess(const BurrowProcess&) = delete;
  BurrowProcess& operator=(const BurrowProcess&) = delete;

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  enum class Startup { Serving, Ended, Silent };
  // Waits until the proxy's start-up lines are complete (Serving) or the exit prompt has been
  // written (Ended). Silent when neither came: the program ended without them, or a generous
  // limit passed (a guard against a hang, never a measure of speed).
  Startup WaitForStartup();
  // Waits until `text` has been written, within the same kind of limit; true when it was.
  bool WaitForOutput(std::string_view text);

  // Standard output and standard error so far.
  std::string Output() const;
  std::string Errors() const;
  // Standard output after the banner.
  std::string OutputAfterBanner() const;

  // Waits (bounded) for the program to end by itself; its exit code, or none when it did not
  // exit normally in time (then it is stopped).
  std::optional<int> WaitForExit();

  // SIGTERM, then SIGKILL if it is still there after a while; reaps it and collects the rest
  // of its output. Does nothing the second time.
  void Stop();
  bool Running() const { return pid_ > 0; }

 private:
  void Collect();
  template <typename Condition>
  bool WaitFor(Condition condition);
  bool Reap(std::chrono::milliseconds limit);

  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
  Pipe input_, output_, errors_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool ended_ = false;  // both output pipes have reached their end
  std::atomic<bool> abandon_{false};
  std::thread collector_;
};

}  // namespace burrow::test
