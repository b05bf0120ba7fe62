/*
 * Pins down how command-line words become the fields that start-up reads. Two table tests call
 * ParseBind and ParseServer directly on an object built from no words, which isolates the value
 * syntax from the option scan. The other tests hand a whole word list to the constructor and read
 * the public fields back. Parsing throws nothing for malformed values in these cases: a port that
 * can't be read falls back to 7000 for bind and 22 for the server, and an option without a
 * following word has no effect.
 */
#include "app/CommandArgs.h"

#include <gtest/gtest.h>

namespace burrow {
namespace {

using Words = std::vector<std::string>;

TEST(CommandArgsTest, ParseBindTable) {
  struct Case { std::string value; bool any; uint16_t port; };
  // Blanks, U+3000 included, are dropped around the parts of a value with a colon, but " any"
  // without a colon is compared as it stands and doesn't match. "any:0" keeps port 0, whereas
  // 65536 is one more than uint16_t can hold and gives 7000.
  const Case cases[] = {
      {"any", true, 7000},
      {"ANY", true, 7000},
      {"0.0.0.0", true, 7000},
      {"127.0.0.1", false, 7000},
      {"808", false, 7000},
      {":808", false, 808},
      {"any:808", true, 808},
      {"any : 808", true, 808},
      {"\u3000aNy\t:\u3000808 ", true, 808},
      {"0.0.0.0:808", true, 808},
      {"192.0.2.7:808", false, 808},
      {"any:0", true, 0},
      {"any:", true, 7000},
      {"any:abc", true, 7000},
      {"any:65536", true, 7000},
      {" any", false, 7000},
      {"[::]:808", false, 7000},
      {"", false, 7000},
  };
  for (const auto& c : cases) {
    // A fresh object for each row, because BindAny set by one row would still be true in the next.
    CommandArgs args({});
    // Start from a port that no row expects, so that a result of 7000 proves ParseBind wrote it
    // and didn't just leave the field alone.
    args.BindPort = 1;
    args.ParseBind(c.value);
    EXPECT_EQ(args.BindAny, c.any) << c.value;
    EXPECT_EQ(args.BindPort, c.port) << c.value;
  }
}

TEST(CommandArgsTest, ParseBindNeverClearsBindAny) {
  CommandArgs args({});
  args.ParseBind("any:808");
  // The address is not an "any" form, yet the true from the first call stays; the two fields
  // follow different rules on a second call.
  args.ParseBind("127.0.0.1");
  EXPECT_TRUE(args.BindAny);
  EXPECT_EQ(args.BindPort, 7000);  // no colon: the port goes back to 7000
}

TEST(CommandArgsTest, ParseServerTable) {
  struct Case { std::string value; std::string host; uint16_t port; };
  // The rows agree with a split at the last colon: "::1" gives host ":" and port 1. Brackets are
  // stripped after the split, so "[::1]" becomes "[:" and "1]", which leaves host ":" and the
  // fallback port 22. An IPv6 address therefore needs both brackets and a port.
  const Case cases[] = {
      {"srv", "srv", 22},
      {"srv:222", "srv", 222},
      {"srv : 222", "srv", 222},
      {"\u3000srv\u3000:\u3000222\u3000", "srv", 222},
      {" srv", " srv", 22},
      {"srv:", "srv", 22},
      {"srv:abc", "srv", 22},
      {"srv:0", "srv", 0},
      {"srv:21", "srv", 21},
      {"srv:65535", "srv", 65535},
      {"srv:65536", "srv", 22},
      {"srv:+0222", "srv", 222},
      {"[::1]:222", "::1", 222},
      {"[::1]", ":", 22},
      {"::1", ":", 1},
      {":222", "", 222},
      {"[]", "", 22},
      {"[[srv]]:22", "srv", 22},
      {"http://srv:222", "http://srv", 222},
  };
  for (const auto& c : cases) {
    CommandArgs args({});
    args.ParseServer(c.value);
    EXPECT_EQ(args.ServerHost, c.host) << c.value;
    EXPECT_EQ(args.ServerPort, c.port) << c.value;
  }
}

TEST(CommandArgsTest, NoOptionsKeepTheDefaults) {
  // An option name as the sole word has no value after it, so it counts for nothing.
  for (const Words& words : {Words{}, Words{"--bind"}, Words{"--user"}, Words{"srv"}}) {
    const CommandArgs args(words);
    EXPECT_EQ(args.User, std::nullopt);
    EXPECT_EQ(args.Passwd, std::nullopt);
    EXPECT_EQ(args.ServerHost, std::nullopt);
    EXPECT_EQ(args.BindPort, 7000);
    // 0 means that no server was given; ParseServer would have written 22 for a host without a
    // port.
    EXPECT_EQ(args.ServerPort, 0);
    EXPECT_FALSE(args.BindAny);
    EXPECT_TRUE(args.PasswdWordIndexes.empty());
  }
}

TEST(CommandArgsTest, EveryOptionTakesTheNextWordUntrimmed) {
  const CommandArgs args({"--bind", "any:8080", "--user", " bob ", "--passwd", " pw ", "--ssh", "srv:2222"});
  EXPECT_TRUE(args.BindAny);
  EXPECT_EQ(args.BindPort, 8080);
  EXPECT_EQ(args.User, " bob ");
  EXPECT_EQ(args.Passwd, " pw ");
  EXPECT_EQ(args.ServerHost, "srv");
  EXPECT_EQ(args.ServerPort, 2222);
  // Indexes count from 0 over the words passed in, values included: " pw " is word 5. The index is
  // that of the value, not of "--passwd".
  EXPECT_EQ(args.PasswdWordIndexes, std::vector<std::size_t>{5});
}

TEST(CommandArgsTest, AValueThatLooksLikeAnOptionIsStillAValue) {
  // "--user" consumes "--passwd" as its value, which leaves "secret" as a lone last word that is
  // skipped and not recorded as a password.
  const CommandArgs args({"--user", "--passwd", "secret"});
  EXPECT_EQ(args.User, "--passwd");
  EXPECT_EQ(args.Passwd, std::nullopt);
  EXPECT_TRUE(args.PasswdWordIndexes.empty());
}

TEST(CommandArgsTest, TheLastWordIsNeverAnOption) {
  const CommandArgs args({"--user", "bob", "--bind"});
  EXPECT_EQ(args.User, "bob");
  EXPECT_EQ(args.BindPort, 7000);
}

TEST(CommandArgsTest, OptionsAreCaseSensitiveAndUnknownWordsAreSkippedOneByOne) {
  // --BIND is skipped; the word after it is then a word of its own: here an option.
  const CommandArgs args({"--BIND", "--user", "bob", "--passwd=pw", "x", "--Server", "srv", "--bind="});
  EXPECT_EQ(args.User, "bob");
  // "--passwd=pw" is not split at the equals sign, so it is one unknown word. "srv" is likewise
  // skipped by itself after the unknown "--Server".
  EXPECT_EQ(args.Passwd, std::nullopt);
  EXPECT_EQ(args.ServerHost, std::nullopt);
  EXPECT_EQ(args.BindPort, 7000);
}

TEST(CommandArgsTest, RepeatsApplyFromLeftToRight) {
  const CommandArgs args({"--ssh", "one:222", "--server", "two", "--bind", "any", "--bind", "127.0.0.1:900",
                          "--passwd", "a", "--passwd", "b", "--user", "x", "--user", "y"});
  EXPECT_EQ(args.ServerHost, "two");
  // "--ssh" and "--server" write the same fields. "two" has no port, so 22 replaces the earlier
  // 222.
  EXPECT_EQ(args.ServerPort, 22);
  EXPECT_TRUE(args.BindAny);
  EXPECT_EQ(args.BindPort, 900);
  EXPECT_EQ(args.Passwd, "b");
  EXPECT_EQ(args.User, "y");
  // Both password words are recorded, not just the "b" that wins, since each of them holds a
  // password.
  EXPECT_EQ(args.PasswdWordIndexes, (std::vector<std::size_t>{9, 11}));
}

}  // namespace
}  // namespace burrow
