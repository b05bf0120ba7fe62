#pragma once

namespace burrow {

// The whole life of the program: start-up, serving, shut-down. Takes main's arguments, because
// the value of "--passwd" is wiped from them once read. Returns the exit status: 0, or 1 when
// console input ended before start-up had what it needs.
int Main(int argc, char** argv);

}  // namespace burrow
