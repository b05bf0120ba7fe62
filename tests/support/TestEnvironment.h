#pragma once

#include <filesystem>
#include <string>

namespace burrow::test {

// Every test binary runs in a private mount namespace (when it runs as root) in which the
// password database names a temporary home for the current user. libssh finds ~/.ssh through
// that database, so the real known-hosts files are never read or written by a test.
bool HavePrivateHome();

// The temporary home and its .ssh folder (empty paths without a private home).
const std::filesystem::path& PrivateHome();
std::filesystem::path PrivateSshDir();

// A scratch folder that lives as long as the test binary.
const std::filesystem::path& ScratchDir();

// The whole content of a file, as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace burrow::test
