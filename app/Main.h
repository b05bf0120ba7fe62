#pragma once

#include <string>
#include <vector>

namespace burrow {

// The whole life of the program: start-up, serving, shut-down. Returns the exit status.
int Main(std::vector<std::string> words, char** argv, int argc);

}  // namespace burrow
