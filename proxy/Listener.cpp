#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <future>
#include <limits>
#include <mutex>
#include <string>

#include "platform/Log.h"
#include "platform/IoRuntime.h"
#include "proxy/ProxyMain.h"
#include "ssh/SessionPool.h"

namespace burrow::proxy {
namespace {

using asio::ip::tcp;

// Asks the system for its largest backlog; Linux takes it down to its own limit.
constexpr int kBacklog = std::numeric_limits<int>::max();
constexpr const char* kStartFailedLine = "启动 SOCKET侦听操作失败，提示如下：";
constexpr const char* kStoppedLine = "*** Listner 已停止工作！";

std::mutex g_hookMutex;
std::function<void()> g_beforeFirstAccept;

void CloseQuietly(tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

}  // namespace

bool ProxyMain::TryStart(bool loopbackOnly) {
  if (!isStop_.load()) return false;
  if (Port == 0) return false;
  try {
    // The listener's completions run one at a time on its strand; Stop closes it there too.
    asio::io_context& io = platform::IoRuntime::Process().Context();
    listener_ = std::make_shared<tcp::acceptor>(asio::make_strand(io));
    const auto address = loopbackOnly ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any();
    listener_->open(tcp::v4());
    // As every POSIX server does; on Linux it never lets a second listener share the port.
    listener_->set_option(tcp::acceptor::reuse_address(true));
    listener_->bind(tcp::endpoint(address, Port));
    listener_->listen(kBacklog);
    // Cleared first, so that an accept that completes at once finds the server running.
    isStop_.store(false);
    {
      std::lock_guard lock(g_hookMutex);
      if (g_beforeFirstAccept) g_beforeFirstAccept();
    }
    ArmAccept(listener_);
    return true;
  } catch (const std::exception& error) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    platform::Console& console = platform::Log::Console();
    console.SetColor(kErrorColor);
    console.WriteLine(kStartFailedLine);
    console.WriteLine(system ? system->code().message() : error.what());
    console.ResetColor();
    if (listener_) {
      asio::error_code ignored;
      listener_->close(ignored);
    }
    isStop_.store(true);
    return false;
  }
}

void ProxyMain::Stop() {
  if (isStop_.exchange(true)) return;
  const Listener listener = listener_;
  if (!listener) return;
  // Closed on its strand, so never beside a completion that arms the next accept; once this
  // returns the port is free again.
  std::promise<void> closed;
  asio::post(listener->get_executor(), [&closed, listener] {
    asio::error_code ignored;
    listener->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

ServiceInfo ProxyMain::GetServiceInfo() {
  ServiceInfo info;
  info.RequestCount = requestCount_.load();
  info.ForwardCount = forwardCount_.load();
  info.BusyCount = ssh::SshSessionPool::BusyCount();
  info.UpKBytes = ssh::SshSessionPool::BytesUp() / 1024;
  info.DownKBytes = ssh::SshSessionPool::BytesDown() / 1024;
  return info;
}

void ProxyMain::ArmAccept(const Listener& listener) {
  // Each client gets a strand of its own: its set-up and later its tunnel run on it.
  listener->async_accept(asio::any_io_executor(asio::make_strand(platform::IoRuntime::Process().Context())),
                         [listener](std::error_code error, tcp::socket client) {
                           ListnerCallback(listener, error, std::move(client));
                         });
}

bool ProxyMain::ArmNextAccept(const Listener& listener) {
  try {
    ArmAccept(listener);
    return true;
  } catch (const std::exception& error) {
    if (!isStop_.load()) {
      platform::Log::Output(std::string("Listener BgeinAccept Error: ") + error.what(), kErrorColor);
      platform::Log::Output(kStoppedLine, kStoppedColor);
      isStop_.store(true);
    }
    return false;
  }
}

// On the listener's strand. Asio never completes an accept inside the call that arms it, so
// accepts that are ready at once do not nest.
void ProxyMain::ListnerCallback(const Listener& listener, std::error_code error, tcp::socket client) {
  // Closed by Stop: this loop is over, silently, even if the server has been started again since.
  if (!listener->is_open()) {
    CloseQuietly(client);
    return;
  }
  if (error) {
    if (isStop_.load()) return;
    platform::Log::Output("Listener Accept Error: " + error.message(), kErrorColor);
    auto pause = std::make_shared<asio::steady_timer>(listener->get_executor(), kAcceptErrorPause);
    pause->async_wait([listener, pause](std::error_code) {
      if (listener->is_open() && !isStop_.load()) ArmNextAccept(listener);
    });
    return;
  }
  if (isStop_.load()) {
    CloseQuietly(client);
    asio::error_code ignored;
    listener->close(ignored);
    return;
  }
  // The next accept is outstanding before this client is handed on.
  if (!ArmNextAccept(listener)) {
    CloseQuietly(client);
    return;
  }
  try {
    const auto executor = client.get_executor();
    asio::co_spawn(executor, ParseNewConnect(std::move(client)), asio::detached);
  } catch (...) {
    CloseQuietly(client);
  }
}

void ProxyMain::SetBeforeFirstAcceptForTests(std::function<void()> hook) {
  std::lock_guard lock(g_hookMutex);
  g_beforeFirstAccept = std::move(hook);
}

}  // namespace burrow::proxy
