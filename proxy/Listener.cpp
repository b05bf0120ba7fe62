#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <cerrno>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "platform/Log.h"
#include "platform/IoRuntime.h"
#include "platform/OwnedFd.h"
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

// A descriptor held in reserve, given up for a moment when the process has no other left.
class SpareDescriptor {
 public:
  bool Held() const { return static_cast<bool>(fd_); }
  // Nothing when already held; still not held when no descriptor is free.
  void Take() {
    if (!fd_) fd_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  void Release() { fd_.Reset(); }

 private:
  platform::OwnedFd fd_;
};

// Each client gets a strand of its own for its set-up; its tunnel makes a strand of its own.
asio::any_io_executor NewClientExecutor() {
  return asio::make_strand(platform::IoRuntime::Process().Context());
}

// Asio reports errno values in a category of its own, which does not compare equal to std::errc.
bool IsOutOfDescriptors(const std::error_code& error) {
  return error == asio::error::no_descriptors || error == std::error_code(ENFILE, asio::system_category());
}

}  // namespace

// Used on the listener's strand only, apart from its making in TryStart.
struct ProxyMain::AcceptLoop {
  explicit AcceptLoop(const asio::any_io_executor& executor) : Acceptor(executor) {}

  // A client that finds no descriptor would otherwise wait in the backlog, as long as the
  // shortage lasts, for an answer that may never come. With the spare given up, the clients
  // waiting now are accepted and closed at once: they see their connection end (or reset, when
  // they had sent bytes). Then the spare is taken back; when another thread has taken the
  // descriptor meanwhile, it is taken back later. A client accepted when the spare can be had
  // again is returned, to be served: the shortage is over. -1 when there is none.
  int RefuseWaiting() {
    Spare.Release();
    for (int refused = 0; refused < kRefusedAtOnceMax;) {
      const int client = ::accept4(Acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        Spare.Take();
        if (Spare.Held()) return client;
        ::close(client);
        ++refused;
      } else if (errno != EINTR && errno != ECONNABORTED) {
        break;  // none waiting, or the descriptor went elsewhere
      }
    }
    Spare.Take();
    return -1;
  }

  // Closes the listener and gives its spare back.
  void Close() {
    asio::error_code ignored;
    Acceptor.close(ignored);
    Spare.Release();
  }

  tcp::acceptor Acceptor;
  SpareDescriptor Spare;
  // In a run of accepts that found no descriptor, which ends at the next accepted client: only
  // the run's first failure is logged, not one line per client.
  bool OutOfDescriptors = false;
};

bool ProxyMain::TryStart(bool loopbackOnly) {
  if (!isStop_.load()) return false;
  if (Port == 0) return false;
  try {
    // The listener's completions run one at a time on its strand; Stop closes it there too.
    asio::io_context& io = platform::IoRuntime::Process().Context();
    listener_ = std::make_shared<AcceptLoop>(asio::make_strand(io));
    tcp::acceptor& acceptor = listener_->Acceptor;
    const auto address = loopbackOnly ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any();
    acceptor.open(tcp::v4());
    // As every POSIX server does; on Linux it never lets a second listener share the port.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(address, Port));
    acceptor.listen(kBacklog);
    // Asio's accepts make it so anyway; RefuseWaiting's own accepts must never block.
    acceptor.native_non_blocking(true);
    // After the listener, which matters more when descriptors are short from the start.
    listener_->Spare.Take();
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
    if (listener_) listener_->Close();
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
  asio::post(listener->Acceptor.get_executor(), [&closed, listener] {
    listener->Close();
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
  listener->Acceptor.async_accept(NewClientExecutor(), [listener](std::error_code error, tcp::socket client) {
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
  if (!listener->Acceptor.is_open()) {
    CloseQuietly(client);
    return;
  }
  if (error) {
    if (isStop_.load()) return;
    const bool outOfDescriptors = IsOutOfDescriptors(error);
    if (!outOfDescriptors || !std::exchange(listener->OutOfDescriptors, true)) {
      platform::Log::Output("Listener Accept Error: " + error.message(), kErrorColor);
    }
    if (outOfDescriptors && listener->Spare.Held()) {
      if (const int room = listener->RefuseWaiting(); room >= 0) {
        asio::error_code adoptError;
        tcp::socket accepted(NewClientExecutor());
        accepted.assign(tcp::v4(), room, adoptError);
        if (!adoptError) return ListnerCallback(listener, {}, std::move(accepted));
        ::close(room);
      }
      // Linux looks for a free descriptor before it looks for a client, so until one is free an
      // accept fails at once, client or none: the next accept waits for the next client.
      listener->Acceptor.async_wait(tcp::acceptor::wait_read, [listener](std::error_code) {
        if (listener->Acceptor.is_open() && !isStop_.load()) ArmNextAccept(listener);
      });
      return;
    }
    auto pause = std::make_shared<asio::steady_timer>(listener->Acceptor.get_executor(), kAcceptErrorPause);
    pause->async_wait([listener, pause](std::error_code) {
      if (!listener->Acceptor.is_open() || isStop_.load()) return;
      listener->Spare.Take();
      ArmNextAccept(listener);
    });
    return;
  }
  // A client accepted ends the run of failures; a spare lost to another thread is taken back.
  listener->OutOfDescriptors = false;
  listener->Spare.Take();
  if (isStop_.load()) {
    CloseQuietly(client);
    listener->Close();
    return;
  }
  // Nagle's algorithm would hold a small write to the client (a reply, the last bytes of a
  // response) back behind an unacknowledged one until the client's delayed ACK, 40 ms at a time.
  {
    asio::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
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
