#include "app/Main.h"

#include "platform/Console.h"

namespace burrow {

int Main(std::vector<std::string> /*words*/, char** /*argv*/, int /*argc*/) {
  platform::Console::Std().WriteLine("==================================================================");
  return 0;
}

}  // namespace burrow
