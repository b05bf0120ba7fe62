#include "platform/Environment.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace burrow::platform {

std::optional<std::string> ExecutableDir() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return exe.parent_path().string();
}

std::optional<std::string> GetPath() {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void SetPath(const std::string& value) { setenv("PATH", value.c_str(), 1); }

// A lone "/" survives as the root: "/" and "/lib/" give "/lib". An empty `first` makes the result
// relative: "" and "/b" give "b".
std::string JoinPath(std::string_view first, std::string_view second) {
  std::string joined(first);
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  while (!second.empty() && second.front() == '/') second.remove_prefix(1);
  while (!second.empty() && second.back() == '/') second.remove_suffix(1);
  if (joined.empty()) return std::string(second);
  if (second.empty()) return joined;
  if (joined.back() != '/') joined += '/';
  joined += second;
  return joined;
}

std::string PathWithFirst(std::string_view dir, const std::optional<std::string>& previous) {
  std::string path(dir);
  if (previous && !previous->empty()) {
    path += ':';
    path += *previous;
  }
  return path;
}

// The word reads as empty afterwards, so copy it first.
void EraseArgument(char* word) {
  if (word != nullptr) std::memset(word, 0, std::strlen(word));
}

}  // namespace burrow::platform
