#include "SshServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ChildRun.h"
#include "LocalServers.h"
#include "TestEnvironment.h"
#include "ssh/Session.h"

namespace burrow::test {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
constexpr auto kStartDeadline = std::chrono::seconds(10);
constexpr auto kStopDeadline = std::chrono::seconds(10);
constexpr int kPortAttempts = 5;

// ssh-keygen writes the private key to `path` and the public half to `path`.pub, where PublicKey()
// reads it. Both keys of a server come from here, so they have the same type, which
// TrustChangedKey() relies on.
void GenerateKey(const std::filesystem::path& path) {
  ChildSpec child;
  child.argv = {kSshKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "burrow-test", "-f", path.string()};
  const ChildResult r = RunChild(child);
  if (r.exitCode != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
}

struct TcpEntry {
  uint32_t localAddr, remoteAddr;
  uint16_t localPort, remotePort;
  unsigned long inode;
};

// IPv4 sockets of this network namespace, from /proc/net/tcp.
std::vector<TcpEntry> TcpEntries() {
  std::vector<TcpEntry> entries;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // The inode is the tenth column; the others are read mainly to get to it. A line with too few
    // columns is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    auto split = [](const std::string& field, uint32_t& addr, uint16_t& port) {
      const auto colon = field.find(':');
      addr = static_cast<uint32_t>(std::stoul(field.substr(0, colon), nullptr, 16));
      port = static_cast<uint16_t>(std::stoul(field.substr(colon + 1), nullptr, 16));
    };
    TcpEntry e{};
    split(local, e.localAddr, e.localPort);
    split(remote, e.remoteAddr, e.remotePort);
    e.inode = inode;
    // Inode 0 means that no descriptor refers to the socket any more, as in TIME_WAIT, so there is
    // no process to look for.
    if (inode != 0) entries.push_back(e);
  }
  return entries;
}

// The processes, other than this one, that hold any of the sockets.
std::set<pid_t> SocketHolders(const std::set<unsigned long>& inodes) {
  std::set<pid_t> holders;
  if (inodes.empty()) return holders;
  std::set<std::string> targets;
  for (unsigned long inode : inodes) targets.insert("socket:[" + std::to_string(inode) + "]");
  std::error_code error;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // KillHolders() sends SIGKILL to whatever is returned, so the test binary must not be in the
    // set.
    if (pid == getpid()) continue;
    std::error_code fdError;
    // If the process has ended since it was listed, opening its fd folder fails and the loop
    // simply has nothing to visit.
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdError)) {
      std::error_code linkError;
      const auto target = std::filesystem::read_symlink(fd.path(), linkError);
      if (!linkError && targets.count(target.string()) != 0) {
        holders.insert(pid);
        break;
      }
    }
  }
  return holders;
}

// Kills every process holding the sockets and waits until none holds them any more. It kills
// again on every look: sshd may fork a new holder (the child after login) just as we kill.
int KillHolders(const std::set<unsigned long>& inodes) {
  // A set, because one process can turn up in several looks before it is gone: the result counts
  // processes, not signals.
  std::set<pid_t> killed;
  const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  for (;;) {
    const std::set<pid_t> holders = SocketHolders(inodes);
    // Reaching the deadline is not reported as an error; the caller gets the count of processes
    // signalled so far.
    if (holders.empty() || std::chrono::steady_clock::now() >= deadline) break;
    for (pid_t pid : holders) {
      kill(pid, SIGKILL);
      killed.insert(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return static_cast<int>(killed.size());
}

}  // namespace

std::optional<TestAccount> TestAccountFromEnv() {
  const char* user = std::getenv("BURROW_TEST_USER");
  const char* passwd = std::getenv("BURROW_TEST_PASSWD");
  if (user == nullptr || passwd == nullptr || *user == '\0' || *passwd == '\0') return std::nullopt;
  return TestAccount{user, passwd};
}

// Returns the first obstacle found. Root comes first because TestMain sets up the private home
// only for root; otherwise a plain user would be told about the namespace instead of the real
// cause.
std::string SshServerUnavailableReason() {
  if (geteuid() != 0) return "a test sshd needs root (run through scripts/test)";
  if (!HavePrivateHome()) return "no private mount namespace, so the real known-hosts files are not safe";
  if (!TestAccountFromEnv()) return "BURROW_TEST_USER / BURROW_TEST_PASSWD are not set (run through scripts/test)";
  if (access(kSshd, X_OK) != 0) return std::string(kSshd) + " is not installed";
  if (access(kSshKeygen, X_OK) != 0) return std::string(kSshKeygen) + " is not installed";
  return {};
}

SshServer::SshServer(SshServerOptions options) : options_(std::move(options)) {}

SshServer::~SshServer() { Stop(); }

std::string SshServer::KnownHostsName() const { return "[" + std::string(kHost) + "]:" + std::to_string(port_); }

std::filesystem::path SshServer::KnownHostsFile() {
  // Without this check an empty PrivateSshDir() would yield the relative path "known_hosts" in the
  // current folder.
  if (PrivateSshDir().empty()) throw std::runtime_error("no private ~/.ssh: the real known hosts are not touched");
  return PrivateSshDir() / "known_hosts";
}

// Keeps the first two fields of the .pub line, type and base64 key, and drops the comment; a
// known-hosts line needs just these after the host name. A missing file is not reported here.
std::string SshServer::PublicKey(const std::filesystem::path& key) const {
  std::istringstream line(ReadFile(key.string() + ".pub"));
  std::string type, blob;
  line >> type >> blob;
  return type + " " + blob;
}

// Truncating drops whatever another test left in the file, so this entry is the sole one.
void SshServer::TrustKey() const {
  std::ofstream(KnownHostsFile(), std::ios::trunc) << KnownHostsName() << " " << PublicKey(dir_ / "host_key") << "\n";
}

void SshServer::LeaveKeyUnknown() const {
  std::ofstream(KnownHostsFile(), std::ios::trunc) << "[127.0.0.2]:" << port_ << " " << PublicKey(dir_ / "host_key") << "\n";
}

// other_key is never given to sshd, so the entry matches the host name but not the key that the
// server presents.
void SshServer::TrustChangedKey() const {
  std::ofstream(KnownHostsFile(), std::ios::trunc) << KnownHostsName() << " " << PublicKey(dir_ / "other_key") << "\n";
}

void SshServer::RemoveKnownHosts() {
  std::error_code ignored;
  std::filesystem::remove(KnownHostsFile(), ignored);
}

std::string SshServer::Log() const { return ReadFile(dir_ / "sshd.log"); }

// The mark is a byte offset. sshd's log is only appended to, so a mark taken before a Restart()
// still holds after it.
size_t SshServer::LogMark() const { return Log().size(); }

std::string SshServer::LogSince(size_t mark) const {
  const std::string log = Log();
  // substr() throws when the start is past the end; a mark at or beyond the end gives an empty
  // string instead.
  return mark < log.size() ? log.substr(mark) : std::string();
}

bool SshServer::WaitForLog(std::string_view text, size_t mark, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looking before checking the clock means that a zero timeout still gets one look, and text
    // that arrived during the last sleep is still found.
    if (LogSince(mark).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SshServer::WriteConfig() const {
  const TestAccount account = TestAccountFromEnv().value_or(TestAccount{});
  std::ofstream config(dir_ / "sshd_config", std::ios::trunc);
  config << "ListenAddress " << kHost << ":" << port_ << "\n"
         << "AddressFamily inet\n"
         << "HostKey " << (dir_ / "host_key").string() << "\n"
         << "PidFile none\n"
         << "UsePAM no\n"
         << "PasswordAuthentication yes\n"
         << "KbdInteractiveAuthentication no\n"
         << "PubkeyAuthentication no\n"
         << "AuthorizedKeysFile none\n"
         << "PermitRootLogin no\n"
         << "AllowUsers " << account.user << "\n"
         << "AllowTcpForwarding yes\n"
         << "AllowAgentForwarding no\n"
         << "X11Forwarding no\n"
         << "PermitTTY no\n"
         << "PrintMotd no\n"
         << "UseDNS no\n"
         << "StrictModes no\n"
         // DEBUG1 names every authentication method tried, so a test can tell that no password was sent.
         << "LogLevel DEBUG1\n";
  if (options_.maxStartups) config << "MaxStartups " << *options_.maxStartups << "\n";
  if (options_.permittedPorts) {
    config << "PermitOpen";
    for (const uint16_t port : *options_.permittedPorts) config << " " << kHost << ":" << port;
    if (options_.permittedPorts->empty()) config << " none";
    config << "\n";
  }
}

// Runs one sshd on the current port_. On success pid_ is the listener; on failure pid_ is -1 and
// `failure` holds the log of this attempt alone, from which Start() decides whether to try again.
bool SshServer::StartOnce(std::string& failure) {
  WriteConfig();
  // The log keeps the output of earlier runs. After a Restart() the old listening line names the
  // same port, and without the mark it would pass for the new server's.
  const size_t mark = std::filesystem::exists(dir_ / "sshd.log") ? LogMark() : 0;
  const std::string logPath = (dir_ / "sshd.log").string();
  const std::string configPath = (dir_ / "sshd_config").string();
  // -D keeps sshd in the foreground, so the forked pid is the listener itself and can be signalled
  // and waited for. -e sends its log to stderr, which the child points at sshd.log.
  std::vector<std::string> args = {kSshd, "-D", "-e", "-f", configPath};
  // The pointers refer to the strings in `args`, which must stay unchanged until execv(). All of
  // this is built before fork(), because another thread may hold the allocator's lock at that
  // moment and the child could then hang on an allocation.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // sshd goes with the test binary, even when a test crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int null = open("/dev/null", O_RDONLY);
    // _exit() skips the exit handlers and the buffered output that the child copied from the test
    // binary.
    if (log < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    execv(kSshd, argv.data());
    _exit(127);
  }
  pid_ = pid;

  // The closing period is part of the match: it keeps port 4000 from matching a line about port
  // 40001.
  const std::string ready = "Server listening on " + std::string(kHost) + " port " + std::to_string(port_) + ".";
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  for (;;) {
    if (LogSince(mark).find(ready) != std::string::npos) return true;
    int status = 0;
    // Notices an sshd that gives up early, so that a failed start need not use up the deadline.
    // This call also reaps it, hence the kill and second wait below are only for one still
    // running.
    const bool exited = waitpid(pid_, &status, WNOHANG) == pid_;
    if (exited || std::chrono::steady_clock::now() >= deadline) {
      if (!exited) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
      // Read after the process has ended, so that its last messages are included.
      failure = LogSince(mark);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SshServer::Start() {
  if (Running()) return;
  if (dir_.empty()) {
    static std::atomic<int> counter{0};
    dir_ = ScratchDir() / ("sshd-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    GenerateKey(dir_ / "host_key");
    GenerateKey(dir_ / "other_key");
  }
  // sshd's privilege separation needs its empty directory.
  mkdir("/run/sshd", 0755);

  const bool keepPort = port_ != 0;
  std::string failure;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    if (!keepPort) port_ = UnusedLoopbackPort();
    if (StartOnce(failure)) return;
    // Someone took the port in between: try another (a restart keeps its port, and tries again).
    if (failure.find("Address already in use") == std::string::npos) break;
    if (keepPort) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("sshd did not start:\n" + failure);
}

void SshServer::KillAllConnections() const {
  std::set<unsigned long> inodes;
  for (const TcpEntry& e : TcpEntries()) {
    // Selects the server's end of each connection. With sshd on 40001 and a client on 51000, the
    // entry 40001 to 51000 matches, while the client's own entry has 40001 as its remote port and
    // does not.
    if (e.localPort == port_ && e.localAddr == htonl(INADDR_LOOPBACK)) inodes.insert(e.inode);
  }
  KillHolders(inodes);
}

void SshServer::Stop() {
  if (!Running()) return;
  // The listener goes first, so that no new connection is accepted while the existing ones are
  // being killed. SIGKILL follows only if SIGTERM has not worked by the deadline.
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  // The per-connection processes outlive their listener; end them too.
  KillAllConnections();
}

void SshServer::Restart() {
  Stop();
  Start();
}

int SshServer::OpenSilentConnection() const {
  const size_t mark = LogMark();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  if (!ConnectLoopback(fd, port_) ||
      !WaitForLog("Connection from 127.0.0.1 port " + std::to_string(LocalPortOf(fd)) + " ", mark)) {
    close(fd);
    throw std::runtime_error("sshd did not take in a silent connection:\n" + LogSince(mark));
  }
  return fd;
}

uint16_t SshServer::LocalPortOf(ssh::ssh_session session) {
  if (session == nullptr) return 0;
  // ssh_get_fd only reads a field, so it needs no call lock: a test may ask while a pump holds it.
  return LocalPortOf(ssh::LibSshApis::SSH_Get_Fd(session));
}

uint16_t SshServer::LocalPortOf(int fd) {
  if (fd < 0) return 0;
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || addr.sin_family != AF_INET) return 0;
  return ntohs(addr.sin_port);
}

uint16_t SshServer::LocalPortOf(const ssh::LibSsh_Session& session) { return LocalPortOf(session.Handle()); }

int SshServer::KillConnection(uint16_t clientPort) const {
  // 0 is how LocalPortOf() says that there is no connection, so nothing is killed.
  if (clientPort == 0) return 0;
  std::set<unsigned long> inodes;
  for (const TcpEntry& e : TcpEntries()) {
    // The remote port singles out one connection. The listening socket has remote port 0 and is
    // not matched, so the server goes on accepting others.
    if (e.localPort == port_ && e.remotePort == clientPort && e.localAddr == htonl(INADDR_LOOPBACK)) {
      inodes.insert(e.inode);
    }
  }
  return KillHolders(inodes);
}

int SshServer::KillConnectionOf(const ssh::LibSsh_Session& session) const {
  return KillConnection(LocalPortOf(session));
}

}  // namespace burrow::test
