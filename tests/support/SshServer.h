#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/LibSshApis.h"

namespace burrow::ssh {
class LibSsh_Session;
}

namespace burrow::test {

// The account that the tests' sshd accepts by password: env BURROW_TEST_USER and
// BURROW_TEST_PASSWD (scripts/test sets both).
struct TestAccount {
  std::string user;
  std::string passwd;
};
std::optional<TestAccount> TestAccountFromEnv();

// Why tests against a real sshd cannot run here, or empty when they can: they need root, the
// private home of TestMain, the test account and OpenSSH's sshd and ssh-keygen.
std::string SshServerUnavailableReason();

// Skips the current test, with the reason, when no sshd can be run.
#define BURROW_REQUIRE_SSH_SERVER()                                                   \
  do {                                                                                \
    if (const std::string reason = ::burrow::test::SshServerUnavailableReason();      \
        !reason.empty()) {                                                            \
      GTEST_SKIP() << reason;                                                         \
    }                                                                                 \
  } while (0)

struct SshServerOptions {
  // The loopback ports sshd forwards to (its PermitOpen); any other forward is refused on a live
  // session. Unset permits every destination.
  std::optional<std::vector<uint16_t>> permittedPorts;
  // sshd's MaxStartups: high, since pools log in many sessions at once. None keeps OpenSSH's own
  // default, as real servers run: past 10 unauthenticated connections it starts dropping new ones.
  std::optional<std::string> maxStartups = "500";
};

// A real OpenSSH server on a free 127.0.0.1 port, with a host key of its own, password login
// (no PAM) restricted to the test account, and TCP forwarding. It runs from Start() until Stop()
// or destruction. Start it from the test's main thread: sshd is told to end with that thread.
class SshServer {
 public:
  static constexpr const char* kHost = "127.0.0.1";

  explicit SshServer(SshServerOptions options = {});
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // Generates the host key (first time), picks a port (first time) and waits until sshd listens.
  // Throws std::runtime_error with sshd's log when it does not come up.
  void Start();
  // Ends sshd and every connection it serves; waits until they are gone.
  void Stop();
  // Stop, then Start on the same port with the same key: every existing session is dead after it.
  void Restart();
  bool Running() const { return pid_ > 0; }

  uint16_t Port() const { return port_; }
  // "[127.0.0.1]:PORT": the name under which libssh looks the server up in the known hosts.
  std::string KnownHostsName() const;

  // The tests' known-hosts file, PrivateSshDir()/known_hosts, is rewritten by these:
  void TrustKey() const;          // it holds exactly this server's key
  void LeaveKeyUnknown() const;   // it exists, but names only another host
  void TrustChangedKey() const;   // it holds a different key of the same type for this host
  static void RemoveKnownHosts(); // there is no known-hosts file at all
  static std::filesystem::path KnownHostsFile();

  // sshd's log (LogLevel DEBUG1: every connection and every password attempt shows).
  // A mark is a position in it, so that a test can look only at what came after.
  std::string Log() const;
  size_t LogMark() const;
  std::string LogSince(size_t mark) const;
  // Waits (for at most `timeout`) until `text` appears after `mark`; true when it did.
  bool WaitForLog(std::string_view text, size_t mark,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // A TCP connection to sshd that never says a word: once sshd has taken it in (this waits for
  // that), it counts against MaxStartups as a login in progress until it is closed. Returns its
  // descriptor, which the caller closes; throws when sshd does not take it in.
  int OpenSilentConnection() const;

  // The local (client-side) port of a TCP socket, or of a libssh session's connection; 0 when it has none.
  static uint16_t LocalPortOf(int fd);
  static uint16_t LocalPortOf(ssh::ssh_session session);
  static uint16_t LocalPortOf(const ssh::LibSsh_Session& session);

  // Kills (SIGKILL) the sshd processes serving the connection whose client port is `clientPort`,
  // and waits until they have let go of it. Returns how many processes were killed.
  int KillConnection(uint16_t clientPort) const;
  int KillConnectionOf(const ssh::LibSsh_Session& session) const;

 private:
  bool StartOnce(std::string& failure);
  void WriteConfig() const;
  std::string PublicKey(const std::filesystem::path& key) const;
  void KillAllConnections() const;

  SshServerOptions options_;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace burrow::test
