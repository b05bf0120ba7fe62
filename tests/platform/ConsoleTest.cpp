/*
 * Runs Console against pipes, which are not terminals, and pseudo-terminals, which are. The pipe
 * cases cover plain output and line reading; the terminal cases cover colours, key decoding and
 * the scoped KeyMode, whose effect is read back from the terminal's own settings.
 */
#include "platform/Console.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/Terminal.h"

namespace burrow::platform {

// Has to sit in the same namespace as Key, outside the unnamed one, because GoogleTest finds it by
// argument-dependent lookup.
void PrintTo(const Key& key, std::ostream* os) {
  *os << (key.kind == Key::Kind::Enter ? "Enter" : key.kind == Key::Kind::Backspace ? "Backspace" : "Other")
      << " " << testing::PrintToString(key.character);
}

bool operator==(const Key& a, const Key& b) { return a.kind == b.kind && a.character == b.character; }

namespace {

using test::Pipe;
using test::Pty;

TEST(ConsoleTest, PaletteColoursMapToAnsiEscapes) {
  // The palette does not follow the ANSI order: 1 is blue (34) and 4 is red (31). Entries from 8
  // up use the bright codes in the 90s, and numbers outside 0 to 15 give no escape.
  struct Case { int palette; std::string_view escape; };
  const Case cases[] = {
      {0, "\x1b[30m"}, {1, "\x1b[34m"}, {2, "\x1b[32m"}, {4, "\x1b[31m"}, {6, "\x1b[33m"},
      {7, "\x1b[37m"}, {8, "\x1b[90m"}, {12, "\x1b[91m"}, {14, "\x1b[93m"}, {15, "\x1b[97m"},
      {-1, ""}, {16, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Console::ColorEscape(c.palette), c.escape) << c.palette;
}

TEST(ConsoleTest, ColoursAreWrittenOnlyToATerminal) {
  Pipe out;
  Console piped(out.ReadEnd(), out.WriteEnd());
  piped.SetColor(6);
  piped.Write("x");
  piped.ResetColor();
  EXPECT_EQ(out.ReadAll(), "x");

  Pty pty;
  pty.MakeRaw();
  Console terminal(pty.Slave(), pty.Slave());
  terminal.SetColor(6);
  terminal.Write("x");
  terminal.ResetColor();
  EXPECT_EQ(pty.ReadUntil("\x1b[0m"), "\x1b[33mx\x1b[0m");
}

TEST(ConsoleTest, ReadLineDropsTheLineEndAndEndsWithTheInput) {
  Pipe in;
  in.Write("one\r\ntwo\n\nlast");
  // Without closing the write end, the last ReadLine would wait for more input instead of
  // reporting the end.
  in.CloseWrite();
  Console console(in.ReadEnd(), STDOUT_FILENO);
  EXPECT_FALSE(console.InputIsTerminal());
  EXPECT_EQ(console.ReadLine(), "one");
  EXPECT_EQ(console.ReadLine(), "two");
  // An empty line is an empty string, which callers must keep apart from the nullopt at the end of
  // input.
  EXPECT_EQ(console.ReadLine(), "");
  EXPECT_EQ(console.ReadLine(), "last");
  EXPECT_EQ(console.ReadLine(), std::nullopt);
}

TEST(ConsoleTest, KeysAreDecodedFromTerminalInput) {
  // Built by count, since a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  // A whole escape sequence becomes one key holding a NUL, so the three sequences typed together
  // give exactly three keys. A multi-byte UTF-8 character is also one key.
  struct Case { std::string typed; std::vector<Key> keys; };
  const Case cases[] = {
      {"a", {{Key::Kind::Other, "a"}}},
      {"\r\n", {{Key::Kind::Enter, "\r"}, {Key::Kind::Enter, "\n"}}},
      {"\x7f", {{Key::Kind::Backspace, "\x7f"}}},
      {"\b", {{Key::Kind::Other, "\b"}}},  // Ctrl+H is not the erase key
      {"\x1b[A\x1b[1;5C\x1b[3~", {{Key::Kind::Other, nul}, {Key::Kind::Other, nul}, {Key::Kind::Other, nul}}},
      {"\x1bOP\x1b[[A", {{Key::Kind::Other, nul}, {Key::Kind::Other, nul}}},  // F1, xterm and Linux console
      {"\x1bx", {{Key::Kind::Other, "x"}}},                                 // Alt+x
      {"é中😀z", {{Key::Kind::Other, "é"}, {Key::Kind::Other, "中"}, {Key::Kind::Other, "😀"}, {Key::Kind::Other, "z"}}},
      {"\xc3z", {{Key::Kind::Other, "\xc3"}, {Key::Kind::Other, "z"}}},  // a broken character stays one key
  };
  for (const auto& c : cases) {
    Pty pty;
    // In raw mode a typed CR is not turned into LF, and bytes arrive without waiting for a line
    // end.
    pty.MakeRaw();
    Console console(pty.Slave(), pty.Slave());
    pty.Type(c.typed);
    for (const Key& expected : c.keys) EXPECT_EQ(console.ReadKey(), expected) << testing::PrintToString(c.typed);
  }
}

TEST(ConsoleTest, KeyModeTurnsEchoAndLineEditingOffAndBackOn) {
  Pty pty;
  Console console(pty.Slave(), pty.Slave());
  // Confirms the starting state, without which the later checks for "off" and "back on" would
  // prove nothing.
  ASSERT_TRUE(pty.Echoes() && pty.EditsLines());
  {
    Console::KeyMode keyMode(console);
    EXPECT_FALSE(pty.Echoes());
    EXPECT_FALSE(pty.EditsLines());
    {
      // Leaving an inner KeyMode must not restore the settings while the outer one is still
      // active.
      Console::KeyMode nested(console);
    }
    EXPECT_FALSE(pty.Echoes());
    // No line end is typed: with line editing on, the terminal would hold the "k" back.
    pty.Type("k");
    EXPECT_EQ(console.ReadKey(), (Key{Key::Kind::Other, "k"}));
    EXPECT_FALSE(pty.Echoes());
  }
  EXPECT_TRUE(pty.Echoes());
  EXPECT_TRUE(pty.EditsLines());
}

TEST(ConsoleTest, KeyModeIsLeftWhenAnExceptionPasses) {
  Pty pty;
  Console console(pty.Slave(), pty.Slave());
  try {
    Console::KeyMode keyMode(console);
    // Unwinding destroys keyMode before the handler runs, and that destructor is what restores the
    // terminal.
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(pty.Echoes());
  EXPECT_TRUE(pty.EditsLines());
}

}  // namespace
}  // namespace burrow::platform
