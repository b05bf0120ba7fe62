// libssh 0.10 alone on one direct TCP/IP channel, with nothing of Burrow around it: the ceiling
// that any libssh-based forwarder meets on one stream on this machine.
//
//   libssh_probe SSHPORT USER DSTPORT download PATH BYTES blocking|nonblocking
//   libssh_probe SSHPORT USER DSTPORT upload FILE
//
// The password comes from BURROW_PROBE_PASSWD, the server's address from BURROW_PROBE_SSH_HOST
// (default 127.0.0.1). The host key must be known (known_hosts). Prints
// "MiB/s bytes" on success.
#include <libssh/libssh.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

int Fail(const char* what, ssh_session session) {
  std::fprintf(stderr, "%s: %s\n", what, session ? ssh_get_error(session) : "");
  return 1;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool WriteAll(ssh_channel channel, const char* data, size_t size) {
  while (size > 0) {
    const int n = ssh_channel_write(channel, data, static_cast<uint32_t>(size));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: see the head of libssh_probe.cpp\n");
    return 2;
  }
  const int sshPort = std::atoi(argv[1]);
  const char* user = argv[2];
  const int dstPort = std::atoi(argv[3]);
  const std::string mode = argv[4];
  const char* passwd = std::getenv("BURROW_PROBE_PASSWD");
  if (passwd == nullptr) return Fail("BURROW_PROBE_PASSWD is not set", nullptr);

  ssh_session session = ssh_new();
  const char* sshHost = std::getenv("BURROW_PROBE_SSH_HOST");
  ssh_options_set(session, SSH_OPTIONS_HOST, sshHost != nullptr ? sshHost : "127.0.0.1");
  ssh_options_set(session, SSH_OPTIONS_PORT, &sshPort);
  ssh_options_set(session, SSH_OPTIONS_USER, user);
  if (ssh_connect(session) != SSH_OK) return Fail("connect", session);
  if (ssh_session_is_known_server(session) != SSH_KNOWN_HOSTS_OK) return Fail("host key not known", session);
  if (ssh_userauth_password(session, nullptr, passwd) != SSH_AUTH_SUCCESS) return Fail("login", session);
  ssh_channel channel = ssh_channel_new(session);
  if (ssh_channel_open_forward(channel, "127.0.0.1", dstPort, "localhost", 5555) != SSH_OK) return Fail("forward", session);

  std::vector<char> buffer(32768);
  uint64_t got = 0;
  const auto start = std::chrono::steady_clock::now();
  if (mode == "download" && argc >= 8) {
    const std::string request = std::string("GET ") + argv[5] + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (!WriteAll(channel, request.data(), request.size())) return Fail("write", session);
    const bool blocking = std::strcmp(argv[7], "blocking") == 0;
    for (;;) {
      int n = blocking ? ssh_channel_read(channel, buffer.data(), buffer.size(), 0)
                       : ssh_channel_read_nonblocking(channel, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        got += static_cast<uint64_t>(n);
        continue;
      }
      if (n == SSH_ERROR) return Fail("read", session);
      if (n == SSH_EOF || blocking || ssh_channel_is_eof(channel)) break;
      // Nothing whole yet: wait until the socket has bytes, as a poller would.
      pollfd entry{ssh_get_fd(session), POLLIN, 0};
      ::poll(&entry, 1, 100);
    }
    const uint64_t want = std::strtoull(argv[6], nullptr, 10);
    // The response head comes on top of the body.
    if (got < want) {
      std::fprintf(stderr, "read %llu of at least %llu bytes\n", static_cast<unsigned long long>(got),
                   static_cast<unsigned long long>(want));
      return 1;
    }
  } else if (mode == "upload") {
    std::ifstream file(argv[5], std::ios::binary | std::ios::ate);
    const auto size = static_cast<uint64_t>(file.tellg());
    file.seekg(0);
    const std::string head = "PUT /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    if (!WriteAll(channel, head.data(), head.size())) return Fail("write", session);
    while (file.read(buffer.data(), buffer.size()) || file.gcount() > 0) {
      if (!WriteAll(channel, buffer.data(), static_cast<size_t>(file.gcount()))) return Fail("write", session);
      got += static_cast<uint64_t>(file.gcount());
    }
    // The sink answers once it has every byte.
    const int n = ssh_channel_read(channel, buffer.data(), buffer.size(), 0);
    if (n <= 0 || std::string(buffer.data(), n).find(" 200 ") == std::string::npos) return Fail("no answer", session);
  } else {
    return Fail("unknown mode", nullptr);
  }
  std::printf("%.1f %llu\n", static_cast<double>(got) / Seconds(start) / 1048576.0, static_cast<unsigned long long>(got));
  ssh_channel_close(channel);
  ssh_channel_free(channel);
  ssh_disconnect(session);
  ssh_free(session);
  return 0;
}
