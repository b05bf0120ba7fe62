// A delaying point-to-point link for bench/run --rtt: two TUN devices, every IP packet that one
// of them sends out arrives at the other one RTT/2 later, in order. TCP on both sides sees a real
// round trip (ACK clocking, delayed ACKs behind Nagle's algorithm, window growth), which a relay
// of byte streams would hide behind its own immediate ACKs.
//
//   delay_link RTT_MS DEV_A DEV_B
//
// Creates DEV_A and DEV_B in the current network namespace and prints "ready"; the caller moves
// one of them into another namespace and gives both addresses. Each direction holds at most
// kMaxHeld bytes in flight; a packet beyond that is dropped, as a full router queue would, and
// counted. SIGTERM or SIGINT prints the counts and ends; the devices go with the descriptors.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeld = 64u << 20;
constexpr std::size_t kMaxPacket = 65536;

std::atomic<bool> gStop{false};

int OpenTun(const char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open /dev/net/tun");
    std::exit(1);
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    std::perror("TUNSETIFF");
    std::exit(1);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

struct Packet {
  Clock::time_point due;
  std::size_t size;
  std::unique_ptr<char[]> data;
};

struct Direction {
  int from = -1;
  int to = -1;
  Clock::duration delay{};
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;
  std::size_t peakHeld = 0;

  // One thread per direction: sleeps in poll until the next packet is due or a new one comes in.
  void Run() {
    std::deque<Packet> queue;
    std::size_t held = 0;
    std::vector<char> buffer(kMaxPacket);
    while (!gStop.load(std::memory_order_relaxed)) {
      int timeoutMs = 200;
      if (!queue.empty()) {
        const auto wait = queue.front().due - Clock::now();
        // poll counts whole milliseconds; the rest is slept off below, so that packets leave on time.
        timeoutMs = static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
      }
      pollfd in{from, POLLIN, 0};
      const int ready = ::poll(&in, 1, timeoutMs);
      if (ready < 0 && errno != EINTR) {
        std::perror("poll");
        return;
      }
      if (ready > 0) {
        for (;;) {
          const ssize_t n = ::read(from, buffer.data(), buffer.size());
          if (n <= 0) break;
          const auto size = static_cast<std::size_t>(n);
          if (held + size > kMaxHeld) {
            ++dropped;
            continue;
          }
          Packet packet{Clock::now() + delay, size, std::make_unique<char[]>(size)};
          std::memcpy(packet.data.get(), buffer.data(), size);
          queue.push_back(std::move(packet));
          held += size;
          peakHeld = std::max(peakHeld, held);
        }
      }
      if (!queue.empty() && queue.front().due > Clock::now() && queue.front().due - Clock::now() < std::chrono::milliseconds(1))
        std::this_thread::sleep_until(queue.front().due);
      const auto now = Clock::now();
      while (!queue.empty() && queue.front().due <= now) {
        Packet& packet = queue.front();
        // A TUN write hands the packet to the stack at once; a refusal is a loss on the link.
        if (::write(to, packet.data.get(), packet.size) < 0) ++dropped;
        ++packets;
        bytes += packet.size;
        held -= packet.size;
        queue.pop_front();
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay_link RTT_MS DEV_A DEV_B\n");
    return 2;
  }
  const double rttMs = std::atof(argv[1]);
  const auto oneWay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(rttMs / 2));
  const int a = OpenTun(argv[2]);
  const int b = OpenTun(argv[3]);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Direction forth{a, b, oneWay};
  Direction back{b, a, oneWay};
  std::thread t1([&] { forth.Run(); });
  std::thread t2([&] { back.Run(); });
  std::printf("ready\n");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  gStop = true;
  t1.join();
  t2.join();
  for (const Direction* d : {&forth, &back})
    std::printf("%s -> %s: %llu packets, %llu bytes, %llu dropped, at most %zu bytes in flight\n",
                d == &forth ? argv[2] : argv[3], d == &forth ? argv[3] : argv[2],
                static_cast<unsigned long long>(d->packets), static_cast<unsigned long long>(d->bytes),
                static_cast<unsigned long long>(d->dropped), d->peakHeld);
  return 0;
}
