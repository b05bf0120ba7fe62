#pragma once

#include <string_view>

namespace burrow::platform {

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
  int InputFd() const { return inFd_; }
  int OutputFd() const { return outFd_; }

  // The escape that selects a palette colour ("\x1b[33m" for 6), or "" for one outside 0-15.
  static std::string_view ColorEscape(int palette);
  static constexpr std::string_view kResetEscape = "\x1b[0m";

 private:
  int inFd_;
  int outFd_;
  bool outIsTty_;
};

}  // namespace burrow::platform
