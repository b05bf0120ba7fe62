#pragma once

#include "platform/Console.h"

namespace burrow {

// The whole life of the program: start-up, serving, shut-down. Takes main's arguments, because
// the value of "--passwd" is wiped from them once read. Returns the exit status: 0, or 1 when
// console input ended before start-up had what it needs.
int Main(int argc, char** argv);

// The pieces of start-up that are written more than once or from elsewhere.
void WriteBanner(platform::Console& console);
// An empty line, then the line announcing the connection attempt; again before each new attempt.
void WriteConnecting(platform::Console& console);
// The exit prompt; it waits for one key only when the input is a terminal.
void WaitForExitKey(platform::Console& console);

}  // namespace burrow
