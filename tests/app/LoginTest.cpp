#include "app/Login.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "support/ChildRun.h"
#include "support/SshServerSuite.h"
#include "support/TestEnvironment.h"

namespace burrow {
namespace {

using test::SshServer;

// A console whose output goes to a file that the test reads back.
class CapturedConsole {
 public:
  CapturedConsole() {
    static int counter = 0;
    path_ = (test::ScratchDir() / ("console-" + std::to_string(counter++))).string();
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    console_ = std::make_unique<platform::Console>(-1, fd_);
  }
  ~CapturedConsole() { close(fd_); }
  platform::Console& Get() { return *console_; }
  std::string Text() const { return test::ReadFile(path_); }

 private:
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<platform::Console> console_;
};

// Hands out the given passwords one per prompt, then finds that input has ended.
struct ScriptedPrompt {
  std::vector<std::string> answers;
  // Counts the answers handed out. The call that finds none left throws before the increment, so
  // it isn't counted.
  int asked = 0;
  PasswordPrompt AsPrompt() {
    // The returned prompt refers to this object, which therefore has to outlive it.
    return [this] {
      if (asked >= static_cast<int>(answers.size())) throw InputEndedException();
      return answers[asked++];
    };
  }
};

// What one refusal followed by another try writes. Two prompts that each lead to a new attempt
// give two copies.
const std::string kRefusedThenRetry = std::string(kLoginRefusedLine) + "\n\n尝试连接到SSH服务器...\n";

// The template keeps the exact exception type. Passing the error as a base class would slice it,
// and the login would choose its line for the wrong type.
template <typename E>
SessionMaker Throwing(E error) {
  // The return type is spelled out because a lambda that just throws would be deduced to return
  // void.
  return [error](const LoginInfo&) -> std::unique_ptr<ssh::LibSsh_Session> { throw error; };
}

TEST(LoginTest, EachFailureWritesItsLineAndEnds) {
  struct Case {
    const char* kind;
    SessionMaker maker;
    std::string line;
  };
  // Each exception type has its line. The last two rows share the general line, which ends with
  // the exception's own message; for "init" that message is not part of the console text.
  const Case cases[] = {
      {"init", Throwing(ssh::LibSshInitException("libssh.so.4: cannot open shared object file")),
       "初始化出错，可能是该电脑缺少libssh或其依赖项。"},
      {"connect", Throwing(ssh::SshConnectException()),
       "连接到SSH服务器失败，可能是你输入的SSH服务器IP地址、域名或端口有错"},
      {"create", Throwing(ssh::SshCreateException()), "创建SSH对象失败"},
      {"options", Throwing(ssh::SshOptionsException()),
       "初始化SSH对象失败：参数设置异常，比如IPv6地址应该用“[]”表示"},
      {"svrhost", Throwing(ssh::ArgumentNullException("svrhost")), "出现参数为空的错误，参数名：svrhost"},
      {"user", Throwing(ssh::ArgumentNullException("user")), "出现参数为空的错误，参数名：user"},
      {"passwd", Throwing(ssh::ArgumentNullException("passwd")), "出现参数为空的错误，参数名：passwd"},
      {"port", Throwing(ssh::ArgumentException("port error.")), "SSH服务器端口错误"},
      {"lookup", Throwing(ssh::LibSshLookupException("no ssh_new")), "创建SSH会话对象失败：no ssh_new"},
      {"other", Throwing(std::runtime_error("boom")), "创建SSH会话对象失败：boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    CapturedConsole console;
    // An answer is available, so a count of 0 proves that no prompt was made, not that the prompt
    // ran dry.
    ScriptedPrompt prompt{{"never asked"}};
    LoginInfo target{"h", 22, "u", "p"};
    EXPECT_EQ(LoginFirstSession(target, console.Get(), prompt.AsPrompt(), c.maker), nullptr);
    EXPECT_EQ(console.Text(), c.line + "\n");
    EXPECT_EQ(prompt.asked, 0);
  }
}

// The real constructor's argument errors, each with start-up's line, before libssh is touched.
TEST(LoginTest, ArgumentErrorsOfTheRealConstructorGetTheirLines) {
  struct Case { LoginInfo target; std::string line; };
  // The second row has both port 0 and an empty user, and it is the user that gets reported, so
  // that check comes before the one on the port. Port 65535 is refused here although the port
  // prompt accepts it.
  const Case cases[] = {
      {{"", 22, "u", "p"}, "出现参数为空的错误，参数名：svrhost"},
      {{"h", 0, "", "p"}, "出现参数为空的错误，参数名：user"},
      {{"h", 22, "u", ""}, "出现参数为空的错误，参数名：passwd"},
      {{"h", 21, "u", "p"}, "SSH服务器端口错误"},
      {{"h", 65535, "u", "p"}, "SSH服务器端口错误"},
  };
  // Copied from the const table, because LoginFirstSession takes the target by non-const reference
  // and may change its password.
  for (auto c : cases) {
    SCOPED_TRACE(c.line);
    CapturedConsole console;
    // No maker is given, so the real session constructor runs. These errors end the login without
    // asking for a password, hence no prompt either.
    EXPECT_EQ(LoginFirstSession(c.target, console.Get(), nullptr), nullptr);
    EXPECT_EQ(console.Text(), c.line + "\n");
  }
}

TEST(LoginTest, ARefusedLoginAsksForThePasswordAgainWithoutLimit) {
  CapturedConsole console;
  ScriptedPrompt prompt{{"second", "third"}};
  LoginInfo target{"h", 22, "u", "first"};
  std::vector<std::string> tried;
  // Records the password before throwing, so the list shows each attempt in order.
  const SessionMaker refuseAll = [&](const LoginInfo& t) -> std::unique_ptr<ssh::LibSsh_Session> {
    tried.push_back(t.Passwd);
    throw ssh::SshLoginException(1);
  };
  // Only the end of input stops it, and that is the prompt's to report.
  EXPECT_THROW(LoginFirstSession(target, console.Get(), prompt.AsPrompt(), refuseAll), InputEndedException);
  // The refused password is cleared before the next one is asked for. When the prompt throws,
  // "third" is already gone from the target.
  EXPECT_EQ(target.Passwd, "");
  EXPECT_EQ(tried, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(prompt.asked, 2);
  // Three refusals but two retries: the third refusal writes its line, and then the prompt throws
  // before a new attempt is announced.
  EXPECT_EQ(console.Text(), kRefusedThenRetry + kRefusedThenRetry + std::string(kLoginRefusedLine) + "\n");
}

class LoginWithServerTest : public test::SshServerTest {
 protected:
  LoginInfo Target(std::string passwd) { return {SshServer::kHost, server_.Port(), account_.user, passwd}; }
};

TEST_F(LoginWithServerTest, RefusedPasswordsAreAskedAgainAndTheLastOneLogsIn) {
  CapturedConsole console;
  ScriptedPrompt prompt{{"wrong-again", account_.passwd}};
  LoginInfo target = Target("wrong");
  // Taken before the login, so that an acceptance logged earlier can't satisfy the check at the
  // end.
  const size_t mark = server_.LogMark();
  std::unique_ptr<ssh::LibSsh_Session> session = LoginFirstSession(target, console.Get(), prompt.AsPrompt());
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->IsInvalid());
  EXPECT_EQ(prompt.asked, 2);
  // The target leaves with the password that worked, not the one it came with, so the caller can
  // use it again.
  EXPECT_EQ(target.Passwd, account_.passwd);
  EXPECT_EQ(target.Host, SshServer::kHost);
  EXPECT_EQ(target.User, account_.user);
  // Two refusals, each followed by a retry, and nothing further: a successful login writes no line
  // of its own.
  EXPECT_EQ(console.Text(), kRefusedThenRetry + kRefusedThenRetry);
  EXPECT_TRUE(server_.WaitForLog("Accepted password for " + account_.user, mark));
}

TEST_F(LoginWithServerTest, AnUnknownKeyEndsWithTheConnectLineAndNoPrompt) {
  server_.LeaveKeyUnknown();
  CapturedConsole console;
  // The right password is at hand, so the failure can only come from the key. The count of 0 shows
  // that it isn't taken for a refused login.
  ScriptedPrompt prompt{{account_.passwd}};
  LoginInfo target = Target(account_.passwd);
  EXPECT_EQ(LoginFirstSession(target, console.Get(), prompt.AsPrompt()), nullptr);
  EXPECT_EQ(console.Text(), "连接到SSH服务器失败，可能是你输入的SSH服务器IP地址、域名或端口有错\n");
  EXPECT_EQ(prompt.asked, 0);
}

// Without libssh the binding's two lines come first, then start-up's own.
constexpr const char* kLoginChildGate = "BURROW_TEST_LOGIN_HIDDEN_LIBSSH_CHILD";

void ChildSideLoginWithoutLibssh() {
  CapturedConsole console;
  // All four values pass the constructor's argument checks, which run before libssh is touched;
  // otherwise the test would end at one of those.
  LoginInfo target{"127.0.0.1", 22, "u", "p"};
  EXPECT_EQ(LoginFirstSession(target, console.Get(), nullptr), nullptr);
  // Just start-up's line is here. The binding's lines go to standard output, where the parent
  // process looks for them.
  EXPECT_EQ(console.Text(), "初始化出错，可能是该电脑缺少libssh或其依赖项。\n");
}

// Registration has to happen before the tests run, so it is done while this variable is
// initialised; its value is not needed.
[[maybe_unused]] const bool g_loginChildRegistered = test::RegisterChildSideTest(
    kLoginChildGate, "LoginChildSide", "WithoutLibssh", ChildSideLoginWithoutLibssh);

TEST(LoginTest, WithoutLibsshTheBindingsLinesComeBeforeTheInitialisationLine) {
  // An empty reason means that the library can be hidden on this system.
  if (const std::string reason = test::HideLibsshUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  const test::ChildResult child = test::RunSelfWithLibsshHidden(kLoginChildGate, "LoginChildSide.*");
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  // The binding wrote to standard output, which the child's gtest output shares: the loader's
  // message names the library file.
  EXPECT_NE(child.out.find("*** Error:\n" + test::SystemLibsshPath().string() + ": "), std::string::npos)
      << child.out;
  // An exit code of 0 is not enough, because a gtest run whose filter matches nothing also
  // succeeds.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out;
}

}  // namespace
}  // namespace burrow
