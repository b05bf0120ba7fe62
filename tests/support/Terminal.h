#pragma once

#include <string>
#include <string_view>

namespace burrow::test {

// A pseudo-terminal pair: the code under test uses the slave side as its console, the test
// types into and reads from the master side.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int Master() const { return master_; }
  int Slave() const { return slave_; }

  // No line editing, no echo, no CR mapping, no output processing: bytes pass as they are.
  void MakeRaw();
  // Whether the terminal currently echoes and edits lines.
  bool Echoes() const;
  bool EditsLines() const;

  void Type(std::string_view keys);
  // Reads the master side until `marker` has arrived (and returns all read), or until the
  // other side is gone or nothing arrives for a long while.
  std::string ReadUntil(std::string_view marker);

 private:
  int master_ = -1;
  int slave_ = -1;
};

// A pipe whose ends close with it.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int ReadEnd() const { return fds_[0]; }
  int WriteEnd() const { return fds_[1]; }
  void CloseRead();
  void CloseWrite();

  void Write(std::string_view bytes);
  // Everything until the write end is closed.
  std::string ReadAll();

 private:
  int fds_[2] = {-1, -1};
};

// Everything available on `fd` until end of file.
std::string ReadToEnd(int fd);

}  // namespace burrow::test
