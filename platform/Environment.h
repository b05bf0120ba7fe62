#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace burrow::platform {

// The folder that holds the running executable, without a trailing separator; none when the
// system does not say (/proc unreadable).
std::optional<std::string> ExecutableDir();

// The process's PATH; none when it is unset.
std::optional<std::string> GetPath();
// Replaces PATH for this process (and the children it starts).
void SetPath(const std::string& value);

// Two path parts joined by one "/".
std::string JoinPath(std::string_view first, std::string_view second);

// `dir` in front of a PATH value, with the ":" of this platform. An unset or empty PATH gives
// `dir` alone: an empty entry would mean the current directory.
std::string PathWithFirst(std::string_view dir, const std::optional<std::string>& previous);

// Wipes a command-line word in the process's own argument memory, so that the process list
// (/proc/PID/cmdline, ps) no longer shows it.
void EraseArgument(char* word);

}  // namespace burrow::platform
