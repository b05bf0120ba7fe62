#include "ssh/LibSshApis.h"

#include <atomic>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/Console.h"
#include "platform/Library.h"
#include "ssh/LibSshFunctions.h"

namespace burrow::ssh {
namespace {

// The function types given to Resolve must match the binary interface of this library version, so
// a change of the number here means checking each of them.
constexpr const char* kLibraryFile = "lib/libssh.so.4";
constexpr const char* kLibraryName = "libssh.so.4";

// One libssh function: its exported name and, once found, its address.
struct Entry {
  const char* function;                    // libssh's name, fixed
  std::atomic<const char*> exportedName;   // the name looked up; the function's own but for tests
  // Null means not found yet, or forgotten by SetExportedNameForTest; either way the next Lookup
  // searches again.
  std::atomic<void*> address{nullptr};

  explicit Entry(const char* name) : function(name), exportedName(name) {}
};

// An entry that carries the type the function is called with, so that no call can cast it to
// another.
template <typename Fn>
struct Function : Entry {
  using Entry::Entry;
};

Function<libssh_fn::ssh_init> g_ssh_init{"ssh_init"};
Function<libssh_fn::ssh_new> g_ssh_new{"ssh_new"};
Function<libssh_fn::ssh_options_set> g_ssh_options_set{"ssh_options_set"};
Function<libssh_fn::ssh_connect> g_ssh_connect{"ssh_connect"};
Function<libssh_fn::ssh_session_is_known_server> g_ssh_session_is_known_server{"ssh_session_is_known_server"};
Function<libssh_fn::ssh_userauth_password> g_ssh_userauth_password{"ssh_userauth_password"};
Function<libssh_fn::ssh_get_status> g_ssh_get_status{"ssh_get_status"};
Function<libssh_fn::ssh_is_connected> g_ssh_is_connected{"ssh_is_connected"};
Function<libssh_fn::ssh_get_error_code> g_ssh_get_error_code{"ssh_get_error_code"};
Function<libssh_fn::ssh_get_error> g_ssh_get_error{"ssh_get_error"};
Function<libssh_fn::ssh_get_serverbanner> g_ssh_get_serverbanner{"ssh_get_serverbanner"};
Function<libssh_fn::ssh_disconnect> g_ssh_disconnect{"ssh_disconnect"};
Function<libssh_fn::ssh_free> g_ssh_free{"ssh_free"};
Function<libssh_fn::ssh_get_fd> g_ssh_get_fd{"ssh_get_fd"};
Function<libssh_fn::ssh_set_counters> g_ssh_set_counters{"ssh_set_counters"};
Function<libssh_fn::ssh_channel_new> g_ssh_channel_new{"ssh_channel_new"};
Function<libssh_fn::ssh_channel_open_forward> g_ssh_channel_open_forward{"ssh_channel_open_forward"};
Function<libssh_fn::ssh_channel_write> g_ssh_channel_write{"ssh_channel_write"};
Function<libssh_fn::ssh_channel_read_nonblocking> g_ssh_channel_read_nonblocking{"ssh_channel_read_nonblocking"};
Function<libssh_fn::ssh_channel_read_timeout> g_ssh_channel_read_timeout{"ssh_channel_read_timeout"};
Function<libssh_fn::ssh_channel_poll> g_ssh_channel_poll{"ssh_channel_poll"};
Function<libssh_fn::ssh_channel_window_size> g_ssh_channel_window_size{"ssh_channel_window_size"};
Function<libssh_fn::ssh_channel_send_eof> g_ssh_channel_send_eof{"ssh_channel_send_eof"};
Function<libssh_fn::ssh_channel_close> g_ssh_channel_close{"ssh_channel_close"};
Function<libssh_fn::ssh_channel_is_open> g_ssh_channel_is_open{"ssh_channel_is_open"};
Function<libssh_fn::ssh_channel_is_closed> g_ssh_channel_is_closed{"ssh_channel_is_closed"};
Function<libssh_fn::ssh_channel_is_eof> g_ssh_channel_is_eof{"ssh_channel_is_eof"};
Function<libssh_fn::ssh_channel_free> g_ssh_channel_free{"ssh_channel_free"};
Function<libssh_fn::ssh_event_new> g_ssh_event_new{"ssh_event_new"};
Function<libssh_fn::ssh_event_add_session> g_ssh_event_add_session{"ssh_event_add_session"};
Function<libssh_fn::ssh_event_dopoll> g_ssh_event_dopoll{"ssh_event_dopoll"};
Function<libssh_fn::ssh_event_remove_session> g_ssh_event_remove_session{"ssh_event_remove_session"};
Function<libssh_fn::ssh_event_free> g_ssh_event_free{"ssh_event_free"};

Entry* const g_entries[] = {
    &g_ssh_init, &g_ssh_new, &g_ssh_options_set, &g_ssh_connect, &g_ssh_session_is_known_server,
    &g_ssh_userauth_password, &g_ssh_get_status, &g_ssh_is_connected, &g_ssh_get_error_code,
    &g_ssh_get_error, &g_ssh_get_serverbanner,
    &g_ssh_disconnect, &g_ssh_free, &g_ssh_get_fd, &g_ssh_set_counters, &g_ssh_channel_new,
    &g_ssh_channel_open_forward,
    &g_ssh_channel_write, &g_ssh_channel_read_nonblocking, &g_ssh_channel_read_timeout, &g_ssh_channel_poll,
    &g_ssh_channel_window_size,
    &g_ssh_channel_send_eof, &g_ssh_channel_close, &g_ssh_channel_is_open, &g_ssh_channel_is_closed,
    &g_ssh_channel_is_eof, &g_ssh_channel_free, &g_ssh_event_new, &g_ssh_event_add_session,
    &g_ssh_event_dopoll, &g_ssh_event_remove_session, &g_ssh_event_free,
};

// Loaded once, during the one-time initialisation, and never unloaded.
std::atomic<platform::Library*> g_library{nullptr};

// Used up even by a failed initialisation, since Initialise lets no exception out; an exception
// leaving call_once would make the next call try again.
std::once_flag g_initOnce;
// Needs no lock: call_once makes the write visible to each thread that returns from it.
std::optional<std::string> g_initError;  // written inside the once, read only after it

platform::Library& LoadedLibrary() {
  // Acquire pairs with the release store below, so a thread that sees the pointer also sees a
  // fully built Library.
  if (platform::Library* library = g_library.load(std::memory_order_acquire)) return *library;
  // Only the one-time initialisation gets here (ssh_init is the first lookup), so one thread loads.
  auto* library = new platform::Library(platform::Library::LoadPreferBesideExecutable(kLibraryFile, kLibraryName));
  g_library.store(library, std::memory_order_release);
  return *library;
}

// Takes no lock. Two threads may both find the address empty and search at once, which does no
// harm, because both store the same result for the same name.
void* Lookup(Entry& entry) {
  if (void* address = entry.address.load(std::memory_order_acquire)) return address;
  platform::Library& library = LoadedLibrary();
  // Read once, so that the error message gives the very name that was searched for, even if a test
  // changes it meanwhile.
  const char* name = entry.exportedName.load();
  void* address = library.Find(name);
  if (address == nullptr) {
    // Left empty, so that the next call looks it up again.
    throw LibSshLookupException("Unable to find an entry point named '" + std::string(name) +
                                "' in shared library '" + library.Name() + "'.");
  }
  entry.address.store(address, std::memory_order_release);
  return address;
}

void Initialise() {
  try {
    // Its status is of no interest: libssh works whether or not it reports success.
    reinterpret_cast<libssh_fn::ssh_init>(Lookup(g_ssh_init))();
  } catch (const std::exception& error) {
    g_initError = error.what();
  } catch (...) {
    g_initError = "unknown error";
  }
  if (g_initError) {
    platform::Console::Std().WriteLine("*** Error:");
    platform::Console::Std().WriteLine(*g_initError);
  }
}

// Steps 1 and 2 of every call: the one-time initialisation, then the function's address.
template <typename Fn>
Fn Resolve(Function<Fn>& entry) {
  std::call_once(g_initOnce, Initialise);
  if (g_initError) throw LibSshInitException(*g_initError);
  return reinterpret_cast<Fn>(Lookup(entry));
}

// A text argument for the length of one call: a copy up to the first NUL, or null when absent.
class CText {
 public:
  // Absent and empty stay different: absent leaves copy_ unset and Get() gives null, while empty
  // text gives a pointer to "". The copy is needed because a string_view need not end in a NUL.
  explicit CText(const SshText& text) {
    if (text.Absent()) return;
    const std::string_view value = text.Value();
    // With no NUL, find gives npos and substr keeps the whole text; the five characters 'a', 'b',
    // NUL, 'c', 'd' become "ab".
    copy_.emplace(value.substr(0, value.find('\0')));
  }
  // The pointer lives only as long as this object, so callers keep the CText in a named local
  // until libssh returns.
  const char* Get() const { return copy_ ? copy_->c_str() : nullptr; }

 private:
  std::optional<std::string> copy_;
};

int ToInt(bool value) { return value ? 1 : 0; }

}  // namespace

ssh_session LibSshApis::SSH_New() {
  return Resolve(g_ssh_new)();
}

RET_CBOOL LibSshApis::SSH_Options_Set(ssh_session session, SSH_OPTIONS_E option, SshText value) {
  auto fn = Resolve(g_ssh_options_set);
  const CText text(value);
  return RET_CBOOL{fn(session, option, text.Get())};
}

RET_CBOOL LibSshApis::SSH_Options_Set(ssh_session session, SSH_OPTIONS_E option, void* value) {
  return RET_CBOOL{Resolve(g_ssh_options_set)(session, option, value)};
}

RET_CBOOL LibSshApis::SSH_Connect(ssh_session session) {
  return RET_CBOOL{Resolve(g_ssh_connect)(session)};
}

LibSshApis::SSH_KNOWN_HOSTS_E LibSshApis::SSH_Session_Is_Known_Server(ssh_session session) {
  return static_cast<SSH_KNOWN_HOSTS_E>(Resolve(g_ssh_session_is_known_server)(session));
}

LibSshApis::SSH_AUTH_E LibSshApis::SSH_UserAuth_Password(ssh_session session, void* user, SshText password) {
  auto fn = Resolve(g_ssh_userauth_password);
  const CText text(password);
  return static_cast<SSH_AUTH_E>(fn(session, static_cast<const char*>(user), text.Get()));
}

int32_t LibSshApis::SSH_Get_Status(ssh_session session) {
  return Resolve(g_ssh_get_status)(session);
}

bool LibSshApis::SSH_Is_Connected(ssh_session session) {
  return Resolve(g_ssh_is_connected)(session) != 0;
}

LibSshApis::SSH_ERR_TYPE_E LibSshApis::SSH_Get_Error_Code(ssh_session session) {
  return static_cast<SSH_ERR_TYPE_E>(Resolve(g_ssh_get_error_code)(session));
}

const char* LibSshApis::SSH_Get_Error(ssh_session session) {
  return Resolve(g_ssh_get_error)(session);
}

const char* LibSshApis::SSH_Get_Serverbanner(ssh_session session) {
  return Resolve(g_ssh_get_serverbanner)(session);
}

void LibSshApis::SSH_Disconnect(ssh_session session) {
  Resolve(g_ssh_disconnect)(session);
}

void LibSshApis::SSH_Free(ssh_session session) {
  Resolve(g_ssh_free)(session);
}

int LibSshApis::SSH_Get_Fd(ssh_session session) {
  return Resolve(g_ssh_get_fd)(session);
}

void LibSshApis::SSH_Set_Counters(ssh_session session, SshCounter* stream, SshCounter* raw) {
  Resolve(g_ssh_set_counters)(session, reinterpret_cast<ssh_counter>(stream), reinterpret_cast<ssh_counter>(raw));
}

ssh_channel LibSshApis::SSH_Channel_New(ssh_session session) {
  return Resolve(g_ssh_channel_new)(session);
}

int32_t LibSshApis::SSH_Channel_Open_Forward(ssh_channel channel, SshText remoteHost, int32_t remotePort,
                                             SshText sourceHost, int32_t sourcePort) {
  auto fn = Resolve(g_ssh_channel_open_forward);
  const CText remote(remoteHost);
  const CText source(sourceHost);
  return fn(channel, remote.Get(), remotePort, source.Get(), sourcePort);
}

int32_t LibSshApis::SSH_Channel_Write(ssh_channel channel, const void* data, uint32_t length) {
  return Resolve(g_ssh_channel_write)(channel, data, length);
}

int32_t LibSshApis::SSH_Channel_Read_Nonblocking(ssh_channel channel, void* dest, int32_t count, bool isStderr) {
  return Resolve(g_ssh_channel_read_nonblocking)(
      channel, dest, static_cast<uint32_t>(count), ToInt(isStderr));
}

int32_t LibSshApis::SSH_Channel_Read_Timeout(ssh_channel channel, void* dest, uint32_t count, bool isStderr,
                                             int32_t timeoutMs) {
  return Resolve(g_ssh_channel_read_timeout)(channel, dest, count, ToInt(isStderr), timeoutMs);
}

int32_t LibSshApis::SSH_Channel_Poll(ssh_channel channel, bool isStderr) {
  return Resolve(g_ssh_channel_poll)(channel, ToInt(isStderr));
}

uint32_t LibSshApis::SSH_Channel_Window_Size(ssh_channel channel) {
  return Resolve(g_ssh_channel_window_size)(channel);
}

int32_t LibSshApis::SSH_Channel_Send_EOF(ssh_channel channel) {
  return Resolve(g_ssh_channel_send_eof)(channel);
}

RET_CBOOL LibSshApis::SSH_Channel_Close(ssh_channel channel) {
  return RET_CBOOL{Resolve(g_ssh_channel_close)(channel)};
}

bool LibSshApis::SSH_Channel_Is_Open(ssh_channel channel) {
  return Resolve(g_ssh_channel_is_open)(channel) != 0;
}

bool LibSshApis::SSH_Channel_Is_Closed(ssh_channel channel) {
  return Resolve(g_ssh_channel_is_closed)(channel) != 0;
}

bool LibSshApis::SSH_Channel_Is_EOF(ssh_channel channel) {
  return Resolve(g_ssh_channel_is_eof)(channel) != 0;
}

void LibSshApis::SSH_Channel_free(ssh_channel channel) {
  Resolve(g_ssh_channel_free)(channel);
}

ssh_event LibSshApis::SSH_Event_New() {
  return Resolve(g_ssh_event_new)();
}

int32_t LibSshApis::SSH_Event_Add_Session(ssh_event event, ssh_session session) {
  return Resolve(g_ssh_event_add_session)(event, session);
}

int32_t LibSshApis::SSH_Event_Dopoll(ssh_event event, int32_t timeoutMs) {
  return Resolve(g_ssh_event_dopoll)(event, timeoutMs);
}

int32_t LibSshApis::SSH_Event_Remove_Session(ssh_event event, ssh_session session) {
  return Resolve(g_ssh_event_remove_session)(event, session);
}

void LibSshApis::SSH_Event_Free(ssh_event event) {
  Resolve(g_ssh_event_free)(event);
}

void LibSshApis::SetExportedNameForTest(std::string_view function, const std::string& exportedName) {
  // Names handed out stay valid for the life of the process, since a lookup may be reading one.
  static std::mutex lock;
  // A set keeps its elements in place as it grows, so pointers handed out earlier stay good; a
  // repeated name reuses the stored one. The lock guards only this set.
  static std::set<std::string> names;
  for (Entry* entry : g_entries) {
    if (function != entry->function) continue;
    const char* name = entry->function;
    if (!exportedName.empty()) {
      std::lock_guard guard(lock);
      name = names.insert(exportedName).first->c_str();
    }
    // Name first, then address: a lookup that sees the address cleared here also sees the new
    // name. Renaming ssh_init works only before the first binding call, as it is looked up just
    // once.
    entry->exportedName.store(name);
    entry->address.store(nullptr);
    return;
  }
  // A mistyped function name fails loudly instead of leaving the test running against the real
  // function.
  throw std::invalid_argument("no binding for " + std::string(function));
}

}  // namespace burrow::ssh
