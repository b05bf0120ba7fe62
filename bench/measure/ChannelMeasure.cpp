// Throughput of one forwarding channel against the real sshd, with the channel's own Write and
// ReadAsync and, for comparison, with the naive forms: a blocking ssh_channel_write of the whole
// piece under the call lock, and one ssh_channel_read_nonblocking per 30 ms. Prints numbers and
// asserts nothing about speed. Built with the tests, never run by ctest; run it by hand as a
// test binary is run (it needs the test account and the private home that scripts/test sets up):
//   build/bench/burrow_channel_measure
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/IoRuntime.h"
#include "platform/RunBlocking.h"
#include "ssh/Channel.h"
#include "support/LocalServers.h"
#include "support/SshServerSuite.h"

namespace burrow::ssh {
namespace {

using namespace std::chrono_literals;
using Api = LibSshApis;
using Clock = std::chrono::steady_clock;

constexpr auto kStall = 10s;  // no byte moved for this long: the form is stuck

using WriteFn = std::function<bool(LibSsh_Channel&, const uint8_t*, uint32_t)>;
using ReadFn = std::function<asio::awaitable<int32_t>(LibSsh_Channel&, std::span<uint8_t>)>;

bool NaiveWrite(LibSsh_Channel& channel, const uint8_t* data, uint32_t count) {
  while (count > 0) {
    int32_t n;
    {
      std::lock_guard lock(channel.Session()->CallLock());
      n = Api::SSH_Channel_Write(channel.Handle(), data, count);
    }
    if (n == Api::SSH_AGAIN) {
      std::this_thread::sleep_for(60ms);
      continue;
    }
    if (n <= 0) return false;
    data += n;
    count -= static_cast<uint32_t>(n);
  }
  return true;
}

asio::awaitable<int32_t> NaiveRead(LibSsh_Channel& channel, std::span<uint8_t> buffer) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (channel.Closed()) co_return 0;
    const int32_t n = co_await platform::RunBlocking([&] {
      std::lock_guard lock(channel.Session()->CallLock());
      return Api::SSH_Channel_Read_Nonblocking(channel.Handle(), buffer.data(), static_cast<int32_t>(buffer.size()),
                                               false);
    });
    if (n != 0) co_return n;
    timer.expires_after(30ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

bool SoundWrite(LibSsh_Channel& channel, const uint8_t* data, uint32_t count) { return channel.Write(data, count); }
asio::awaitable<int32_t> SoundRead(LibSsh_Channel& channel, std::span<uint8_t> buffer) {
  return channel.ReadAsync(buffer, 0, static_cast<int32_t>(buffer.size()));
}

// Sends `bytes` bytes to whoever connects, then ends the connection.
class SourceServer : public test::LocalTcpServer {
 public:
  explicit SourceServer(size_t bytes)
      : LocalTcpServer([bytes](int fd) {
          std::vector<char> chunk(65536, 's');
          for (size_t left = bytes; left > 0;) {
            const size_t n = std::min(left, chunk.size());
            if (!test::SendAll(fd, chunk.data(), n)) return;
            left -= n;
          }
          ::shutdown(fd, SHUT_WR);
          char sink[256];
          while (::recv(fd, sink, sizeof sink, 0) > 0) {
          }
        }) {}
};

class ChannelMeasure : public test::SshServerSuite {
 protected:
  struct Run {
    size_t up = 0;          // bytes to write
    size_t down = 0;        // bytes to read back
    size_t writePiece = 8192;
    size_t readBuffer = 32768;
    std::chrono::seconds longest = 60s;  // stop reading after this (a crawling form)
  };

  // Writes on a thread and reads in a coroutine at the same time, as a tunnel's two pumps do.
  void Measure(const char* name, uint16_t destination, const Run& run, const WriteFn& write, const ReadFn& read) {
    auto session = Login();
    auto channel = session->CreateChannel();
    ASSERT_TRUE(channel);
    ASSERT_TRUE(channel->OpenForward(test::SshServer::kHost, destination).Opened);

    std::vector<uint8_t> data(std::max<size_t>(run.up, 1), 'u');
    std::atomic<size_t> written{0};
    std::atomic<size_t> readBytes{0};
    std::atomic<bool> stop{false};
    const auto start = Clock::now();
    std::atomic<int64_t> writeDoneNs{0};

    std::thread writer([&] {
      while (written < run.up && !stop) {
        const size_t n = std::min(run.writePiece, run.up - written);
        if (!write(*channel, data.data() + written, static_cast<uint32_t>(n))) break;
        written += n;
      }
      writeDoneNs = (Clock::now() - start).count();
    });

    platform::IoRuntime io(2);
    std::vector<uint8_t> buffer(run.readBuffer);
    auto reader = asio::co_spawn(
        io.Executor(),
        [&]() -> asio::awaitable<void> {
          while (!stop) {
            const int32_t n = co_await read(*channel, buffer);
            if (n <= 0) break;
            readBytes += static_cast<size_t>(n);
            if (run.down > 0 && readBytes >= run.down) break;
          }
        },
        asio::use_future);

    // Watch for the end, a stall, or the time limit.
    size_t lastProgress = 0;
    auto lastMove = Clock::now();
    bool stalled = false;
    bool timedOut = false;
    for (;;) {
      const bool readDone = reader.wait_for(50ms) == std::future_status::ready;
      const bool writeDone = written >= run.up;
      if (writeDone && (readDone || run.down == 0)) break;
      if (readDone && run.down > 0 && !writeDone && run.up == 0) break;
      const size_t progress = written + readBytes;
      if (progress != lastProgress) {
        lastProgress = progress;
        lastMove = Clock::now();
      } else if (Clock::now() - lastMove > kStall) {
        stalled = true;
        break;
      }
      if (Clock::now() - start > run.longest) {
        timedOut = true;
        break;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t up = written, down = readBytes;
    stop = true;
    // A write stuck in libssh holds the call lock: end the connection under it first.
    if (stalled || timedOut) server_->KillConnectionOf(*session);
    channel->CloseForward();  // ends a read that still waits
    writer.join();
    if (reader.wait_for(30s) == std::future_status::ready) reader.get();
    const double writeSeconds = writeDoneNs ? writeDoneNs / 1e9 : seconds;
    std::printf("%-44s up %7.1f MB in %6.2f s = %7.2f MB/s | down %7.1f MB in %6.2f s = %7.2f MB/s%s\n", name,
                up / 1e6, writeSeconds, up / 1e6 / writeSeconds, down / 1e6, seconds, down / 1e6 / seconds,
                stalled ? "  STUCK (no byte for 10 s)" : timedOut ? "  (stopped at the time limit)" : "");
    std::fflush(stdout);
    channel->Free();
  }
};

TEST_F(ChannelMeasure, OneWayAndBothWays) {
  constexpr size_t kMB = 1 << 20;
  test::SinkServer sink;
  test::EchoServer echo;
  SourceServer source(256 * kMB);

  Measure("up 256 MB to a sink, 8 KB writes", sink.Port(), {.up = 256 * kMB}, SoundWrite, SoundRead);
  Measure("up 256 MB to a sink, 1 MB writes", sink.Port(), {.up = 256 * kMB, .writePiece = kMB}, SoundWrite,
          SoundRead);
  Measure("down 256 MB from a source", source.Port(), {.down = 256 * kMB}, SoundWrite, SoundRead);
  Measure("both ways 128 MB through an echo, 8 KB", echo.Port(), {.up = 128 * kMB, .down = 128 * kMB}, SoundWrite,
          SoundRead);
  Measure("both ways 128 MB through an echo, 1 MB", echo.Port(),
          {.up = 128 * kMB, .down = 128 * kMB, .writePiece = kMB}, SoundWrite, SoundRead);

  Measure("naive read: down from a source (10 s)", source.Port(), {.down = 256 * kMB, .longest = 10s}, SoundWrite,
          NaiveRead);
  Measure("naive write: up 256 MB to a sink, 8 KB", sink.Port(), {.up = 256 * kMB}, NaiveWrite, SoundRead);
  Measure("naive write: both ways, one 64 MB write", echo.Port(),
          {.up = 64 * kMB, .down = 64 * kMB, .writePiece = 64 * kMB}, NaiveWrite, SoundRead);
  Measure("naive write: both ways, 32 KB writes", echo.Port(), {.up = 64 * kMB, .down = 64 * kMB, .writePiece = 32768},
          NaiveWrite, SoundRead);
  Measure("naive write + naive read: both ways, 8 KB", echo.Port(),
          {.up = 16 * kMB, .down = 16 * kMB, .longest = 20s}, NaiveWrite, NaiveRead);
}

}  // namespace
}  // namespace burrow::ssh
