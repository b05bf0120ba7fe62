#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace burrow::test {

// One program run to its end, for tests that look at a whole process: its output and exit.
struct ChildSpec {
  std::vector<std::string> argv;           // argv[0] is the program's path
  std::string input;                       // all of standard input; it ends after this
  std::vector<std::string> env;            // "NAME=value" added to (or replacing in) the environment
  bool hideLibssh = false;                 // run in a mount namespace where libssh cannot be loaded
};

struct ChildResult {
  int exitCode = -1;                       // -1 when it did not exit normally
  int signal = 0;                          // the signal that ended it, if any
  std::string out;                         // standard output
  std::string err;                         // standard error
};

// Runs the child and waits for it (killing it after a generous minute). Throws std::runtime_error
// when it cannot be started.
ChildResult RunChild(const ChildSpec& child);

// The argv/envp form of `strings` for exec: pointers into them, then a null.
std::vector<char*> CStrings(std::vector<std::string>& strings);

// The file that the system's library search finds for "libssh.so.4" (empty when none).
std::filesystem::path SystemLibsshPath();

// Why the libssh-hiding namespace cannot be made here (not root), or empty when it can.
std::string HideLibsshUnavailableReason();

// The gtest binary that is running, to run parts of it again as a child.
std::filesystem::path SelfExecutable();

// Registers the test Suite.Name running `body` only when environment variable `gate` is set, so
// that a test binary can run a part of itself as a child (e.g. with libssh hidden) while ordinary
// runs do not list it. Call at static initialisation; returns whether it was registered.
bool RegisterChildSideTest(const char* gate, const char* suite, const char* name, void (*body)());

// Runs this test binary again as a child with `gate` set, `filter` as its gtest filter and libssh
// hidden; its output is returned. The child passed when exitCode is 0.
ChildResult RunSelfWithLibsshHidden(const char* gate, const std::string& filter);

}  // namespace burrow::test
