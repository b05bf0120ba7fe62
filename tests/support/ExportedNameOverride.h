#pragma once

#include <string>

#include "ssh/LibSshApis.h"

namespace burrow::test {

// For its lifetime, the binding looks `function` (libssh's name) up under `name` instead: a
// libssh that lacks that function, e.g. under a name it does not export. The end of the scope
// restores the function's own name.
class ExportedNameOverride {
 public:
  ExportedNameOverride(const char* function, const std::string& name) : function_(function) {
    ssh::LibSshApis::SetExportedNameForTest(function_, name);
  }
  ~ExportedNameOverride() { ssh::LibSshApis::SetExportedNameForTest(function_, ""); }
  ExportedNameOverride(const ExportedNameOverride&) = delete;
  ExportedNameOverride& operator=(const ExportedNameOverride&) = delete;

 private:
  const char* function_;
};

}  // namespace burrow::test
