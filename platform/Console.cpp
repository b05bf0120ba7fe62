#include "platform/Console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <string>

namespace burrow::platform {
namespace {

// The terminal settings to bring back if a signal ends or stops the process in key mode. Written
// only by the main thread, before the handlers that read them are installed.
int g_keyModeFd = -1;
termios g_savedTerminal{};
termios g_keyModeTerminal{};
volatile sig_atomic_t g_keyModeActive = 0;
struct sigaction g_previousAction[NSIG];
bool g_handlerInstalled[NSIG];

constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

void InstallHandler(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signo, &action, nullptr);
}

// Restores the terminal, then lets the signal do what it did before (normally: end the process).
void OnEndingSignal(int signo) {
  const int savedErrno = errno;
  if (g_keyModeActive) tcsetattr(g_keyModeFd, TCSANOW, &g_savedTerminal);
  sigaction(signo, &g_previousAction[signo], nullptr);
  raise(signo);  // delivered as soon as this handler returns
  errno = savedErrno;
}

// Ctrl+Z: give the shell its terminal back while stopped, and take key mode up again on resume.
void OnStopSignal(int signo) {
  const int savedErrno = errno;
  if (g_keyModeActive) tcsetattr(g_keyModeFd, TCSANOW, &g_savedTerminal);
  signal(signo, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signo);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(signo);  // stops here until continued
  InstallHandler(signo, OnStopSignal);
  if (g_keyModeActive) tcsetattr(g_keyModeFd, TCSANOW, &g_keyModeTerminal);
  errno = savedErrno;
}

void ArmRestore(int signo, void (*handler)(int)) {
  struct sigaction previous {};
  sigaction(signo, nullptr, &previous);
  // A signal the process ignores stays ignored.
  g_handlerInstalled[signo] = previous.sa_handler != SIG_IGN;
  if (!g_handlerInstalled[signo]) return;
  g_previousAction[signo] = previous;
  InstallHandler(signo, handler);
}

void DisarmRestore(int signo) {
  if (g_handlerInstalled[signo]) sigaction(signo, &g_previousAction[signo], nullptr);
  g_handlerInstalled[signo] = false;
}

bool IsContinuation(int byte) { return byte >= 0x80 && byte <= 0xbf; }

}  // namespace

Console::Console(int inFd, int outFd)
    : inFd_(inFd), outFd_(outFd), outIsTty_(isatty(outFd) == 1), inIsTty_(isatty(inFd) == 1) {}

Console& Console::Std() {
  static Console console(STDIN_FILENO, STDOUT_FILENO);
  return console;
}

void Console::Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(outFd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // A console that cannot be written to has nobody to tell.
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Console::WriteLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  Write(line);
}

std::string_view Console::ColorEscape(int palette) {
  // Palette bits are blue, green, red, bright; ANSI orders red, green, blue.
  static const std::array<std::string, 16> escapes = [] {
    std::array<std::string, 16> e;
    for (int p = 0; p < 16; ++p) {
      const int ansi = ((p >> 2) & 1) | (p & 2) | ((p & 1) << 2);
      e[p] = "\x1b[" + std::to_string(((p & 8) ? 90 : 30) + ansi) + "m";
    }
    return e;
  }();
  if (palette < 0 || palette > 15) return {};
  return escapes[palette];
}

void Console::SetColor(int palette) {
  if (outIsTty_) Write(ColorEscape(palette));
}

void Console::ResetColor() {
  if (outIsTty_) Write(kResetEscape);
}

int Console::ReadByte() {
  if (pushedBack_) {
    const int byte = *pushedBack_;
    pushedBack_.reset();
    return byte;
  }
  // Byte by byte, so that nothing is read ahead of what a line or a key needs.
  unsigned char byte;
  for (;;) {
    const ssize_t n = ::read(inFd_, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return -1;  // end of input, a hung-up terminal, or an unreadable descriptor
  }
}

bool Console::ByteFollows() {
  if (pushedBack_) return true;
  // Terminals send an escape sequence at once; a lone Escape key has nothing behind it.
  pollfd pfd{inFd_, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&pfd, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::optional<std::string> Console::ReadLine() {
  std::string line;
  int byte = ReadByte();
  if (byte < 0) return std::nullopt;
  while (byte >= 0 && byte != '\n') {
    line += static_cast<char>(byte);
    byte = ReadByte();
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<Key> Console::ReadKey() {
  KeyMode keyMode(*this);
  const int first = ReadByte();
  if (first < 0) return std::nullopt;
  return DecodeKey(static_cast<unsigned char>(first));
}

Key Console::DecodeKey(unsigned char first) {
  const Key noCharacter{Key::Kind::Other, std::string(1, '\0')};
  if (first == erase_) return {Key::Kind::Backspace, std::string(1, static_cast<char>(first))};
  // With the terminal's usual CR-to-LF mapping Enter arrives as LF; without it, as CR.
  if (first == '\r' || first == '\n') return {Key::Kind::Enter, std::string(1, static_cast<char>(first))};

  if (first == 0x1b) {
    if (!ByteFollows()) return {Key::Kind::Other, "\x1b"};
    const int second = ReadByte();
    if (second < 0) return {Key::Kind::Other, "\x1b"};
    if (second == '[') {
      // CSI: parameter and intermediate bytes, then one final byte. The Linux console's
      // function keys are ESC [ [ letter.
      int byte = ReadByte();
      if (byte == '[') {
        ReadByte();
        return noCharacter;
      }
      while (byte >= 0x20 && byte <= 0x3f) byte = ReadByte();
      return noCharacter;
    }
    if (second == 'O') {  // SS3: one byte follows
      ReadByte();
      return noCharacter;
    }
    // Alt with a key: the terminal sends ESC, then the key itself.
    return DecodeKey(static_cast<unsigned char>(second));
  }

  std::string character(1, static_cast<char>(first));
  const int continuations = first >= 0xf0 && first <= 0xf4 ? 3 : first >= 0xe0 && first <= 0xef ? 2
                          : first >= 0xc2 && first <= 0xdf ? 1 : 0;
  for (int i = 0; i < continuations; ++i) {
    const int byte = ReadByte();
    if (byte < 0) break;
    if (!IsContinuation(byte)) {
      pushedBack_ = static_cast<unsigned char>(byte);
      break;
    }
    character += static_cast<char>(byte);
  }
  return {Key::Kind::Other, character};
}

Console::KeyMode::KeyMode(Console& console) : console_(console) {
  if (!console_.inIsTty_) return;
  if (console_.keyModeDepth_ > 0) {
    ++console_.keyModeDepth_;
    entered_ = true;
    return;
  }
  termios saved{};
  if (tcgetattr(console_.inFd_, &saved) != 0) return;
  if (saved.c_cc[VERASE] != _POSIX_VDISABLE) console_.erase_ = saved.c_cc[VERASE];
  termios keys = saved;
  keys.c_lflag &= ~(ICANON | ECHO | ECHONL);  // ISIG stays: Ctrl+C still interrupts
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;

  g_keyModeFd = console_.inFd_;
  g_savedTerminal = saved;
  g_keyModeTerminal = keys;
  g_keyModeActive = 1;
  for (const int signo : kEndingSignals) ArmRestore(signo, OnEndingSignal);
  ArmRestore(SIGTSTP, OnStopSignal);
  // TCSANOW, not TCSAFLUSH: keys typed ahead of the prompt still count.
  tcsetattr(console_.inFd_, TCSANOW, &keys);
  console_.keyModeDepth_ = 1;
  entered_ = true;
}

Console::KeyMode::~KeyMode() {
  if (!entered_ || --console_.keyModeDepth_ > 0) return;
  tcsetattr(console_.inFd_, TCSANOW, &g_savedTerminal);
  g_keyModeActive = 0;
  for (const int signo : kEndingSignals) DisarmRestore(signo);
  DisarmRestore(SIGTSTP);
}

}  // namespace burrow::platform
