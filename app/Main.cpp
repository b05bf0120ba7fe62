#include "app/Main.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/CommandArgs.h"
#include "app/Login.h"
#include "app/Prompts.h"
#include "app/StatusLine.h"
#include "platform/Environment.h"
#include "proxy/ProxyMain.h"
#include "ssh/SessionPool.h"

namespace burrow {
namespace {

constexpr std::string_view kInputEnded = "输入已结束，无法完成启动，程序退出";
constexpr uint16_t kDefaultBindPort = 7000;
constexpr auto kStopPollInterval = std::chrono::milliseconds(500);

// The lib folder beside the executable goes first on PATH, before anything is printed.
void PutLibFolderFirstOnPath() {
  const std::string lib = platform::JoinPath(platform::ExecutableDir().value_or("."), "lib");
  platform::SetPath(platform::PathWithFirst(lib, platform::GetPath()));
}

void WriteBanner(platform::Console& console) {
  console.WriteLine("==================================================================");
  console.WriteLine(" 欢迎使用SSH隧道型代理服务器，支持的协议包括http、socks4和socks5");
  console.WriteLine(" 本程序通过SSH隧道进行数据传输，由SSH主机向目标网络进行数据转发");
  console.WriteLine(" 本程序旨在提升数据传输的安全性，不对实际使用作任何预设和担责");
  console.WriteLine("------------------------------------------------------------------");
  console.WriteLine("==================================================================");
  console.WriteLine();
}

void WaitForExitKey(platform::Console& console) {
  console.WriteLine("*** 按任意键退出 ***");
  // Without a terminal there is nobody to press a key.
  if (console.InputIsTerminal()) console.ReadKey();
}

}  // namespace

int Main(int argc, char** argv) {
  // A closed peer is an error return, never a signal.
  std::signal(SIGPIPE, SIG_IGN);
  platform::Console& console = platform::Console::Std();

  PutLibFolderFirstOnPath();
  WriteBanner(console);

  LoginInfo login;
  uint16_t bindPort = 0;
  bool bindAny = false;
  {
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const CommandArgs args(words);
    // The password is copied: take it out of the process list at once.
    for (const std::size_t index : args.PasswdWordIndexes) platform::EraseArgument(argv[index + 1]);
    login.Host = args.ServerHost.value_or("");
    login.Port = args.ServerPort;
    login.User = args.User.value_or("");
    login.Passwd = args.Passwd.value_or("");
    bindPort = args.BindPort;
    bindAny = args.BindAny;
  }

  std::unique_ptr<ssh::LibSsh_Session> session;
  try {
    PromptMissing(console, login);
    WriteConnecting(console);
    session = LoginFirstSession(login, console, [&console] { return PromptPassword(console, ""); });
  } catch (const InputEndedException&) {
    // The prompt is still on its line: end it, then say why start-up stops.
    console.WriteLine();
    console.WriteLine(kInputEnded);
    return 1;
  }
  // Every failure of the login but a refused password has written its line: no closing line.
  if (!session) {
    WaitForExitKey(console);
    return 0;
  }

  console.WriteLine("连接成功，开始启动代理服务...");
  console.WriteLine();

  const uint16_t port = bindPort == 0 ? kDefaultBindPort : bindPort;
  proxy::ProxyMain::Port = port;
  // From here on the pool owns the first session; nothing here releases it, not even at exit.
  ssh::SshSessionPool::Init(std::shared_ptr<ssh::LibSsh_Session>(std::move(session)), login.Host, login.Port,
                            login.User, login.Passwd);

  if (proxy::ProxyMain::TryStart(!bindAny)) {
    // It ends by itself once the server has stopped, and never holds the process open.
    std::thread(OutputRuningInfo).detach();
    console.WriteLine("** 代理服务启动成功！");
    console.WriteLine(std::string("-> 绑定地址：") + (bindAny ? "0.0.0.0" : "127.0.0.1") + "，端口：" +
                      std::to_string(port));
    console.WriteLine();
    console.WriteLine();
    while (!proxy::ProxyMain::IsStop()) std::this_thread::sleep_for(kStopPollInterval);
  } else {
    // TryStart has written its own two lines.
    console.WriteLine("* 代理服务启动失败");
    console.WriteLine();
  }

  console.WriteLine("==== SSH隧道已关闭，代理服务已退出 ====");
  proxy::ProxyMain::Stop();
  WaitForExitKey(console);
  return 0;
}

}  // namespace burrow
