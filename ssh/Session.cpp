#include "ssh/Session.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "ssh/Channel.h"

namespace burrow::ssh {
namespace {

using Api = LibSshApis;

constexpr uint16_t kLowestPort = 22;
constexpr uint16_t kHighestPort = 65534;

// Frees a half-made native session on every way out of the constructor but success.
class PendingSession {
 public:
  explicit PendingSession(ssh_session session) : session_(session) {}
  ~PendingSession() {
    if (session_ == nullptr) return;
    try {
      // Never disconnected first: the session has not been handed to anyone.
      Api::SSH_Free(session_);
    } catch (...) {
      // A binding failure here must not hide the error that is leaving the constructor.
    }
  }
  ssh_session Get() const { return session_; }
  ssh_session Take() { return std::exchange(session_, nullptr); }

 private:
  ssh_session session_;
};

// libssh 0.10 words a failed TCP connect as the system's text alone ("Connection refused"), and a
// connection that failed once made as "Socket error: ..." ("disconnected", "Connection reset by
// peer"). With no identification line from the server, that is a server that let us in and shut
// the door at once, as sshd does past MaxStartups.
bool ClosedBeforeIdentification(ssh_session session) {
  try {
    const char* error = Api::SSH_Get_Error(session);
    return error != nullptr && std::string_view(error).starts_with("Socket error:") &&
           Api::SSH_Get_Serverbanner(session) == nullptr;
  } catch (...) {
    return false;  // a binding without these functions: an ordinary connect failure
  }
}

// libssh says only that the socket or the known-hosts file failed; errno, read straight after the
// call, tells a process out of descriptors from a server that cannot be reached.
void ThrowIfOutOfDescriptors() {
  const int error = errno;
  if (error == EMFILE || error == ENFILE) throw SshConnectException(std::strerror(error));
}

}  // namespace

LibSsh_Session::LibSsh_Session(std::string_view svrhost, uint16_t port, std::string_view user,
                               std::string_view passwd) {
  if (svrhost.empty()) throw ArgumentNullException("svrhost");
  if (user.empty()) throw ArgumentNullException("user");
  if (passwd.empty()) throw ArgumentNullException("passwd");
  if (port < kLowestPort || port > kHighestPort) throw ArgumentException("port error.");

  ssh_session created = Api::SSH_New();
  if (created == nullptr) throw SshCreateException();
  PendingSession session(created);
  try {
    Api::SSH_Set_Counters(session.Get(), nullptr, &received_);
    countsPackets_ = true;
  } catch (const LibSshLookupException&) {
    // Without the count, whoever asks whether packets came in hears yes.
  }

  uint32_t portValue = port;
  // Without it, a small packet waits for the server's delayed ACK of the one before: twice in every
  // login, and before a channel open that follows the previous tunnel's close.
  int noDelay = 1;
  if (!Api::SSH_Options_Set(session.Get(), Api::SSH_OPTIONS_HOST, svrhost).Equals(true) ||
      !Api::SSH_Options_Set(session.Get(), Api::SSH_OPTIONS_PORT, &portValue).Equals(true) ||
      !Api::SSH_Options_Set(session.Get(), Api::SSH_OPTIONS_USER, user).Equals(true) ||
      !Api::SSH_Options_Set(session.Get(), Api::SSH_OPTIONS_NODELAY, &noDelay).Equals(true)) {
    throw SshOptionsException();
  }

  if (Api::SSH_Connect(session.Get()).Status != Api::SSH_OK) {
    ThrowIfOutOfDescriptors();
    if (ClosedBeforeIdentification(session.Get())) throw SshConnectDroppedException();
    throw SshConnectException();
  }

  // The password goes only to a server whose key the known hosts hold and match; an unknown key,
  // a changed one, or no known-hosts file at all fails like a connection that could not be made.
  if (Api::SSH_Session_Is_Known_Server(session.Get()) != Api::SSH_KNOWN_HOSTS_OK) {
    // Also when the known-hosts file could not be opened for want of a descriptor.
    ThrowIfOutOfDescriptors();
    throw SshConnectException();
  }

  const Api::SSH_AUTH_E auth = Api::SSH_UserAuth_Password(session.Get(), nullptr, passwd);
  if (auth != Api::SSH_AUTH_SUCCESS) throw SshLoginException(auth);

  sessionHandle_.store(session.Take());
}

LibSsh_Session::~LibSsh_Session() { Release(); }

std::unique_ptr<LibSsh_Channel> LibSsh_Session::CreateChannel() {
  CheckStatus();
  if (IsInvalid()) return nullptr;
  try {
    return std::make_unique<LibSsh_Channel>(shared_from_this());
  } catch (...) {
    return nullptr;
  }
}

void LibSsh_Session::CheckStatus() {
  if (IsInvalid()) return;
  try {
    std::lock_guard lock(callLock_);
    const ssh_session session = sessionHandle_.load();
    if (session == nullptr) return;  // released meanwhile
    const int32_t status = Api::SSH_Get_Status(session);
    if ((status & (Api::SSH_CLOSED | Api::SSH_CLOSED_ERROR)) != 0 || !Api::SSH_Is_Connected(session) ||
        Api::SSH_Get_Error_Code(session) == Api::SSH_FATAL) {
      broken_.store(true);
    }
  } catch (...) {
    // A status that cannot be read leaves the session as it was.
  }
}

bool LibSsh_Session::IsInvalid() const { return broken_.load() || sessionHandle_.load() == nullptr; }

void LibSsh_Session::Release() {
  if (released_.exchange(true)) return;
  ReleaseHandle();
}

bool LibSsh_Session::ReleaseHandle() {
  const ssh_session session = sessionHandle_.exchange(nullptr);
  if (session == nullptr) return true;
  std::lock_guard lock(callLock_);
  try {
    if (Api::SSH_Is_Connected(session)) Api::SSH_Disconnect(session);
  } catch (...) {
    // Freeing matters more than saying goodbye.
  }
  try {
    Api::SSH_Free(session);
  } catch (...) {
    // Nothing more can be done for it.
  }
  return true;
}

}  // namespace burrow::ssh
