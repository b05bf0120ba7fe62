#include "platform/Library.h"

#include <dlfcn.h>

#include <optional>
#include <system_error>

#include "platform/Environment.h"

namespace burrow::platform {

Library Library::Load(const std::string& nameOrPath) {
  // RTLD_NOW makes an unresolved symbol fail here, not at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving those of libraries loaded afterwards.
  void* handle = dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    throw LibraryLoadException(error ? error : nameOrPath + ": cannot be loaded");
  }
  return Library(handle, nameOrPath);
}

Library Library::LoadPreferBesideExecutable(const std::filesystem::path& file, const std::string& name) {
  // An executable whose folder is unknown has nothing beside it: never the working directory.
  if (const std::optional<std::string> folder = ExecutableDir()) {
    const std::filesystem::path beside = std::filesystem::path(*folder) / file;
    std::error_code ignored;
    if (std::filesystem::exists(beside, ignored)) return Load(beside.string());
  }
  return Load(name);
}

void* Library::Find(const char* symbol) const {
  // A symbol's value could legitimately be null, but no function's is.
  return dlsym(handle_, symbol);
}

}  // namespace burrow::platform
