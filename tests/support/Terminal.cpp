/*
 * Gives tests a pseudo-terminal and a pipe to use as the console or streams of the code under
 * test. Each object owns its two descriptors and closes them when destroyed. Reads and writes
 * block and resume after an interrupting signal.
 */
#include "Terminal.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace burrow::test {
namespace {

// Long enough for any machine to answer; only a hang ever waits this long.
constexpr int kQuietLimitMs = 20000;

// write() may accept only part: if it takes 3000 of 5000 bytes, the next round sends the other
// 2000. It can block until someone reads the other end.
void WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

termios Settings(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return t;
}

}  // namespace

Pty::Pty() {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
}

Pty::~Pty() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void Pty::MakeRaw() {
  termios t = Settings(slave_);
  t.c_lflag &= ~(ICANON | ECHO);
  t.c_iflag &= ~ICRNL;
  t.c_oflag &= ~OPOST;
  // Without line editing these two decide when read() returns: as soon as one byte is there, with
  // no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(slave_, TCSANOW, &t);
}

bool Pty::Echoes() const { return (Settings(slave_).c_lflag & ECHO) != 0; }
bool Pty::EditsLines() const { return (Settings(slave_).c_lflag & ICANON) != 0; }

void Pty::Type(std::string_view keys) { WriteFully(master_, keys); }

// Searches all the text so far, so a marker split over two reads is found. The time limit restarts
// with each arrival. Giving up does not throw; the caller must check for the marker.
std::string Pty::ReadUntil(std::string_view marker) {
  std::string got;
  while (got.find(marker) == std::string::npos) {
    pollfd pfd{master_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kQuietLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: every slave descriptor is closed
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

Pipe::Pipe() {
  if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
}

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

void Pipe::CloseRead() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  // The -1 keeps the destructor or a second call from closing a descriptor number that has since
  // been reused.
  fds_[0] = -1;
}

void Pipe::CloseWrite() {
  if (fds_[1] >= 0) ::close(fds_[1]);
  fds_[1] = -1;
}

void Pipe::Write(std::string_view bytes) { WriteFully(fds_[1], bytes); }

std::string Pipe::ReadAll() {
  // While this end stays open the read below never sees end of file. Write() cannot be used
  // afterwards.
  CloseWrite();
  return ReadToEnd(fds_[0]);
}

std::string ReadToEnd(int fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace burrow::test
