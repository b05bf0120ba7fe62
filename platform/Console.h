#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace burrow::platform {

// One key press as the console reports it. Decisions go by `kind`; `character` is what the key
// produces: the UTF-8 bytes of one character, or a single NUL for a key that produces none
// (arrows, function keys).
struct Key {
  enum class Kind { Other, Backspace, Enter };
  Kind kind = Kind::Other;
  std::string character;
};

// The process's console: standard output, and (for the prompts) standard input.
// Colours are palette numbers 0-15 (bit 0 blue, 1 green, 2 red, 3 bright) and are shown with
// ANSI escapes only when standard output is a terminal.
class Console {
 public:
  Console(int inFd, int outFd);

  // The console on file descriptors 0 and 1.
  static Console& Std();

  void Write(std::string_view text);
  void WriteLine(std::string_view text = {});

  void SetColor(int palette);
  void ResetColor();

  bool OutputIsTerminal() const { return outIsTty_; }
  bool InputIsTerminal() const { return inIsTty_; }

  // One line without its line end (LF or CR LF); none once input has ended.
  std::optional<std::string> ReadLine();

  // One key press, not echoed; none once input has ended. On a terminal the input is switched
  // to key mode for the read unless a KeyMode is already held.
  std::optional<Key> ReadKey();

  // Holds a terminal input in key mode (no echo, no line editing) for its lifetime, so that
  // keys typed between two reads are not echoed either. The terminal's previous settings come
  // back when it ends, and also when a signal such as Ctrl+C ends or stops the process.
  // Does nothing when the input is not a terminal.
  class KeyMode {
   public:
    explicit KeyMode(Console& console);
    ~KeyMode();
    KeyMode(const KeyMode&) = delete;
    KeyMode& operator=(const KeyMode&) = delete;

   private:
    Console& console_;
    bool entered_ = false;
  };

  // The escape that selects a palette colour ("\x1b[33m" for 6), or "" for one outside 0-15.
  static std::string_view ColorEscape(int palette);
  static constexpr std::string_view kResetEscape = "\x1b[0m";

 private:
  // One byte of input, or -1 once input has ended.
  int ReadByte();
  // Whether a byte arrives within a moment: tells a lone Escape key from an escape sequence.
  bool ByteFollows();
  Key DecodeKey(unsigned char first);

  int inFd_;
  int outFd_;
  bool outIsTty_;
  bool inIsTty_;
  int keyModeDepth_ = 0;
  unsigned char erase_ = 0x7f;
  std::optional<unsigned char> pushedBack_;
};

}  // namespace burrow::platform
