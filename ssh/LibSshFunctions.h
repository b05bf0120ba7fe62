#pragma once

#include <cstdint>

#include "ssh/LibSshApis.h"

// The type of each libssh function as the binding calls it, named after the function. Each is
// libssh's own prototype, an enumeration there taken as the integer of its size; the ssh tests
// check that against libssh's header where it is installed.
namespace burrow::ssh::libssh_fn {

using ssh_init = int (*)();
using ssh_new = ssh_session (*)();
using ssh_options_set = int (*)(ssh_session, int, const void*);
using ssh_connect = int (*)(ssh_session);
using ssh_session_is_known_server = int (*)(ssh_session);
using ssh_userauth_password = int (*)(ssh_session, const char*, const char*);
using ssh_get_status = int (*)(ssh_session);
using ssh_is_connected = int (*)(ssh_session);
using ssh_get_error_code = int (*)(void*);
using ssh_get_error = const char* (*)(void*);
using ssh_get_serverbanner = const char* (*)(ssh_session);
using ssh_disconnect = void (*)(ssh_session);
using ssh_free = void (*)(ssh_session);
using ssh_get_fd = int (*)(ssh_session);
using ssh_set_counters = void (*)(ssh_session, ssh_counter, ssh_counter);
using ssh_channel_new = ssh_channel (*)(ssh_session);
using ssh_channel_open_forward = int (*)(ssh_channel, const char*, int, const char*, int);
using ssh_channel_write = int (*)(ssh_channel, const void*, uint32_t);
using ssh_channel_read_nonblocking = int (*)(ssh_channel, void*, uint32_t, int);
using ssh_channel_read_timeout = int (*)(ssh_channel, void*, uint32_t, int, int);
using ssh_channel_poll = int (*)(ssh_channel, int);
using ssh_channel_window_size = uint32_t (*)(ssh_channel);
using ssh_channel_send_eof = int (*)(ssh_channel);
using ssh_channel_close = int (*)(ssh_channel);
using ssh_channel_is_open = int (*)(ssh_channel);
using ssh_channel_is_closed = int (*)(ssh_channel);
using ssh_channel_is_eof = int (*)(ssh_channel);
using ssh_channel_free = void (*)(ssh_channel);
using ssh_event_new = ssh_event (*)();
using ssh_event_add_session = int (*)(ssh_event, ssh_session);
using ssh_event_dopoll = int (*)(ssh_event, int);
using ssh_event_remove_session = int (*)(ssh_event, ssh_session);
using ssh_event_free = void (*)(ssh_event);

}  // namespace burrow::ssh::libssh_fn
