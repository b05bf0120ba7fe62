/*
 * Checks the log's line format, its colours and its behaviour under concurrent writers, by
 * pointing it at a test console and reading back the bytes. The fixture uses a pseudo-terminal and
 * ends its output with a marker to know where to stop reading; a separate test uses a pipe to show
 * output without escapes. The log's console is shared state, so whoever replaces it puts the
 * standard one back before the replacement is destroyed.
 */
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/Terminal.h"

namespace burrow::platform {
namespace {

using test::Pty;

std::string Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // HH:MM:SS takes 8 characters and a NUL. Its fixed width lets two times of one day be compared
  // as strings.
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The log writes to a pseudo-terminal, so that its console is a terminal with colours.
class LogTest : public testing::Test {
 protected:
  // Raw mode keeps the terminal from turning LF into CR LF, which the exact matches below would
  // not accept.
  LogTest() : console_(pty_.Slave(), pty_.Slave()) {
    pty_.MakeRaw();
    Log::UseConsole(console_);
  }
  ~LogTest() override { Log::UseConsole(platform::Console::Std()); }

  // What the log wrote, up to a marker written after it.
  std::string Written() {
    console_.Write("|end");
    std::string got = pty_.ReadUntil("|end");
    // Cuts off the 4 characters of the marker.
    got.resize(got.size() - 4);
    return got;
  }

  // Must be declared before the console, which is constructed on its slave side.
  Pty pty_;
  platform::Console console_;
};

TEST_F(LogTest, PrefixIsTheLocalTimeInBrackets) {
  const std::string before = Now();
  Log::Output("hello", Log::DefaultColor());
  const std::string after = Now();
  const std::string line = Written();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(\[(\d\d:\d\d:\d\d)\] hello\n)"))) << line;
  const std::string time = match[1];
  // Between the two readings, unless midnight came in between.
  if (before <= after) {
    EXPECT_LE(before, time);
    EXPECT_LE(time, after);
  }
}

TEST_F(LogTest, DefaultColourHasNoEscapeAndOthersAreResetAfterTheLine) {
  // Here 7 gives no escape, 6 gives 33, 12 gives 91 and 14 gives 93. The reset comes after the
  // line feed, and a message of two lines gets one prefix and one colour.
  EXPECT_EQ(Log::DefaultColor(), 7);
  Log::Output("plain", 7);
  Log::Output("error", 6);
  Log::Output("down", 12);
  Log::Output("stop", 14);
  Log::Output("two\nlines", 6);
  const std::string written = Written();
  const std::string ts = R"(\[\d\d:\d\d:\d\d\] )";
  const std::regex expected(ts + "plain\n" + ts + "\x1b\\[33merror\n\x1b\\[0m" + ts + "\x1b\\[91mdown\n\x1b\\[0m" + ts +
                            "\x1b\\[93mstop\n\x1b\\[0m" + ts + "\x1b\\[33mtwo\nlines\n\x1b\\[0m");
  EXPECT_TRUE(std::regex_match(written, expected)) << testing::PrintToString(written);
}

TEST_F(LogTest, EmptyMessageWritesNothing) {
  // Not even a prefix or a colour escape may appear.
  Log::Output("", 6);
  Log::Output({}, 7);
  EXPECT_EQ(Written(), "");
}

TEST(LogPlainTest, NoEscapesWhenTheConsoleIsNoTerminal) {
  test::Pipe out;
  platform::Console console(out.ReadEnd(), out.WriteEnd());
  Log::UseConsole(console);
  Log::Output("error", 6);
  Log::UseConsole(platform::Console::Std());
  EXPECT_TRUE(std::regex_match(out.ReadAll(), std::regex(R"(\[\d\d:\d\d:\d\d\] error\n)")));
}

TEST_F(LogTest, LinesFromManyThreadsNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Drain the terminal meanwhile, so that the writers never wait for room.
  std::string written;
  std::thread reader([&] { written = pty_.ReadUntil("|end"); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // The letter repeats the thread's number, 'c' for thread 2, so a line pieced together from
      // two writers fails the match.
      const std::string message = "thread " + std::to_string(t) + " " + std::string(40, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Log::Output(message + " " + std::to_string(i), t % 2 ? 6 : 7);
    });
  }
  for (auto& writer : writers) writer.join();
  // Written after the writers are joined, so that nothing can follow the marker and be missed by
  // the reader.
  console_.Write("|end");
  reader.join();

  // Each coloured line ends with its reset, which the split puts at the start of the next piece.
  const std::regex line(R"((?:\x1b\[0m)?\[\d\d:\d\d:\d\d\] (\x1b\[33m)?thread (\d) ([a-h]{40}) (\d+))");
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(written.substr(0, written.size() - 4));
  std::string piece;
  int count = 0;
  while (std::getline(lines, piece)) {
    // A coloured last line leaves its reset as a piece of its own.
    if (piece == "\x1b[0m") continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(piece, m, line)) << testing::PrintToString(piece);
    const int t = std::stoi(m[2]);
    EXPECT_EQ(m[1].matched, t % 2 == 1);
    EXPECT_EQ(m[3].str(), std::string(40, static_cast<char>('a' + t)));
    // Each thread's numbers must run 0, 1, 2 ... in order, which also catches lost and repeated
    // lines.
    EXPECT_EQ(std::stoi(m[4]), next[t]++);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace burrow::platform
