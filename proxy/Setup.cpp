#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/RunBlocking.h"
#include "proxy/AsciiText.h"
#include "proxy/Coroutines.h"
#include "proxy/HttpFraming.h"
#include "proxy/ProxyMain.h"
#include "proxy/Tunnel.h"
#include "ssh/Channel.h"
#include "ssh/SessionPool.h"

namespace burrow::proxy {
namespace {

using asio::ip::tcp;
using ssh::SshSessionPool;

// What the SSH phase of a set-up ended with. Opened: the session and the channel with its open
// forward, for the tunnel. Otherwise both are back with the pool, or freed.
struct ForwardSetup {
  ProxyMain::SetupOutcome Outcome = ProxyMain::SetupOutcome::Failed;
  std::shared_ptr<ssh::LibSsh_Session> Session;
  std::unique_ptr<ssh::LibSsh_Channel> Channel;
};

void EndChannel(std::unique_ptr<ssh::LibSsh_Channel>& channel) {
  if (!channel) return;
  channel->CloseForward();
  channel->Free();
  channel.reset();
}

// Blocking, on the blocking pool: borrows sessions until one opens the forward. Another session
// is tried only after a failure on one that came from the idle queue and died while it waited
// there: no channel on a dead session, or a forward that failed with the session found broken.
ForwardSetup OpenForward(const std::string& host, uint16_t port) {
  for (;;) {
    ssh::SessionLease lease = SshSessionPool::GetOne();
    if (!lease.Session) return {};
    std::unique_ptr<ssh::LibSsh_Channel> channel;
    try {
      channel = lease.Session->CreateChannel();
      if (!channel) {
        // A session that is still alive would come straight back from the pool and fail the
        // same way for ever: only a dead one is worth another attempt.
        const bool dead = lease.Session->IsInvalid();
        SshSessionPool::Free(std::move(lease.Session), true);
        if (lease.FromPool && dead) continue;
        return {};
      }
      const ssh::ForwardResult result = channel->OpenForward(host, port);
      if (result.Opened) return {ProxyMain::SetupOutcome::Opened, std::move(lease.Session), std::move(channel)};
      EndChannel(channel);
      SshSessionPool::Free(std::move(lease.Session), result.SessionBroken);
      if (result.SessionBroken && lease.FromPool) continue;
      return {result.SessionBroken ? ProxyMain::SetupOutcome::NotOpened : ProxyMain::SetupOutcome::Refused, {}, {}};
    } catch (...) {
      // A binding that lacks a function: this session is of no use for forwarding.
      EndChannel(channel);
      SshSessionPool::Free(std::move(lease.Session), true);
      return {};
    }
  }
}

// The channel is freed before its session goes back.
void GiveBack(ForwardSetup& setup, bool broken) {
  EndChannel(setup.Channel);
  SshSessionPool::Free(std::move(setup.Session), broken);
}

// Sends what the socket takes at once; returns how much that was.
size_t SendNow(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return sent;
}

enum class FirstData { NotYet, Written, Failed };

// Blocking. The bytes that came with the request go first into the channel. On a failure the
// channel is freed and the session given back, and the client is to be closed.
FirstData WriteFirstData(ForwardSetup& setup, const std::vector<uint8_t>& first) {
  bool written = false;
  try {
    written = first.empty() || setup.Channel->Write(first.data(), static_cast<uint32_t>(first.size()));
  } catch (...) {
  }
  if (written) return FirstData::Written;
  GiveBack(setup, true);
  return FirstData::Failed;
}

void CloseClient(tcp::socket& client) {
  asio::error_code ignored;
  client.shutdown(tcp::socket::shutdown_both, ignored);
  client.close(ignored);
}

std::optional<std::string> HostText(const ProxyMain::ProxyDest& dest) {
  switch (dest.AddressType) {
    case ProxyMain::AddressKind::IPv4:
      return ProxyMain::GetArrayIPv4(dest.Address, 0);
    case ProxyMain::AddressKind::IPv6:
      return ProxyMain::GetArrayIPv6(dest.Address, 0);
    case ProxyMain::AddressKind::Host:
      break;
  }
  return DecodeAscii(dest.Address);
}

}  // namespace

asio::awaitable<void> ProxyMain::ParseNewConnect(tcp::socket client) {
  requestCount_.fetch_add(1);
  // Outside the handler below, so that an error after the forward opened still gives back what
  // set-up holds: the handler itself cannot wait for the blocking pool.
  ForwardSetup setup;
  try {
    // On the I/O threads: a client that sends nothing holds its socket, not a thread.
    std::optional<ProxyDest> dest = co_await Handshake(client);
    if (!dest) {
      CloseClient(client);
      co_return;
    }
    const std::optional<std::string> host = HostText(*dest);
    if (!host) {
      CloseClient(client);
      co_return;
    }
    const uint16_t port = dest->PortNumber();
    // A plain-HTTP client's first data is framed as the tunnel frames the rest: only its whole
    // requests go first, and an incomplete head that follows them waits for the tunnel. Anything
    // the tunnel would end at is not worth a forward.
    std::optional<HttpRequestFraming> framing;
    std::vector<uint8_t> kept;
    if (dest->ProxyType == Protocol::Http_OTHER) {
      framing.emplace(*host, port);
      auto& data = dest->FirstData;
      const HttpRequestFraming::Step step = framing->Feed(data);
      if (step.Result != HttpRequestFraming::Step::Status::Go) {
        CloseClient(client);
        co_return;
      }
      kept.assign(data.begin() + static_cast<ptrdiff_t>(step.Count),
                  data.begin() + static_cast<ptrdiff_t>(step.Count + step.Kept));
      data.resize(step.Count);
    }

    // The reply tells the forward's fate: sent as soon as it is known, and only then; the first
    // data follows it. Both go from the pool thread that opened the forward, sparing two hops.
    const std::vector<uint8_t>& first = dest->FirstData;
    const int clientFd = client.native_handle();
    std::vector<uint8_t> reply;
    size_t replySent = 0;
    FirstData firstData = FirstData::NotYet;
    setup = co_await platform::RunBlocking([&] {
      ForwardSetup opened = OpenForward(*host, port);
      try {
        reply = SetupReply(*dest, opened.Outcome);
        replySent = SendNow(clientFd, reply);
        if (opened.Outcome == SetupOutcome::Opened && replySent == reply.size()) {
          firstData = WriteFirstData(opened, first);
        }
      } catch (...) {
        GiveBack(opened, true);
        throw;
      }
      return opened;
    });
    if (replySent < reply.size()) {
      // An error here shows again at the tunnel's first receive or send.
      co_await asio::async_write(client, asio::buffer(reply.data() + replySent, reply.size() - replySent), kNoThrow);
    }
    if (setup.Outcome != SetupOutcome::Opened) {
      CloseClient(client);
      co_return;
    }
    if (firstData == FirstData::NotYet) {
      firstData = co_await platform::RunBlocking([&setup, &first] { return WriteFirstData(setup, first); });
    }
    if (firstData == FirstData::Failed) {
      CloseClient(client);
      co_return;
    }

    auto tunnel = std::make_shared<ProxyDataForward>(std::move(setup.Session), std::move(setup.Channel),
                                                     std::move(client), std::move(framing), std::move(kept));
    // Counted first: the tunnel's first bytes may reach the client before the next line runs.
    forwardCount_.fetch_add(1);
    tunnel->Start();
    co_return;
  } catch (...) {
    CountSwallowed();
  }
  CloseClient(client);
  // As for a first write that failed: the channel is freed, then the session goes back.
  if (setup.Session || setup.Channel) {
    try {
      co_await platform::RunBlocking([&setup] { GiveBack(setup, true); });
    } catch (...) {
      CountSwallowed();
    }
  }
}

}  // namespace burrow::proxy
