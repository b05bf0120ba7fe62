#include "ssh/LibSshApis.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/ChildRun.h"
#include "support/ExportedNameOverride.h"
#include "support/SshServer.h"
#include "support/TestEnvironment.h"
#include "ssh/Session.h"

namespace burrow::ssh {
namespace {

using Api = LibSshApis;

TEST(RetCboolTest, EqualsHoldsOnlyForTheMatchingBoolean) {
  struct Case { int32_t status; bool argument; bool expected; };
  // Status 0 matches true and -1 matches false. Other numbers such as 1 and -127 match neither, so
  // a failed Equals(true) does not imply Equals(false).
  const Case cases[] = {
      {0, true, true}, {0, false, false}, {-1, true, false}, {-1, false, true},
      {1, true, false}, {1, false, true}, {-127, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RET_CBOOL{c.status}.Equals(c.argument), c.expected) << c.status << " vs " << c.argument;
  }
}

TEST(RetCboolTest, EqualsIsFalseForValuesOfAnyOtherKind) {
  // Both statuses that do match a boolean are tried, so a false result comes from the kind of the
  // argument. If an int were converted to bool, status 0 would equal 1 and status -1 would equal
  // 0.
  for (int32_t status : {0, -1}) {
    const RET_CBOOL value{status};
    EXPECT_FALSE(value.Equals(RET_CBOOL{status})) << status;
    EXPECT_FALSE(value.Equals(status)) << status;
    EXPECT_FALSE(value.Equals(0)) << status;
    EXPECT_FALSE(value.Equals(1)) << status;
  }
}

using test::ExportedNameOverride;

TEST(LibSshApisTest, AMissingFunctionFailsEachCallWithTheLookupErrorAndOthersKeepWorking) {
  ssh_session session = Api::SSH_New();
  ASSERT_NE(session, nullptr);
  {
    ExportedNameOverride missing("ssh_get_status", "ssh_get_status_absent");
    // The second round shows that a failed lookup fails again on the next call and does not leave
    // a half-resolved function behind.
    for (int call = 0; call < 2; ++call) {
      try {
        Api::SSH_Get_Status(session);
        ADD_FAILURE() << "call " << call << " did not fail";
      } catch (const LibSshLookupException& e) {
        EXPECT_STREQ(e.what(),
                     "Unable to find an entry point named 'ssh_get_status_absent' in shared library 'libssh.so.4'.");
      }
    }
    EXPECT_FALSE(Api::SSH_Is_Connected(session));
  }
  // With the override gone the same function has to resolve again, so the earlier failure must not
  // stick. A session that never connected has no status flag set, hence 0.
  EXPECT_EQ(Api::SSH_Get_Status(session), 0);
  Api::SSH_Free(session);
}

TEST(LibSshApisTest, TextReachesLibsshCutAtItsFirstNulAndAbsentTextAsNull) {
  ssh_session session = Api::SSH_New();
  ASSERT_NE(session, nullptr);
  // libssh refuses a null host, and takes an empty-looking one cut at its NUL as empty: refused too.
  EXPECT_TRUE(Api::SSH_Options_Set(session, Api::SSH_OPTIONS_HOST, SshText(nullptr)).Equals(false));
  // The explicit length keeps the NUL and the four letters after it in the view; without it the
  // view would end at the NUL with length 0.
  EXPECT_TRUE(Api::SSH_Options_Set(session, Api::SSH_OPTIONS_HOST, std::string_view("\0host", 5)).Equals(false));
  EXPECT_TRUE(Api::SSH_Options_Set(session, Api::SSH_OPTIONS_HOST, "127.0.0.1").Equals(true));
  Api::SSH_Free(session);
}

// A libssh without ssh_channel_open_forward still connects and logs in; only the forward fails.
TEST(LibSshApisTest, ALibsshLackingTheForwardStillLogsIn) {
  BURROW_REQUIRE_SSH_SERVER();
  test::SshServer server;
  server.Start();
  server.TrustKey();
  const test::TestAccount account = *test::TestAccountFromEnv();

  // Set before the session is built, so the whole login runs while the function is missing.
  ExportedNameOverride missing("ssh_channel_open_forward", "ssh_channel_open_forward_absent");
  LibSsh_Session session(test::SshServer::kHost, server.Port(), account.user, account.passwd);
  // Declared after the session, the lock is released before the session's destructor runs.
  std::lock_guard lock(session.CallLock());
  ssh_channel channel = Api::SSH_Channel_New(session.Handle());
  ASSERT_NE(channel, nullptr);
  for (int call = 0; call < 2; ++call) {
    EXPECT_THROW(Api::SSH_Channel_Open_Forward(channel, "127.0.0.1", 1, "localhost", 5555), LibSshLookupException)
        << "call " << call;
  }
  EXPECT_TRUE(Api::SSH_Is_Connected(session.Handle()));
  Api::SSH_Channel_free(channel);
}

// The child side of the missing-libssh test: it runs only where libssh cannot be loaded.
constexpr const char* kHiddenLibsshChild = "BURROW_TEST_HIDDEN_LIBSSH_CHILD";

void ChildSideFirstCallReportsOnceAndLaterCallsFailSilently() {
  // The binding writes to the process's standard output: catch it in a file.
  const std::string captured = (test::ScratchDir() / "binding-output").string();
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int savedOut = dup(STDOUT_FILENO);
  ASSERT_GE(file, 0);
  dup2(file, STDOUT_FILENO);

  std::string firstError, afterFirst, secondError, afterSecond;
  try {
    Api::SSH_New();
  } catch (const LibSshInitException& e) {
    firstError = e.what();
  }
  afterFirst = test::ReadFile(captured);
  try {
    Api::SSH_Is_Connected(nullptr);
  } catch (const LibSshInitException& e) {
    secondError = e.what();
  }
  afterSecond = test::ReadFile(captured);
  dup2(savedOut, STDOUT_FILENO);
  close(file);

  // The loader says the same when asked again.
  ASSERT_EQ(dlopen("libssh.so.4", RTLD_NOW | RTLD_LOCAL), nullptr);
  const std::string loaderMessage = dlerror();
  EXPECT_EQ(firstError, loaderMessage);
  EXPECT_EQ(afterFirst, "*** Error:\n" + loaderMessage + "\n");
  EXPECT_EQ(secondError, loaderMessage);
  EXPECT_EQ(afterSecond, afterFirst);
}

// The variable exists for its initializer, which registers the child-side test while the program
// starts, before the runner selects tests.
[[maybe_unused]] const bool g_childSideRegistered = test::RegisterChildSideTest(
    kHiddenLibsshChild, "LibSshMissingChildSide", "FirstCallReportsOnceAndLaterCallsFailSilently",
    ChildSideFirstCallReportsOnceAndLaterCallsFailSilently);

TEST(LibSshMissingTest, TheFirstCallReportsTheLoadersMessageOnceAndEveryCallFails) {
  if (const std::string reason = test::HideLibsshUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  const test::ChildResult child = test::RunSelfWithLibsshHidden(kHiddenLibsshChild, "LibSshMissingChildSide.*");
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  // A filter that matches no test also exits with 0, so the summary must show that one test really
  // ran and passed.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out;
}

}  // namespace
}  // namespace burrow::ssh
