#include "app/StatusLine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/Log.h"
#include "support/TestEnvironment.h"

namespace burrow {
namespace {

using namespace std::chrono_literals;
using Clock = StatusLine::Clock;

proxy::ServiceInfo Info(int64_t requests, int32_t busy, int64_t up, int64_t down) {
  proxy::ServiceInfo info;
  info.RequestCount = requests;
  info.BusyCount = busy;
  info.UpKBytes = up;
  info.DownKBytes = down;
  return info;
}

TEST(StatusLineTest, FormatsAmountsInKibibytesThenMebibytes) {
  struct Case { int64_t kbytes; const char* text; };
  // 1024 still prints in K because M begins above it. 1152 / 1024 is exactly 1.125, so 1.13M fixes
  // that a half rounds up.
  const Case cases[] = {
      {0, "0K"}, {12, "12K"}, {1024, "1024K"}, {1025, "1.00M"}, {1536, "1.50M"},
      {1152, "1.13M"}, {1048576, "1024.00M"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusLine::FormatKBytes(c.kbytes), c.text) << c.kbytes;
}

TEST(StatusLineTest, ComposesTheLineWithTwoDigitTunnelsAndTheRate) {
  const auto start = Clock::time_point{} + 1000s;
  StatusLine status(start);
  // The rate counts download only and drops the fraction: 1536 * 8 / 10 = 1228.8, shown as 1228.
  EXPECT_EQ(status.Next(Info(17, 3, 12, 1536), start + 10s),
            "请求次数：17，当前隧道数：03，上行：12K，下行：1.50M [1228 kbps]");

  StatusLine tunnels(start);
  EXPECT_EQ(tunnels.Next(Info(1, 0, 0, 0), start), "请求次数：1，当前隧道数：00，上行：0K，下行：0K [0 kbps]");
  EXPECT_NE(tunnels.Next(Info(1, 7, 0, 0), start)->find("当前隧道数：07，"), std::string::npos);
  EXPECT_NE(tunnels.Next(Info(1, 123, 0, 0), start)->find("当前隧道数：123，"), std::string::npos);
}

TEST(StatusLineTest, WritesOnlyWhenRequestsTunnelsOrFiveKibibytesDownChanged) {
  const auto start = Clock::time_point{} + 1000s;
  // Download growth is measured from the last written line, not the last call: 5 is due although
  // the call before had 4, then 9 is only 4 more than the written 5.
  StatusLine status(start);
  EXPECT_FALSE(status.Next(Info(0, 0, 0, 0), start + 1s)) << "nothing before the first client";
  EXPECT_FALSE(status.Next(Info(0, 0, 500, 4), start + 2s)) << "upload alone, and 4 KiB down";
  EXPECT_TRUE(status.Next(Info(0, 0, 500, 5), start + 3s)) << "5 KiB down";
  EXPECT_FALSE(status.Next(Info(0, 0, 900, 9), start + 4s));
  EXPECT_TRUE(status.Next(Info(1, 0, 900, 9), start + 5s)) << "a new request";
  EXPECT_TRUE(status.Next(Info(1, 1, 900, 9), start + 6s)) << "a new tunnel";
}

// The rate's window restarts only at a written line more than 3 whole seconds after its start.
TEST(StatusLineTest, RateAveragesOverTheWindowAndRestartsItAfterThreeSeconds) {
  const auto start = Clock::time_point{} + 1000s;
  // Each call adds a request, so a line is always due. Had the window restarted at 3 s, the 4 s
  // line would show 20 * 8 / 1 = 160.
  StatusLine status(start);
  // 0 whole seconds: the divisor is 1.
  EXPECT_NE(status.Next(Info(1, 0, 0, 10), start + 500ms)->find("[80 kbps]"), std::string::npos);
  // 3 seconds: same window, 20 KiB over 3 s.
  EXPECT_NE(status.Next(Info(2, 0, 0, 20), start + 3s)->find("[53 kbps]"), std::string::npos);
  // 4 seconds: still the first window (40 KiB over 4 s); a new one starts here at 40 KiB.
  EXPECT_NE(status.Next(Info(3, 0, 0, 40), start + 4s)->find("[80 kbps]"), std::string::npos);
  // A long quiet spell averages over the whole spell: 100 KiB more over 100 s.
  EXPECT_NE(status.Next(Info(4, 0, 0, 140), start + 104s)->find("[8 kbps]"), std::string::npos);
}

TEST(StatusLineTest, ClockSetBackCountsAsOneSecondAndKeepsTheWindow) {
  const auto start = Clock::time_point{} + 1000s;
  // A window restarted at the earlier time would make the second rate 10 * 8 / 63, shown as 1,
  // instead of 20 * 8 / 3 = 53.
  StatusLine status(start);
  EXPECT_NE(status.Next(Info(1, 0, 0, 10), start - 60s)->find("[80 kbps]"), std::string::npos);
  // The window did not restart: 3 s past its start, 20 KiB since it began.
  EXPECT_NE(status.Next(Info(2, 0, 0, 20), start + 3s)->find("[53 kbps]"), std::string::npos);
}

TEST(StatusLineTest, LoopEndsAtOnceWhenStoppedAndWritesThroughTheLog) {
  int sleeps = 0;
  RunStatusLoop({.isStop = [] { return true; },
                 .snapshot = [] { return proxy::ServiceInfo{}; },
                 .sleep = [&](std::chrono::milliseconds) { ++sleeps; }});
  EXPECT_EQ(sleeps, 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  platform::Console pipeConsole(-1, fds[1]);
  platform::Log::UseConsole(pipeConsole);
  int passes = 0;
  std::vector<std::chrono::milliseconds> pauses;
  RunStatusLoop({.isStop = [&] { return passes >= 3; },
                 .snapshot = [&] { ++passes; return Info(passes == 1 ? 0 : 2, 0, 0, 0); },
                 .sleep = [&](std::chrono::milliseconds ms) { pauses.push_back(ms); }});
  platform::Log::UseConsole(platform::Console::Std());
  close(fds[1]);
  char buffer[4096];
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  const std::string written(buffer, n > 0 ? n : 0);
  EXPECT_EQ(written.find("请求次数：2"), 11u) << written;
  EXPECT_EQ(written.find("请求次数：2", 12), std::string::npos) << "one line for one change";
  for (auto ms : pauses) {
    EXPECT_GE(ms.count(), 800);
    EXPECT_LE(ms.count(), 1199);
  }
}

}  // namespace
}  // namespace burrow
