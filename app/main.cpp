#include "app/Main.h"

int main(int argc, char** argv) {
  return burrow::Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), argv, argc);
}
