#include "app/Login.h"

namespace burrow {

void WriteConnecting(platform::Console& console) {
  console.WriteLine();
  console.WriteLine("尝试连接到SSH服务器...");
}

std::optional<std::string> LoginFailureLine(const std::exception_ptr& error) {
  // The first kind that matches decides, in this order.
  try {
    std::rethrow_exception(error);
  } catch (const ssh::LibSshInitException&) {
    // The binding has already written "*** Error:" and the loader's message.
    return "初始化出错，可能是该电脑缺少libssh或其依赖项。";
  } catch (const ssh::SshConnectException&) {
    return "连接到SSH服务器失败，可能是你输入的SSH服务器IP地址、域名或端口有错";
  } catch (const ssh::SshCreateException&) {
    return "创建SSH对象失败";
  } catch (const ssh::SshLoginException&) {
    return std::nullopt;
  } catch (const ssh::SshOptionsException&) {
    return "初始化SSH对象失败：参数设置异常，比如IPv6地址应该用“[]”表示";
  } catch (const ssh::ArgumentNullException& e) {
    return "出现参数为空的错误，参数名：" + e.ParamName();
  } catch (const ssh::ArgumentException&) {
    // The only other argument error is the port outside 22 to 65534.
    return "SSH服务器端口错误";
  } catch (const std::exception& e) {
    return "创建SSH会话对象失败：" + std::string(e.what());
  } catch (...) {
    return "创建SSH会话对象失败：unknown error";
  }
}

std::unique_ptr<ssh::LibSsh_Session> LoginFirstSession(LoginInfo& login, platform::Console& console,
                                                       const PasswordPrompt& askPassword,
                                                       const SessionMaker& makeSession) {
  for (;;) {
    try {
      if (makeSession) return makeSession(login);
      return std::make_unique<ssh::LibSsh_Session>(login.Host, login.Port, login.User, login.Passwd);
    } catch (...) {
      if (std::optional<std::string> line = LoginFailureLine(std::current_exception())) {
        console.WriteLine(*line);
        return nullptr;
      }
    }
    // Refused: only the password is asked for again, also when it came from the command line.
    console.WriteLine(kLoginRefusedLine);
    login.Passwd.clear();
    login.Passwd = askPassword();
    WriteConnecting(console);
  }
}

}  // namespace burrow
