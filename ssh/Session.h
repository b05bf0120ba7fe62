#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ssh/LibSshApis.h"

namespace burrow::ssh {

class LibSsh_Channel;

// The four ways opening a session fails.
class SshCreateException : public std::runtime_error {
 public:
  SshCreateException() : std::runtime_error("Failed to create ssh session") {}
};
class SshOptionsException : public std::runtime_error {
 public:
  SshOptionsException() : std::runtime_error("Failed to call ssh_options_set()") {}
};
class SshConnectException : public std::runtime_error {
 public:
  SshConnectException() : std::runtime_error("Failed to call ssh_connect()") {}
  // The system's reason, when it is ours rather than the server's (no descriptor left).
  explicit SshConnectException(std::string cause)
      : std::runtime_error("Failed to call ssh_connect()"), cause_(std::move(cause)) {}
  const std::string& Cause() const { return cause_; }

 private:
  std::string cause_;
};
// The server took the TCP connection and closed it before it identified itself: what OpenSSH's
// MaxStartups does to logins past its limit. Another attempt a moment later may well get in.
class SshConnectDroppedException : public SshConnectException {};
class SshLoginException : public std::runtime_error {
 public:
  explicit SshLoginException(int result)
      : std::runtime_error("Failed to login auth: " + std::to_string(result)) {}
};

// A bad argument of the session constructor; ParamName() is empty when none is named.
class ArgumentException : public std::invalid_argument {
 public:
  explicit ArgumentException(const std::string& message, std::string paramName = {})
      : std::invalid_argument(message), paramName_(std::move(paramName)) {}
  const std::string& ParamName() const { return paramName_; }

 private:
  std::string paramName_;
};

// An absent or empty argument; it names the parameter.
class ArgumentNullException : public ArgumentException {
 public:
  explicit ArgumentNullException(std::string paramName)
      : ArgumentException("Value cannot be null. (Parameter '" + paramName + "')", paramName) {}
};

// One connected, host-key-verified, password-authenticated libssh session.
// Every libssh call on it, or on a channel made on it, is made under CallLock().
class LibSsh_Session : public std::enable_shared_from_this<LibSsh_Session> {
 public:
  // Blocks through connect, host-key check and login; throws on any failure, leaving nothing behind.
  LibSsh_Session(std::string_view svrhost, uint16_t port, std::string_view user, std::string_view passwd);
  virtual ~LibSsh_Session();

  LibSsh_Session(const LibSsh_Session&) = delete;
  LibSsh_Session& operator=(const LibSsh_Session&) = delete;

  // Marks the session Broken when libssh reports it closed, disconnected or in a fatal error.
  // Takes CallLock itself, so the caller must not hold it. Never throws.
  virtual void CheckStatus();
  // Broken, or no native session.
  virtual bool IsInvalid() const;
  // The sticky mark that CheckStatus sets; never cleared.
  bool IsBroken() const { return broken_.load(); }

  // The explicit release: disconnects (when still connected) and frees, at most once, whether
  // Broken or not. Takes CallLock itself; channels on the session must have been freed. Never throws.
  void Release();
  bool IsReleased() const { return released_.load(); }

  // A new, not yet opened channel on this session, or none. Never throws.
  std::unique_ptr<LibSsh_Channel> CreateChannel();

  ssh_session Handle() const { return sessionHandle_.load(); }
  std::mutex& CallLock() { return callLock_; }

  // Under CallLock: a mark that moves whenever libssh has taken in a packet on this session, so
  // that a caller can tell whether one of its calls took in what another waits for.
  uint64_t PacketsInLocked() const { return countsPackets_ ? received_.InPackets : ++uncounted_; }

 protected:
  // A session without a native handle, for stand-ins in tests.
  LibSsh_Session() = default;
  virtual bool ReleaseHandle();

 private:
  std::atomic<ssh_session> sessionHandle_{nullptr};
  std::atomic<bool> released_{false};
  std::atomic<bool> broken_{false};
  std::mutex callLock_;
  SshCounter received_;  // libssh counts into it for as long as the native session lives
  bool countsPackets_ = false;
  mutable uint64_t uncounted_ = 0;
};

}  // namespace burrow::ssh
