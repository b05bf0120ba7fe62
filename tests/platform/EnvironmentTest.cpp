/*
 * Checks the helpers for the program's folder, for joining paths, for reading and changing PATH,
 * and for wiping a command-line argument.
 */
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace burrow::platform {
namespace {

TEST(EnvironmentTest, ExecutableDirIsTheFolderOfTheRunningBinary) {
  // Resolves symbolic links, so the expected folder is that of the real file.
  const std::filesystem::path self = std::filesystem::canonical(program_invocation_name);
  EXPECT_EQ(ExecutableDir(), self.parent_path().string());
}

TEST(EnvironmentTest, JoinPathPutsOneSeparatorBetween) {
  struct Case { std::string_view first, second, joined; };
  const Case cases[] = {
      {"/opt/burrow", "lib", "/opt/burrow/lib"},
      {"/opt/burrow/", "lib", "/opt/burrow/lib"},
      {"/opt/burrow", "/lib/", "/opt/burrow/lib"},
      {"/", "lib", "/lib"},
      {"", "lib", "lib"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.first, c.second), c.joined) << c.first << " + " << c.second;
}

// An empty entry in PATH means the current directory, so an unset or empty old value must not
// leave a trailing colon.
TEST(EnvironmentTest, PathWithFirstUsesTheColonAndNoEmptyEntry) {
  EXPECT_EQ(PathWithFirst("/x/lib", std::string("/usr/bin:/bin")), "/x/lib:/usr/bin:/bin");
  EXPECT_EQ(PathWithFirst("/x/lib", std::nullopt), "/x/lib");
  EXPECT_EQ(PathWithFirst("/x/lib", std::string()), "/x/lib");
}

TEST(EnvironmentTest, PathIsReadAndReplaced) {
  // PATH belongs to the whole process, so it is put back at the end, with unset kept distinct from
  // empty.
  const std::optional<std::string> saved = GetPath();
  unsetenv("PATH");
  EXPECT_EQ(GetPath(), std::nullopt);
  SetPath("/a:/b");
  EXPECT_EQ(GetPath(), "/a:/b");
  EXPECT_STREQ(std::getenv("PATH"), "/a:/b");
  if (saved) SetPath(*saved); else unsetenv("PATH");
}

TEST(EnvironmentTest, EraseArgumentLeavesNothingOfTheWord) {
  char word[] = "s3cret";
  EraseArgument(word);
  // sizeof counts the terminator, so all 7 bytes of the array are compared.
  EXPECT_EQ(std::string(word, sizeof word), std::string(sizeof word, '\0'));
  EraseArgument(nullptr);
}

}  // namespace
}  // namespace burrow::platform
