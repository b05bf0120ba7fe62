// An LD_PRELOAD experiment for bench/run --shim: turns Nagle's algorithm off on the sockets of
// the process it is loaded into, without changing the program, to measure what that is worth.
//   BURROW_SHIM_NODELAY=accept   on every accepted socket (the proxy's clients)
//   BURROW_SHIM_NODELAY=connect  on every outgoing TCP connection (the SSH connections)
//   BURROW_SHIM_NODELAY=accept,connect  both
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool Wanted(const char* what) {
  const char* list = std::getenv("BURROW_SHIM_NODELAY");
  return list != nullptr && std::strstr(list, what) != nullptr;
}

void NoDelay(int fd) {
  const int one = 1;
  const int saved = errno;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on non-TCP sockets
  errno = saved;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int connect(int fd, const sockaddr* addr, socklen_t length) {
  static const auto real = Next<int (*)(int, const sockaddr*, socklen_t)>("connect");
  if (addr != nullptr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6) && Wanted("connect")) NoDelay(fd);
  return real(fd, addr, length);
}

int accept(int fd, sockaddr* addr, socklen_t* length) {
  static const auto real = Next<int (*)(int, sockaddr*, socklen_t*)>("accept");
  const int client = real(fd, addr, length);
  if (client >= 0 && Wanted("accept")) NoDelay(client);
  return client;
}

int accept4(int fd, sockaddr* addr, socklen_t* length, int flags) {
  static const auto real = Next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  const int client = real(fd, addr, length, flags);
  if (client >= 0 && Wanted("accept")) NoDelay(client);
  return client;
}

}  // extern "C"
