#include "platform/Console.h"

#include <gtest/gtest.h>

namespace burrow::platform {
namespace {

TEST(ConsoleTest, PaletteColoursMapToAnsiEscapes) {
  struct Case { int palette; std::string_view escape; };
  const Case cases[] = {
      {0, "\x1b[30m"}, {1, "\x1b[34m"}, {2, "\x1b[32m"}, {4, "\x1b[31m"}, {6, "\x1b[33m"},
      {7, "\x1b[37m"}, {8, "\x1b[90m"}, {12, "\x1b[91m"}, {14, "\x1b[93m"}, {15, "\x1b[97m"},
      {-1, ""}, {16, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Console::ColorEscape(c.palette), c.escape) << c.palette;
}

}  // namespace
}  // namespace burrow::platform
