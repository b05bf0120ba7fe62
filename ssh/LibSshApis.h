#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// libssh's opaque handles, the very types its own header names; the program never looks inside
// them.
struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_event_struct;
struct ssh_counter_struct;

namespace burrow::ssh {

using ssh_session = ::ssh_session_struct*;
using ssh_channel = ::ssh_channel_struct*;
using ssh_event = ::ssh_event_struct*;
using ssh_counter = ::ssh_counter_struct*;

// What libssh counts into once a session is given it: the layout of its ssh_counter_struct,
// which the program does fill in itself.
struct SshCounter {
  uint64_t InBytes = 0;
  uint64_t OutBytes = 0;
  uint64_t InPackets = 0;
  uint64_t OutPackets = 0;
};

// A libssh status: 0 is success, anything else failure.
struct RET_CBOOL {
  int32_t Status = 0;

  bool Equals(bool success) const { return success == (Status == 0); }
  // Only a boolean compares: another status or an integer is never "equal".
  template <typename T>
  bool Equals(const T&) const { return false; }
};

// Text handed to libssh: UTF-8, read by libssh up to its first NUL; absent passes as null.
class SshText {
 public:
  SshText(std::nullptr_t) {}
  SshText(const char* text) : absent_(text == nullptr), value_(text ? text : "") {}
  SshText(std::string_view text) : absent_(false), value_(text) {}
  SshText(const std::string& text) : absent_(false), value_(text) {}

  bool Absent() const { return absent_; }
  std::string_view Value() const { return value_; }

 private:
  bool absent_ = true;
  std::string_view value_;
};

// The binding's one-time initialisation failed: libssh (or a dependency) could not be loaded,
// or it lacks ssh_init. Every binding call fails with it from then on; its message is that of the
// error that ended the initialisation (the loader's message when the library could not be loaded).
class LibSshInitException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One function could not be found in the loaded library; the message names it and the library.
// Only that function's calls fail, and each looks it up again.
class LibSshLookupException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The only way into libssh. The library is loaded at the first call of any function (never
// linked), and each function is looked up by its exported name at its own first call.
class LibSshApis {
 public:
  // NODELAY's value is a pointer to an int: nonzero turns Nagle's algorithm off on the session's socket.
  enum SSH_OPTIONS_E : int32_t {
    SSH_OPTIONS_HOST = 0, SSH_OPTIONS_PORT = 1, SSH_OPTIONS_USER = 4, SSH_OPTIONS_NODELAY = 36,
  };
  enum SSH_STATUS : int32_t { SSH_CLOSED = 1, SSH_READ_PENDING = 2, SSH_CLOSED_ERROR = 4, SSH_WRITE_PENDING = 8 };
  enum SSH_ERR_TYPE_E : int32_t { SSH_NO_ERROR = 0, SSH_REQUEST_DENIED = 1, SSH_FATAL = 2 };
  enum SSH_AUTH_E : int32_t {
    SSH_AUTH_ERROR = -1, SSH_AUTH_SUCCESS = 0, SSH_AUTH_DENIED = 1, SSH_AUTH_PARTIAL = 2,
    SSH_AUTH_INFO = 3, SSH_AUTH_AGAIN = 4,
  };
  enum SSH_KNOWN_HOSTS_E : int32_t {
    SSH_KNOWN_HOSTS_ERROR = -2, SSH_KNOWN_HOSTS_NOT_FOUND = -1, SSH_KNOWN_HOSTS_UNKNOWN = 0,
    SSH_KNOWN_HOSTS_OK = 1, SSH_KNOWN_HOSTS_CHANGED = 2, SSH_KNOWN_HOSTS_OTHER = 3,
  };

  static constexpr int32_t SSH_OK = 0;
  static constexpr int32_t SSH_ERROR = -1;
  static constexpr int32_t SSH_AGAIN = -2;
  static constexpr int32_t SSH_EOF = -127;

  static ssh_session SSH_New();
  static RET_CBOOL SSH_Options_Set(ssh_session session, SSH_OPTIONS_E option, SshText value);
  static RET_CBOOL SSH_Options_Set(ssh_session session, SSH_OPTIONS_E option, void* value);
  static RET_CBOOL SSH_Connect(ssh_session session);
  static SSH_KNOWN_HOSTS_E SSH_Session_Is_Known_Server(ssh_session session);
  static SSH_AUTH_E SSH_UserAuth_Password(ssh_session session, void* user, SshText password);
  static int32_t SSH_Get_Status(ssh_session session);  // a set of SSH_STATUS bits
  static bool SSH_Is_Connected(ssh_session session);
  static SSH_ERR_TYPE_E SSH_Get_Error_Code(ssh_session session);
  // libssh's text for the session's last error; valid until the next call on the session.
  static const char* SSH_Get_Error(ssh_session session);
  // The identification line the server sent, or null when none has arrived.
  static const char* SSH_Get_Serverbanner(ssh_session session);
  static void SSH_Disconnect(ssh_session session);
  static void SSH_Free(ssh_session session);
  static int SSH_Get_Fd(ssh_session session);
  // From then on libssh counts what the session moves into `raw` (either may be null): it must
  // outlive the session, or be taken back with nulls.
  static void SSH_Set_Counters(ssh_session session, SshCounter* stream, SshCounter* raw);

  static ssh_channel SSH_Channel_New(ssh_session session);
  static int32_t SSH_Channel_Open_Forward(ssh_channel channel, SshText remoteHost, int32_t remotePort,
                                          SshText sourceHost, int32_t sourcePort);
  static int32_t SSH_Channel_Write(ssh_channel channel, const void* data, uint32_t length);
  static int32_t SSH_Channel_Read_Nonblocking(ssh_channel channel, void* dest, int32_t count, bool isStderr);
  // Waits up to timeoutMs (0: not at all). Unlike the non-blocking read, a count beyond what libssh
  // holds grows the window that the server may fill to that count; dest must hold count bytes.
  static int32_t SSH_Channel_Read_Timeout(ssh_channel channel, void* dest, uint32_t count, bool isStderr,
                                          int32_t timeoutMs);
  // Takes in what the socket holds without waiting: the bytes libssh holds for the channel,
  // SSH_EOF once the peer's end has been read, or SSH_ERROR.
  static int32_t SSH_Channel_Poll(ssh_channel channel, bool isStderr);
  static uint32_t SSH_Channel_Window_Size(ssh_channel channel);
  static int32_t SSH_Channel_Send_EOF(ssh_channel channel);
  static RET_CBOOL SSH_Channel_Close(ssh_channel channel);
  static bool SSH_Channel_Is_Open(ssh_channel channel);
  static bool SSH_Channel_Is_Closed(ssh_channel channel);
  static bool SSH_Channel_Is_EOF(ssh_channel channel);
  static void SSH_Channel_free(ssh_channel channel);

  // A poll of the session's socket that takes in whatever the server has sent.
  static ssh_event SSH_Event_New();
  static int32_t SSH_Event_Add_Session(ssh_event event, ssh_session session);
  static int32_t SSH_Event_Dopoll(ssh_event event, int32_t timeoutMs);
  static int32_t SSH_Event_Remove_Session(ssh_event event, ssh_session session);
  static void SSH_Event_Free(ssh_event event);

  // Test seam: from its next call on, look `function` (libssh's name, e.g. "ssh_channel_open_forward")
  // up under `exportedName` instead, forgetting the address found so far; an empty name restores
  // its own. This is how tests meet a libssh that lacks one function.
  static void SetExportedNameForTest(std::string_view function, const std::string& exportedName);
};

}  // namespace burrow::ssh
