#include "ChildRun.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "TestEnvironment.h"

extern char** environ;

namespace burrow::test {
namespace {

constexpr auto kChildDeadline = std::chrono::seconds(60);

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Whole names are compared: an extra "PATH=/x" drops the inherited "PATH=/bin" but keeps
    // "PATHS=1".
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

// The pointers hold only while the vector and its strings are neither changed nor destroyed.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

std::filesystem::path SystemLibsshPath() {
  // Loading the library asks the real loader, so the answer follows its own search order and
  // cache.
  void* handle = dlopen("libssh.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return {};
  link_map* map = nullptr;
  std::filesystem::path path;
  // The name is copied into path here, since the link_map may be gone after dlclose.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) path = map->l_name;
  dlclose(handle);
  return path;
}

std::string HideLibsshUnavailableReason() {
  if (geteuid() != 0) return "hiding libssh needs root (a private mount namespace)";
  if (SystemLibsshPath().empty()) return "libssh.so.4 is not installed, so there is nothing to hide";
  return {};
}

std::filesystem::path SelfExecutable() { return std::filesystem::read_symlink("/proc/self/exe"); }

namespace {

class ChildSideTest : public testing::Test {
 public:
  explicit ChildSideTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

}  // namespace

bool RegisterChildSideTest(const char* gate, const char* suite, const char* name, void (*body)()) {
  if (std::getenv(gate) == nullptr) return false;
  // The two nulls say that the test has no type or value parameter. The framework owns and deletes
  // what the factory returns.
  testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__,
                        [body]() -> testing::Test* { return new ChildSideTest(body); });
  return true;
}

ChildResult RunSelfWithLibsshHidden(const char* gate, const std::string& filter) {
  ChildSpec child;
  child.argv = {SelfExecutable().string(), "--gtest_filter=" + filter};
  // RegisterChildSideTest() looks only at whether the variable exists, so the value 1 has no
  // meaning of its own.
  child.env = {std::string(gate) + "=1"};
  child.hideLibssh = true;
  return RunChild(child);
}

ChildResult RunChild(const ChildSpec& child) {
  if (child.argv.empty()) throw std::runtime_error("RunChild: no program");
  static std::atomic<int> counter{0};
  // The process id keeps test binaries running side by side apart, the counter the runs within
  // one: child-4711-0, then child-4711-1.
  const auto dir = ScratchDir() / ("child-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  const auto inPath = dir / "in", outPath = dir / "out", errPath = dir / "err";
  // The temporary stream closes at the end of this statement, so the input is written out before
  // the child opens it.
  std::ofstream(inPath, std::ios::binary) << child.input;

  const std::string libssh = child.hideLibssh ? SystemLibsshPath().string() : std::string();
  // Checked before fork, where a failure can still reach the caller as an exception.
  if (child.hideLibssh && libssh.empty()) throw std::runtime_error("RunChild: no libssh to hide");

  // Everything the child needs is made before fork: after it only async-signal-safe calls run.
  std::vector<std::string> argvStrings = child.argv;
  std::vector<std::string> envStrings = MergedEnvironment(child.env);
  std::vector<char*> argv = CStrings(argvStrings);
  std::vector<char*> envp = CStrings(envStrings);
  const std::string in = inPath.string(), out = outPath.string(), err = errPath.string();

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("RunChild: fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int inFd = open(in.c_str(), O_RDONLY);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (inFd < 0 || outFd < 0 || errFd < 0) _exit(126);
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // The mounts are made private before the bind: with shared propagation the covered library
    // would vanish for the rest of the system too. Exit code 125 marks a failure here, 126 one
    // with the stream files and 127 a failed exec.
    if (!libssh.empty()) {
      // The library file becomes an empty one, so the loader refuses it.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("/dev/null", libssh.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        _exit(125);
      }
    }
    // The path in argv[0] is used as it is, without a search through PATH.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  ChildResult result;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
  for (;;) {
    // waitpid has no timeout, so it is polled every 5 ms against the deadline.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // This wait may block, as SIGKILL cannot be caught. It fills in status, so a child killed
      // here reports signal 9 and keeps exitCode at -1.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  // With an error code remove_all reports a failed removal without throwing, so leftovers do not
  // cost the caller its result.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

}  // namespace burrow::test
