/*
 * Runs the built program as a child on three pipes and lets a test wait for what it prints. The
 * constructor forks and then starts the collector thread, the sole reader of the output pipes: it
 * appends to out_ and err_ under mutex_ and signals changed_, on which the waiting methods sleep.
 * A pid_ above zero means that the child has not been reaped yet; Reap() sets it to -1 and leaves
 * the exit status in status_. Stop() ends the child first and joins the collector afterwards, so
 * that the last output is still gathered.
 */
#include "BurrowProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "ChildRun.h"
#include "LocalServers.h"
#include "SshServer.h"

namespace burrow::test {
namespace {

// Long enough for any machine to log in and start; only a hang ever waits this long.
constexpr auto kStartupLimit = std::chrono::seconds(30);
constexpr auto kExitLimit = std::chrono::seconds(30);
constexpr auto kTermLimit = std::chrono::seconds(10);
constexpr auto kDrainLimit = std::chrono::seconds(10);

constexpr std::string_view kBannerEnd = "==================================================================\n\n";

// Other threads of the test may start children too: none of them may hold on to our pipes.
void CloseOnExec(const Pipe& pipe) {
  // The child's standard streams survive exec because dup2 does not copy this flag. A write end
  // inherited by some other child would hold back the end of file that Collect() waits for.
  fcntl(pipe.ReadEnd(), F_SETFD, FD_CLOEXEC);
  fcntl(pipe.WriteEnd(), F_SETFD, FD_CLOEXEC);
}

}  // namespace

std::string BurrowProcess::ServingLines(uint16_t port) {
  // The three newlines at the end are also what WaitForStartup() takes as the end of this block.
  return std::string(kConnecting) + std::string(kConnected) + std::string(kServing) + "-> 绑定地址：127.0.0.1，端口：" +
         std::to_string(port) + "\n\n\n";
}

BurrowProcess::BurrowProcess(const SshServer& server, uint16_t bindPort)
    : port_(bindPort != 0 ? bindPort : UnusedLoopbackPort()) {
  const std::optional<TestAccount> account = TestAccountFromEnv();
  if (!account) throw std::runtime_error("BurrowProcess: no test account in the environment");
  std::vector<std::string> args = {BURROW_BINARY,
                                   "--ssh",
                                   std::string(SshServer::kHost) + ":" + std::to_string(server.Port()),
                                   "--user",
                                   account->user,
                                   "--passwd",
                                   account->passwd,
                                   "--bind",
                                   ":" + std::to_string(port_)};
  // These pointers lead into args, which must stay unchanged until exec. They are built before
  // fork because the child of a process with several threads may only make async-signal-safe
  // calls, and allocating is not one.
  std::vector<char*> argv = CStrings(args);
  CloseOnExec(input_);
  CloseOnExec(output_);
  CloseOnExec(errors_);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("BurrowProcess: fork failed");
  if (pid == 0) {
    // It goes with the test binary, and it has no controlling terminal to read a key from.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setsid();
    // Exit code 126 stands for a failed redirection and 127 for a failed exec. _exit leaves out
    // the exit handlers and the stdio buffers that fork copied from the test.
    if (dup2(input_.ReadEnd(), 0) < 0 || dup2(output_.WriteEnd(), 1) < 0 || dup2(errors_.WriteEnd(), 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  // While the parent held a write end of its own, reading the output pipes would never reach their
  // end.
  input_.CloseRead();
  output_.CloseWrite();
  errors_.CloseWrite();
  collector_ = std::thread([this] { Collect(); });
}

BurrowProcess::~BurrowProcess() { Stop(); }

void BurrowProcess::Collect() {
  pollfd fds[2] = {{output_.ReadEnd(), POLLIN, 0}, {errors_.ReadEnd(), POLLIN, 0}};
  std::string* into[2] = {&out_, &err_};
  int open = 2;
  while (open > 0 && !abandon_) {
    // The 100 ms timeout lets the loop notice abandon_ even when nothing is written.
    const int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents; the read below then returns 0 and retires that
      // pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll ignores it from now on
        --open;
        continue;
      }
      std::lock_guard lock(mutex_);
      into[i]->append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Set after a poll error or abandon_ as well, so that a waiter wakes at once instead of sitting
  // out its limit.
  ended_ = true;
  changed_.notify_all();
}

template <typename Condition>
bool BurrowProcess::WaitFor(Condition condition) {
  std::unique_lock lock(mutex_);
  // The condition runs with mutex_ held, so it must read out_ directly: Output() would lock the
  // mutex a second time. After ended_ no more text can come, so the wait stops and the condition
  // alone decides the result.
  changed_.wait_for(lock, kStartupLimit, [&] { return condition() || ended_; });
  return condition();
}

BurrowProcess::Startup BurrowProcess::WaitForStartup() {
  const auto serving = [this] {
    // The serving line is followed by the address line, so finding it is not enough. The search
    // for the closing newlines starts there, which keeps earlier blank lines from counting.
    const size_t at = out_.find(kServing);
    return at != std::string::npos && out_.find("\n\n\n", at) != std::string::npos;
  };
  const auto ended = [this] { return out_.find(kExitPrompt) != std::string::npos; };
  WaitFor([&] { return serving() || ended(); });
  std::lock_guard lock(mutex_);
  // WaitFor() has released the lock, so both texts are looked up again. Serving wins when the
  // output holds both.
  if (serving()) return Startup::Serving;
  return ended() ? Startup::Ended : Startup::Silent;
}

bool BurrowProcess::WaitForOutput(std::string_view text) {
  return WaitFor([&] { return out_.find(text) != std::string::npos; });
}

std::string BurrowProcess::Output() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string BurrowProcess::Errors() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::string BurrowProcess::OutputAfterBanner() const {
  const std::string out = Output();
  // Takes the last match, so a banner with several such rules is cut off whole; without a match
  // all the output is returned.
  const size_t end = out.rfind(kBannerEnd);
  return end == std::string::npos ? out : out.substr(end + kBannerEnd.size());
}

bool BurrowProcess::Reap(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tried before the deadline is checked, so even a zero limit reaps a child that has already
    // ended.
    const pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      // Once reaped, the number may be given to another process, so it must not be signalled
      // again.
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> BurrowProcess::WaitForExit() {
  // Remembered before Stop(), which may reap the child itself and overwrite status_ with the
  // result of its own signal.
  const bool exited = !Running() || Reap(kExitLimit);
  Stop();  // collects the rest of the output
  if (!exited) return std::nullopt;
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

void BurrowProcess::Stop() {
  if (Running()) {
    // A child that waits for input now sees its end.
    input_.CloseWrite();
    kill(pid_, SIGTERM);
    if (!Reap(kTermLimit)) {
      kill(pid_, SIGKILL);
      Reap(kTermLimit);
    }
  }
  if (collector_.joinable()) {
    // The pipes end with the process; the limit only guards against a descriptor leaked elsewhere.
    {
      std::unique_lock lock(mutex_);
      // Setting abandon_ right away could lose text that is still in the pipes.
      changed_.wait_for(lock, kDrainLimit, [this] { return ended_; });
    }
    abandon_ = true;
    // The join comes before the read ends are closed, because the collector polls those
    // descriptors until it returns.
    collector_.join();
    output_.CloseRead();
    errors_.CloseRead();
  }
}

}  // namespace burrow::test
