#include "TestEnvironment.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/BlockingPool.h"

namespace burrow::test {
namespace {

std::filesystem::path g_scratch;
std::filesystem::path g_home;

// Rewrites the password database so that the current user's home is `home`.
bool BindPasswdWithHome(const std::filesystem::path& home) {
  std::ifstream in("/etc/passwd");
  if (!in) return false;
  const std::string uid = std::to_string(getuid());
  std::ostringstream out;
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    // name:passwd:uid:gid:gecos:home:shell
    std::string fields[7];
    std::istringstream ls(line);
    int n = 0;
    while (n < 7 && std::getline(ls, fields[n], ':')) ++n;
    // Six fields are enough, because an empty shell after the last colon is not read as a seventh.
    // Only the first line with this uid is changed, the one a lookup by uid finds.
    if (n >= 6 && fields[2] == uid && !found) {
      fields[5] = home.string();
      line.clear();
      for (int i = 0; i < 7; ++i) line += (i ? ":" : "") + fields[i];
      found = true;
    }
    out << line << '\n';
  }
  if (!found) return false;
  const auto copy = g_scratch / "passwd";
  std::ofstream(copy) << out.str();
  // The bind mount covers /etc/passwd in this namespace only; the file on disk keeps its content.
  return mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}

// Hides the system-wide known-hosts file, so that only the tests' own file counts.
bool HideGlobalKnownHosts() {
  const char* global = "/etc/ssh/ssh_known_hosts";
  // A bind mount needs an existing target, and without the file there is nothing to hide.
  if (!std::filesystem::exists(global)) return true;
  const auto empty = g_scratch / "empty_known_hosts";
  std::ofstream(empty).flush();
  return mount(empty.c_str(), global, nullptr, MS_BIND, nullptr) == 0;
}

void SetUpPrivateHome() {
  if (geteuid() != 0) return;
  // Mounts copied into the new namespace may still be shared with the old one. Making them private
  // keeps the bind mounts below from spreading back to the host.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("private mount namespace");
    return;
  }
  const auto home = g_scratch / "home";
  std::filesystem::create_directories(home / ".ssh");
  std::filesystem::permissions(home / ".ssh", std::filesystem::perms::owner_all);
  if (!BindPasswdWithHome(home) || !HideGlobalKnownHosts()) {
    std::perror("private home");
    return;
  }
  setenv("HOME", home.c_str(), 1);
  g_home = home;
}

}  // namespace

bool HavePrivateHome() { return !g_home.empty(); }
const std::filesystem::path& PrivateHome() { return g_home; }
std::filesystem::path PrivateSshDir() { return g_home.empty() ? std::filesystem::path() : g_home / ".ssh"; }
const std::filesystem::path& ScratchDir() { return g_scratch; }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace burrow::test

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/burrow-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  burrow::test::g_scratch = pattern;
  burrow::test::SetUpPrivateHome();
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  burrow::platform::BlockingPool::Shared().Settle(std::chrono::seconds(10));
  std::error_code ignored;
  std::filesystem::remove_all(burrow::test::g_scratch, ignored);
  return result;
}
