// The binding against libssh's own header: each function type it calls through and each constant
// it restates. Built only where the header is installed (tests/CMakeLists.txt); a mismatch fails
// the build.
#include <cstdint>
#include <cstddef>
#include <type_traits>

#include "ssh/LibSshApis.h"
#include "ssh/LibSshFunctions.h"

// libssh's header makes some of these names macros: the binding's values are taken before it.
namespace ours {
using Api = burrow::ssh::LibSshApis;
constexpr int32_t kOptionsHost = Api::SSH_OPTIONS_HOST;
constexpr int32_t kOptionsPort = Api::SSH_OPTIONS_PORT;
constexpr int32_t kOptionsUser = Api::SSH_OPTIONS_USER;
constexpr int32_t kOptionsNoDelay = Api::SSH_OPTIONS_NODELAY;
constexpr int32_t kClosed = Api::SSH_CLOSED;
constexpr int32_t kReadPending = Api::SSH_READ_PENDING;
constexpr int32_t kClosedError = Api::SSH_CLOSED_ERROR;
constexpr int32_t kWritePending = Api::SSH_WRITE_PENDING;
constexpr int32_t kNoError = Api::SSH_NO_ERROR;
constexpr int32_t kRequestDenied = Api::SSH_REQUEST_DENIED;
constexpr int32_t kFatal = Api::SSH_FATAL;
constexpr int32_t kAuthError = Api::SSH_AUTH_ERROR;
constexpr int32_t kAuthSuccess = Api::SSH_AUTH_SUCCESS;
constexpr int32_t kAuthDenied = Api::SSH_AUTH_DENIED;
constexpr int32_t kAuthPartial = Api::SSH_AUTH_PARTIAL;
constexpr int32_t kAuthInfo = Api::SSH_AUTH_INFO;
constexpr int32_t kAuthAgain = Api::SSH_AUTH_AGAIN;
constexpr int32_t kKnownHostsError = Api::SSH_KNOWN_HOSTS_ERROR;
constexpr int32_t kKnownHostsNotFound = Api::SSH_KNOWN_HOSTS_NOT_FOUND;
constexpr int32_t kKnownHostsUnknown = Api::SSH_KNOWN_HOSTS_UNKNOWN;
constexpr int32_t kKnownHostsOk = Api::SSH_KNOWN_HOSTS_OK;
constexpr int32_t kKnownHostsChanged = Api::SSH_KNOWN_HOSTS_CHANGED;
constexpr int32_t kKnownHostsOther = Api::SSH_KNOWN_HOSTS_OTHER;
constexpr int32_t kOk = Api::SSH_OK;
constexpr int32_t kError = Api::SSH_ERROR;
constexpr int32_t kAgain = Api::SSH_AGAIN;
constexpr int32_t kEof = Api::SSH_EOF;
}  // namespace ours

#include <libssh/libssh.h>

namespace {

// An enumeration of libssh's passes as an integer of its size, which is how the binding takes it.
template <typename Ours, typename Theirs>
constexpr bool SameArgument() {
  if constexpr (std::is_same_v<Ours, Theirs>) {
    return true;
  } else if constexpr (std::is_enum_v<Theirs> && std::is_integral_v<Ours>) {
    return sizeof(Ours) == sizeof(Theirs);
  } else {
    return false;
  }
}

template <typename R1, typename... A1, typename R2, typename... A2>
constexpr bool SameCall(R1 (*)(A1...), R2 (*)(A2...)) {
  if constexpr (sizeof...(A1) != sizeof...(A2)) {
    return false;
  } else {
    return SameArgument<R1, R2>() && (SameArgument<A1, A2>() && ...);
  }
}

#define BURROW_SAME_PROTOTYPE(name)                                 \
  static_assert(SameCall(burrow::ssh::libssh_fn::name{}, &::name), \
                "the binding calls " #name " with another type than libssh declares")

static_assert(std::is_same_v<burrow::ssh::ssh_session, ::ssh_session>);
static_assert(std::is_same_v<burrow::ssh::ssh_channel, ::ssh_channel>);
static_assert(std::is_same_v<burrow::ssh::ssh_event, ::ssh_event>);
static_assert(std::is_same_v<burrow::ssh::ssh_counter, ::ssh_counter>);
// The program fills in libssh's counter itself.
static_assert(sizeof(burrow::ssh::SshCounter) == sizeof(::ssh_counter_struct));
static_assert(offsetof(burrow::ssh::SshCounter, InBytes) == offsetof(::ssh_counter_struct, in_bytes));
static_assert(offsetof(burrow::ssh::SshCounter, OutBytes) == offsetof(::ssh_counter_struct, out_bytes));
static_assert(offsetof(burrow::ssh::SshCounter, InPackets) == offsetof(::ssh_counter_struct, in_packets));
static_assert(offsetof(burrow::ssh::SshCounter, OutPackets) == offsetof(::ssh_counter_struct, out_packets));

BURROW_SAME_PROTOTYPE(ssh_init);
BURROW_SAME_PROTOTYPE(ssh_new);
BURROW_SAME_PROTOTYPE(ssh_options_set);
BURROW_SAME_PROTOTYPE(ssh_connect);
BURROW_SAME_PROTOTYPE(ssh_session_is_known_server);
BURROW_SAME_PROTOTYPE(ssh_userauth_password);
BURROW_SAME_PROTOTYPE(ssh_get_status);
BURROW_SAME_PROTOTYPE(ssh_is_connected);
BURROW_SAME_PROTOTYPE(ssh_get_error_code);
BURROW_SAME_PROTOTYPE(ssh_get_error);
BURROW_SAME_PROTOTYPE(ssh_get_serverbanner);
BURROW_SAME_PROTOTYPE(ssh_disconnect);
BURROW_SAME_PROTOTYPE(ssh_free);
BURROW_SAME_PROTOTYPE(ssh_get_fd);
BURROW_SAME_PROTOTYPE(ssh_set_counters);
BURROW_SAME_PROTOTYPE(ssh_channel_new);
BURROW_SAME_PROTOTYPE(ssh_channel_open_forward);
BURROW_SAME_PROTOTYPE(ssh_channel_write);
BURROW_SAME_PROTOTYPE(ssh_channel_read_nonblocking);
BURROW_SAME_PROTOTYPE(ssh_channel_read_timeout);
BURROW_SAME_PROTOTYPE(ssh_channel_poll);
BURROW_SAME_PROTOTYPE(ssh_channel_window_size);
BURROW_SAME_PROTOTYPE(ssh_channel_send_eof);
BURROW_SAME_PROTOTYPE(ssh_channel_close);
BURROW_SAME_PROTOTYPE(ssh_channel_is_open);
BURROW_SAME_PROTOTYPE(ssh_channel_is_closed);
BURROW_SAME_PROTOTYPE(ssh_channel_is_eof);
BURROW_SAME_PROTOTYPE(ssh_channel_free);
BURROW_SAME_PROTOTYPE(ssh_event_new);
BURROW_SAME_PROTOTYPE(ssh_event_add_session);
BURROW_SAME_PROTOTYPE(ssh_event_dopoll);
BURROW_SAME_PROTOTYPE(ssh_event_remove_session);
BURROW_SAME_PROTOTYPE(ssh_event_free);

static_assert(ours::kOptionsHost == SSH_OPTIONS_HOST);
static_assert(ours::kOptionsPort == SSH_OPTIONS_PORT);
static_assert(ours::kOptionsUser == SSH_OPTIONS_USER);
static_assert(ours::kOptionsNoDelay == SSH_OPTIONS_NODELAY);
static_assert(ours::kClosed == SSH_CLOSED);
static_assert(ours::kReadPending == SSH_READ_PENDING);
static_assert(ours::kClosedError == SSH_CLOSED_ERROR);
static_assert(ours::kWritePending == SSH_WRITE_PENDING);
static_assert(ours::kNoError == SSH_NO_ERROR);
static_assert(ours::kRequestDenied == SSH_REQUEST_DENIED);
static_assert(ours::kFatal == SSH_FATAL);
static_assert(ours::kAuthError == SSH_AUTH_ERROR);
static_assert(ours::kAuthSuccess == SSH_AUTH_SUCCESS);
static_assert(ours::kAuthDenied == SSH_AUTH_DENIED);
static_assert(ours::kAuthPartial == SSH_AUTH_PARTIAL);
static_assert(ours::kAuthInfo == SSH_AUTH_INFO);
static_assert(ours::kAuthAgain == SSH_AUTH_AGAIN);
static_assert(ours::kKnownHostsError == SSH_KNOWN_HOSTS_ERROR);
static_assert(ours::kKnownHostsNotFound == SSH_KNOWN_HOSTS_NOT_FOUND);
static_assert(ours::kKnownHostsUnknown == SSH_KNOWN_HOSTS_UNKNOWN);
static_assert(ours::kKnownHostsOk == SSH_KNOWN_HOSTS_OK);
static_assert(ours::kKnownHostsChanged == SSH_KNOWN_HOSTS_CHANGED);
static_assert(ours::kKnownHostsOther == SSH_KNOWN_HOSTS_OTHER);
static_assert(ours::kOk == SSH_OK);
static_assert(ours::kError == SSH_ERROR);
static_assert(ours::kAgain == SSH_AGAIN);
static_assert(ours::kEof == SSH_EOF);

}  // namespace
