/*
 * Wraps dlopen and dlsym: Load turns a loader failure into an exception, and
 * LoadPreferBesideExecutable only chooses what Load is given.
 */
#include "platform/Library.h"

#include <dlfcn.h>

#include <system_error>

namespace burrow::platform {
namespace {

std::filesystem::path ExecutableDirectory() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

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
  const std::filesystem::path folder = ExecutableDirectory();
  std::error_code ignored;
  // A file that exists but does not load throws; `name` is not tried then.
  if (!folder.empty() && std::filesystem::exists(folder / file, ignored)) return Load((folder / file).string());
  return Load(name);
}

void* Library::Find(const char* symbol) const {
  // A symbol's value could legitimately be null, but no function's is.
  return dlsym(handle_, symbol);
}

}  // namespace burrow::platform
