/*
 * Checks what the start-up prompts write, what they accept and when they ask again. Redirected
 * feeds prepared lines through a pipe and returns the output, which covers host, port, user and
 * the password without a terminal. TypeAtTerminal and the tests after it use a pseudo-terminal,
 * where ReadPassword takes single keys and writes a star for each. In both set-ups the input is
 * queued before the prompt runs, so no second thread is needed.
 */
#include "app/Prompts.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/Terminal.h"

namespace burrow {
namespace {

using test::Pipe;
using test::Pty;

constexpr std::string_view kHost = "请输入SSH服务器IP地址或域名：";
constexpr std::string_view kPort = "请输入SSH服务器端口号，默认为22：";
constexpr std::string_view kUser = "请输入登录用户名：";
constexpr std::string_view kPassword = "请输入登录密码：";
constexpr std::string_view kNotAUrl = "错。请用域名或IP地址，不要用网址\n";

std::string Repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Runs `ask` with `input` as redirected console input; returns what it wrote.
std::string Redirected(std::string_view input, const std::function<void(platform::Console&)>& ask) {
  Pipe in;
  Pipe out;
  in.Write(input);
  // Ends the input after the given text, so a prompt that asks once more finds the end and doesn't
  // wait.
  in.CloseWrite();
  platform::Console console(in.ReadEnd(), out.WriteEnd());
  ask(console);
  return out.ReadAll();
}

TEST(PromptsTest, HostRefusesWebAddressesAndEmptyAnswers) {
  struct Case { std::string input; std::string host; std::string output; };
  // It takes "http:" or "https:" in either case to be refused; "http", "httpx" and "http//srv"
  // pass as host names. In the long row three refusals come with a message and two blank answers
  // without one, so with the accepted answer the host is asked for six times.
  const Case cases[] = {
      {"srv\n", "srv", std::string(kHost)},
      {"  srv\u3000\n", "srv", std::string(kHost)},
      {"http://srv\nHTTP:x\nHttps://srv\n  \n\nsrv\n", "srv",
       std::string(kHost) + std::string(kNotAUrl) + std::string(kHost) + std::string(kNotAUrl) + std::string(kHost) +
           std::string(kNotAUrl) + Repeat(kHost, 3)},
      {"http\n", "http", std::string(kHost)},
      {"httpx\n", "httpx", std::string(kHost)},
      {"ftp://srv\n", "ftp://srv", std::string(kHost)},
      {"http//srv\n", "http//srv", std::string(kHost)},
      {"[::1]\n", "[::1]", std::string(kHost)},  // brackets stay on a prompted host
  };
  for (const auto& c : cases) {
    std::string host;
    const std::string output = Redirected(c.input, [&](platform::Console& console) { host = PromptHost(console, ""); });
    EXPECT_EQ(host, c.host) << c.input;
    EXPECT_EQ(output, c.output) << c.input;
  }
}

TEST(PromptsTest, PortAsksUntilANumberFrom22) {
  struct Case { std::string input; uint16_t port; int prompts; };
  // Six answers are refused in the long row, including 65536, which must not wrap round to 0, and
  // 65535 is taken at the seventh prompt. Unlike the other prompts, this one treats the end of
  // input as an empty answer and gives 22.
  const Case cases[] = {
      {"\n", 22, 1},
      {"", 22, 1},  // input ended
      {"22\n", 22, 1},
      {"+222\n", 222, 1},
      {"0222\n", 222, 1},
      {" \u3000222\t\n", 222, 1},
      {"21\n0\n-5\nabc\n65536\n-0\n65535\n", 65535, 7},
      {"21\n", 22, 2},  // then input ends
  };
  for (const auto& c : cases) {
    // 0 is the value for a missing port; it makes the prompt ask.
    uint16_t port = 0;
    const std::string output = Redirected(c.input, [&](platform::Console& console) { port = PromptPort(console, 0); });
    EXPECT_EQ(port, c.port) << c.input;
    EXPECT_EQ(output, Repeat(kPort, c.prompts)) << c.input;
  }
}

TEST(PromptsTest, UserIsTrimmedAndAskedForAgainWhenEmpty) {
  std::string user;
  const std::string output =
      Redirected("\n \u3000 \n  bob  \n", [&](platform::Console& console) { user = PromptUser(console, ""); });
  EXPECT_EQ(user, "bob");
  EXPECT_EQ(output, Repeat(kUser, 3));
}

TEST(PromptsTest, RedirectedPasswordIsOneLineWithoutEcho) {
  std::string password;
  const std::string output =
      Redirected("   \n  p w \n", [&](platform::Console& console) { password = PromptPassword(console, ""); });
  EXPECT_EQ(password, "p w");
  EXPECT_EQ(output, std::string(kPassword) + "\n" + std::string(kPassword) + "\n");
}

TEST(PromptsTest, PresentValuesAreNotAskedFor) {
  // The host and port prompts would refuse the first two values and the other two would be
  // trimmed. They come through unchanged, so given values skip the prompts' checks too.
  LoginInfo login{"http://srv", 21, " bob ", " pw "};
  const std::string output = Redirected("", [&](platform::Console& console) { PromptMissing(console, login); });
  EXPECT_EQ(output, "");
  EXPECT_EQ(login.Host, "http://srv");
  EXPECT_EQ(login.Port, 21);
  EXPECT_EQ(login.User, " bob ");
  EXPECT_EQ(login.Passwd, " pw ");
}

TEST(PromptsTest, MissingValuesAreAskedForInOrder) {
  LoginInfo login;
  const std::string output =
      Redirected("srv\n\nbob\npw\n", [&](platform::Console& console) { PromptMissing(console, login); });
  EXPECT_EQ(output, std::string(kHost) + std::string(kPort) + std::string(kUser) + std::string(kPassword) + "\n");
  EXPECT_EQ(login.Host, "srv");
  EXPECT_EQ(login.Port, 22);
  EXPECT_EQ(login.User, "bob");
  EXPECT_EQ(login.Passwd, "pw");
}

TEST(PromptsTest, InputEndingBeforeAnAnswerIsReported) {
  struct Case { std::string input; std::string_view lastPrompt; };
  // In the last row the blank password is refused, and the input ends at the second password
  // prompt, before any line feed is written.
  const Case cases[] = {{"", kHost}, {"\n  \n", kHost}, {"srv\n\n", kUser}, {"srv\n\nbob\n \n", kPassword}};
  for (const auto& c : cases) {
    LoginInfo login;
    const std::string output = Redirected(c.input, [&](platform::Console& console) {
      // Caught inside the callback, so that Redirected still returns the output up to that point.
      EXPECT_THROW(PromptMissing(console, login), InputEndedException) << c.input;
    });
    EXPECT_TRUE(output.ends_with(c.lastPrompt)) << output;
  }
}

// ReadPassword on a terminal, with the keys typed ahead.
struct Typed {
  std::string password;
  std::string echo;
};

Typed TypeAtTerminal(std::string_view keys) {
  Pty pty;
  // Has to come before the keys are typed; otherwise the terminal would echo them into the text
  // that is compared.
  pty.MakeRaw();
  platform::Console console(pty.Slave(), pty.Slave());
  pty.Type(keys);
  Typed typed;
  typed.password = ReadPassword(console);
  console.Write("|end");
  typed.echo = pty.ReadUntil("|end");
  typed.echo.resize(typed.echo.size() - 4);
  return typed;
}

TEST(PromptsTest, ReadPasswordMasksKeysAndDecidesByTheKey) {
  // Built by count, because a literal "\0" converted to a string would come out empty.
  const std::string nul(1, '\0');
  struct Case { std::string keys; std::string password; std::string echo; };
  // The literal in the third row is split because a hex escape would swallow the following "a" as
  // another digit. In the row with four Backspaces the fourth finds no text left and writes
  // nothing. In the UTF-8 row Backspace removes all three bytes of the second character but erases
  // one star.
  const Case cases[] = {
      {"abc\r", "abc", "***\n"},
      {"\n", "", "\n"},
      {"\x7f\x7f" "a\r", "a", "*\n"},                 // Backspace on empty text writes nothing
      {"ab\x7f\r", "a", "**\b \b\n"},                 // BS, blank, BS
      {"abc\x7f\x7f\x7f\x7f\r", "", "***\b \b\b \b\b \b\n"},
      {"\x1b[Ax\r", nul + "x", "**\n"},               // an arrow key adds NUL and one "*"
      {"\x1b[3~\x1bOQ\r", nul + nul, "**\n"},         // Delete, F2
      {"a\b\r", "a\b", "**\n"},                       // Ctrl+H is a character, not Backspace
      {"\t \r", "\t ", "**\n"},                       // untrimmed here; the prompt trims
      {"é中\x7f\r", "é", "**\b \b\n"},                // a character is one key, also for Backspace
      {"\x04\x01\r", "\x04\x01", "**\n"},            // Ctrl+D and Ctrl+A are keys like any other
  };
  for (const auto& c : cases) {
    const Typed typed = TypeAtTerminal(c.keys);
    EXPECT_EQ(typed.password, c.password) << testing::PrintToString(c.keys);
    EXPECT_EQ(typed.echo, c.echo) << testing::PrintToString(c.keys);
  }
}

TEST(PromptsTest, ReadPasswordEndsAtEnterAndLeavesTheRest) {
  Pty pty;
  pty.MakeRaw();
  platform::Console console(pty.Slave(), pty.Slave());
  pty.Type("ab\rcd\r");
  EXPECT_EQ(ReadPassword(console), "ab");
  // The second call gets the keys left over from the first, so switching modes between the calls
  // must not discard pending input.
  EXPECT_EQ(ReadPassword(console), "cd");
}

TEST(PromptsTest, PasswordOfErasedKeysOrBlanksIsAskedForAgain) {
  Pty pty;
  pty.MakeRaw();
  platform::Console console(pty.Slave(), pty.Slave());
  // Three answers: one erased to nothing, one of two blanks that trims to nothing, and " pw ".
  // Blanks get stars like other keys, so the last shows four stars for a two-letter password.
  pty.Type("abc\x7f\x7f\x7f\r  \r pw \r");
  EXPECT_EQ(PromptPassword(console, ""), "pw");
  console.Write("|end");
  const std::string prompt(kPassword);
  EXPECT_EQ(pty.ReadUntil("|end"), prompt + "***\b \b\b \b\b \b\n" + prompt + "**\n" + prompt + "****\n|end");
}

TEST(PromptsTest, ReadPasswordLeavesTheTerminalAsItWas) {
  Pty pty;
  platform::Console console(pty.Slave(), pty.Slave());
  // The terminal is not made raw here. Both modes must be on at the start, or finding them on at
  // the end would prove nothing.
  ASSERT_TRUE(pty.Echoes() && pty.EditsLines());
  // Keys typed before key mode starts pass the line editor once Enter arrives.
  pty.Type("pw\n");
  EXPECT_EQ(ReadPassword(console), "pw");
  EXPECT_TRUE(pty.Echoes());
  EXPECT_TRUE(pty.EditsLines());
}

}  // namespace
}  // namespace burrow
