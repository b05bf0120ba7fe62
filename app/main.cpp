#include <chrono>

#include "app/Main.h"
#include "platform/BlockingPool.h"

int main(int argc, char** argv) {
  const int status = burrow::Main(argc, argv);
  // Work still under way (a login, a session's close) may hold up the end this long at most.
  burrow::platform::BlockingPool::Shared().Settle(std::chrono::seconds(2));
  return status;
}
