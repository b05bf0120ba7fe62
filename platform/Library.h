#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace burrow::platform {

// A shared library could not be loaded; the message is the loader's own.
class LibraryLoadException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A shared library loaded at run time. It stays loaded until the process ends.
class Library {
 public:
  // Loads `file` beside the executable (a relative path such as "lib/libssh.so.4") when that
  // file exists, otherwise `name` through the system's library search.
  static Library LoadPreferBesideExecutable(const std::filesystem::path& file, const std::string& name);

  // Loads a library by path or by name; throws LibraryLoadException with dlerror()'s text.
  static Library Load(const std::string& nameOrPath);

  // The address of an exported symbol, or null when the library lacks it.
  void* Find(const char* symbol) const;

  // The path or name it was loaded under, for messages.
  const std::string& Name() const { return name_; }

 private:
  Library(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_;
  std::string name_;
};

}  // namespace burrow::platform
