// Real curl through the running program, over every kind of client the proxy speaks, to an HTTP
// server on 127.0.0.1 reached through the test sshd: downloads and uploads checked byte for byte,
// a forward that the SSH server refuses, and plain-HTTP connections that carry two requests.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildRun.h"
#include "support/HttpOrigin.h"
#include "support/LocalServers.h"
#include "support/ServingProxyTest.h"
#include "support/TestEnvironment.h"

namespace burrow {
namespace {

using test::HttpOrigin;
using test::ReadFile;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr size_t kLargeBody = 8 << 20;

std::string RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, size - i));
  }
  return bytes;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Equal bytes, or where and how they differ (never the megabytes themselves).
testing::AssertionResult SameBytes(const std::string& expected, const std::optional<std::string>& got) {
  if (!got) return testing::AssertionFailure() << "nothing arrived";
  if (*got == expected) return testing::AssertionSuccess();
  const auto differ = std::mismatch(expected.begin(), expected.end(), got->begin(), got->end());
  return testing::AssertionFailure() << got->size() << " bytes instead of " << expected.size()
                                     << ", the first difference at offset " << (differ.first - expected.begin());
}

// A host name that means 127.0.0.1 and nothing else, for clients that leave the name to the
// proxy (the SSH server resolves it). It is added to the hosts file of this binary's private
// mount namespace. Empty when that cannot be done, with the reason in `why`.
std::string LoopbackHostName(std::string& why) {
  static const std::string kName = "burrow-destination.test";
  static const std::string failure = [] () -> std::string {
    if (!test::HavePrivateHome()) return "no private mount namespace to give the hosts file a name in";
    const auto copy = test::ScratchDir() / "hosts";
    WriteFile(copy, ReadFile("/etc/hosts") + "\n127.0.0.1 " + kName + "\n");
    if (mount(copy.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      return std::string("bind-mounting the hosts file: ") + std::strerror(errno);
    }
    return {};
  }();
  why = failure;
  return failure.empty() ? kName : std::string();
}

std::string LoopbackProxy(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One run of curl: never ~/.curlrc (-q), quiet but for errors, an HTTP error fails it, and no
// environment setting may take 127.0.0.1 out of the proxy's hands.
test::ChildResult Curl(const std::vector<std::string>& args) {
  test::ChildSpec child;
  child.argv = {kCurl, "-q", "-sS", "--fail", "--noproxy", ""};
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  return test::RunChild(child);
}

// How one kind of client reaches the proxy, and what curl makes of the proxy's answer when the
// SSH server refuses the forward (nothing listens at the destination).
struct CurlMode {
  const char* name;
  std::vector<std::string> (*proxyArgs)(uint16_t proxyPort);
  bool byName;  // the URL names the destination by host name, which the proxy passes on
  int refusedExit;
  const char* refusedText;  // in curl's error line
};

void PrintTo(const CurlMode& mode, std::ostream* os) { *os << mode.name; }

const CurlMode kModes[] = {
    // 5B, request rejected.
    {"Socks4", [](uint16_t p) { return std::vector<std::string>{"--socks4", LoopbackProxy(p)}; }, false, 97, "(91)"},
    // REP 05, connection refused.
    {"Socks5", [](uint16_t p) { return std::vector<std::string>{"--socks5", LoopbackProxy(p)}; }, false, 97, "(5)"},
    {"Socks5Hostname", [](uint16_t p) { return std::vector<std::string>{"--socks5-hostname", LoopbackProxy(p)}; },
     true, 97, "(5)"},
    // The connection is closed with no reply.
    {"PlainHttp", [](uint16_t p) { return std::vector<std::string>{"-x", "http://" + LoopbackProxy(p)}; }, false, 52,
     "Empty reply from server"},
    // 400 Bad Request.
    {"HttpConnect", [](uint16_t p) { return std::vector<std::string>{"-p", "-x", "http://" + LoopbackProxy(p)}; },
     false, 22, "400"},
};

class CurlThroughProxyTest : public test::ServingProxyTest {
 protected:
  CurlThroughProxyTest() : ServingProxyTest(kCurl) {}

  std::filesystem::path NewFile() {
    static int counter = 0;
    return test::ScratchDir() / ("curl-" + std::to_string(counter++));
  }

  // The curl arguments for `mode`, and the URL of `path` on `origin` as that mode names it.
  std::vector<std::string> ProxyArgs(const CurlMode& mode) { return mode.proxyArgs(burrow_->Port()); }
  static std::string Host(const CurlMode& mode) {
    std::string why;
    return mode.byName ? LoopbackHostName(why) : "127.0.0.1";
  }
  static std::string Url(const CurlMode& mode, const HttpOrigin& origin, std::string_view path) {
    return "http://" + Host(mode) + ":" + std::to_string(origin.Port()) + std::string(path);
  }
  // Skips the test when `mode` needs the host name and it cannot be had.
  static bool ModeUnavailable(const CurlMode& mode, std::string& why) {
    return mode.byName && LoopbackHostName(why).empty();
  }

  // The client went through the SSH server: since `mark`, it was asked for a forward to `port`,
  // by the name or address that the client gave.
  void ExpectForwardedTo(const std::string& host, uint16_t port, size_t mark) {
    const std::string forward = "target " + host + " port " + std::to_string(port);
    EXPECT_TRUE(server_.WaitForLog(forward, mark)) << forward << " is not in sshd's log:\n" << server_.LogSince(mark);
  }

  // Every tunnel has ended and given its session back, once the client's `connections` are
  // counted: the status line says so.
  void ExpectTunnelsEnded(int connections) {
    const std::string line = "请求次数：" + std::to_string(connections) + "，当前隧道数：00，";
    EXPECT_TRUE(burrow_->WaitForOutput(line)) << line << " never came:\n" << burrow_->OutputAfterBanner();
  }

};

class CurlModeTest : public CurlThroughProxyTest, public testing::WithParamInterface<CurlMode> {};

TEST_P(CurlModeTest, ADownloadOfSeveralMegabytesArrivesByteForByte) {
  const CurlMode& mode = GetParam();
  if (std::string why; ModeUnavailable(mode, why)) GTEST_SKIP() << why;
  HttpOrigin origin;
  const std::string body = RandomBytes(kLargeBody, 1);
  origin.Store("/download", body);
  const auto file = NewFile();
  const size_t mark = server_.LogMark();

  std::vector<std::string> args = ProxyArgs(mode);
  args.insert(args.end(), {"-o", file.string(), Url(mode, origin, "/download")});
  const test::ChildResult r = Curl(args);

  ASSERT_EQ(r.exitCode, 0) << r.err << "\nproxy:\n" << burrow_->Output();
  EXPECT_TRUE(SameBytes(body, ReadFile(file)));
  ASSERT_EQ(origin.Requests().size(), 1u);
  // A plain-HTTP request reaches the origin in origin form.
  EXPECT_EQ(origin.Requests()[0].target, "/download");
  ExpectForwardedTo(Host(mode), origin.Port(), mark);
  ExpectTunnelsEnded(1);
}

TEST_P(CurlModeTest, AnUploadOfSeveralMegabytesArrivesByteForByte) {
  const CurlMode& mode = GetParam();
  if (std::string why; ModeUnavailable(mode, why)) GTEST_SKIP() << why;
  HttpOrigin origin;
  const std::string body = RandomBytes(kLargeBody, 2);
  const auto file = NewFile();
  WriteFile(file, body);
  const size_t mark = server_.LogMark();

  std::vector<std::string> args = ProxyArgs(mode);
  args.insert(args.end(), {"-T", file.string(), Url(mode, origin, "/upload")});
  const test::ChildResult r = Curl(args);

  ASSERT_EQ(r.exitCode, 0) << r.err << "\nproxy:\n" << burrow_->Output();
  EXPECT_TRUE(SameBytes(body, origin.Stored("/upload")));
  ExpectForwardedTo(Host(mode), origin.Port(), mark);
  ExpectTunnelsEnded(1);
}

// The SSH server refuses the forward on a live session: the client hears so in its own protocol.
TEST_P(CurlModeTest, ARefusedForwardIsReportedToTheClient) {
  const CurlMode& mode = GetParam();
  if (std::string why; ModeUnavailable(mode, why)) GTEST_SKIP() << why;
  const uint16_t nothing = test::UnusedLoopbackPort();
  const size_t mark = server_.LogMark();

  std::vector<std::string> args = ProxyArgs(mode);
  args.push_back("http://" + Host(mode) + ":" + std::to_string(nothing) + "/");
  const test::ChildResult r = Curl(args);

  EXPECT_EQ(r.exitCode, mode.refusedExit) << r.err;
  EXPECT_NE(r.err.find(mode.refusedText), std::string::npos) << r.err;
  ExpectForwardedTo(Host(mode), nothing, mark);
  ExpectTunnelsEnded(1);
}

INSTANTIATE_TEST_SUITE_P(Modes, CurlModeTest, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<CurlMode>& info) { return std::string(info.param.name); });

// Two URLs in one curl call through the proxy as a plain HTTP proxy; curl's output is the
// number of new connections of each transfer, one line each.
struct TwoTransfers {
  test::ChildResult run;
  std::string first, second;  // the bodies received
};

class CurlPlainHttpTest : public CurlThroughProxyTest {
 protected:
  TwoTransfers FetchTwo(const std::string& firstUrl, const std::string& secondUrl,
                        std::vector<std::string> more = {}) {
    const auto first = NewFile(), second = NewFile();
    TwoTransfers result;
    // -v: curl says on standard error when it reuses a connection and when it tries again.
    more.insert(more.end(), {"-v", "-x", "http://" + LoopbackProxy(burrow_->Port()), "-w", "%{num_connects}\n", "-o",
                             first.string(), firstUrl, "-o", second.string(), secondUrl});
    result.run = Curl(more);
    result.first = ReadFile(first);
    result.second = ReadFile(second);
    return result;
  }
};

TEST_F(CurlPlainHttpTest, TwoRequestsForOneDestinationShareOneConnectionAndOneTunnel) {
  HttpOrigin origin;
  const std::string one = RandomBytes(2 << 20, 3), two = RandomBytes(2 << 20, 4);
  origin.Store("/one", one);
  origin.Store("/two", two);

  const TwoTransfers got = FetchTwo(origin.Url("/one"), origin.Url("/two"));

  ASSERT_EQ(got.run.exitCode, 0) << got.run.err << "\nproxy:\n" << burrow_->Output();
  // curl made one connection to the proxy and reused it for the second request...
  EXPECT_EQ(got.run.out, "1\n0\n");
  EXPECT_TRUE(SameBytes(one, got.first));
  EXPECT_TRUE(SameBytes(two, got.second));
  // ...and the proxy carried both over one tunnel: one connection at the origin.
  const auto requests = origin.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/one");
  EXPECT_EQ(requests[1].target, "/two");
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(origin.Connections(), 1);
  ExpectTunnelsEnded(1);
}

// The second request names another origin: the proxy ends the tunnel to the first one instead
// of handing it the request, and curl sends it again on a new connection, to the right origin.
TEST_F(CurlPlainHttpTest, ASecondRequestForAnotherDestinationStillArrivesThere) {
  HttpOrigin a, b;
  const std::string forA = RandomBytes(1 << 20, 5), forB = RandomBytes(1 << 20, 6);
  a.Store("/a", forA);
  b.Store("/b", forB);

  const TwoTransfers got = FetchTwo(a.Url("/a"), b.Url("/b"));

  ASSERT_EQ(got.run.exitCode, 0) << got.run.err << "\nproxy:\n" << burrow_->Output();
  // Otherwise this case would not be what it claims to be.
  EXPECT_NE(got.run.err.find("Re-using existing connection"), std::string::npos) << got.run.err;
  EXPECT_TRUE(SameBytes(forA, got.first));
  EXPECT_TRUE(SameBytes(forB, got.second));
  ASSERT_EQ(a.Requests().size(), 1u);
  EXPECT_EQ(a.Requests()[0].target, "/a");
  ASSERT_EQ(b.Requests().size(), 1u);
  EXPECT_EQ(b.Requests()[0].target, "/b");
  EXPECT_EQ(b.Requests()[0].host, "127.0.0.1:" + std::to_string(b.Port()));
  ExpectTunnelsEnded(2);
}

// A body is data, however much of it looks like proxy requests: lines for this destination, for
// others, and request heads, at every offset of the client's writes.
TEST_F(CurlPlainHttpTest, AnUploadOfLinesThatLookLikeProxyRequestsArrivesByteForByte) {
  HttpOrigin origin;
  const std::string self = "127.0.0.1:" + std::to_string(origin.Port());
  const std::string lines[] = {
      "GET http://" + self + "/upload HTTP/1.1\r\n",
      "POST http://other.example/x HTTP/1.1\r\nHost: other.example\r\nContent-Length: 5\r\n\r\n",
      "see http://" + self + "/x\r\n",
      "PUT http://" + self + "/y HTTP/1.0\n\n",
      "0\r\n\r\n",
      "CONNECT other.example:443 HTTP/1.1\r\n\r\n",
  };
  std::string body;
  std::mt19937_64 random(7);
  while (body.size() < (1u << 20)) {
    body += lines[random() % std::size(lines)];
    body += std::string(random() % 40, 'a' + static_cast<char>(random() % 26));
  }
  body.resize(1u << 20);
  const auto file = NewFile();
  WriteFile(file, body);

  const test::ChildResult r =
      Curl({"-x", "http://" + LoopbackProxy(burrow_->Port()), "--data-binary", "@" + file.string(), origin.Url("/upload")});

  ASSERT_EQ(r.exitCode, 0) << r.err << "\nproxy:\n" << burrow_->Output();
  EXPECT_TRUE(SameBytes(body, origin.Stored("/upload")));
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(origin.Requests()[0].target, "/upload");
  ExpectTunnelsEnded(1);
}

// Keep-alive transfers in one curl call, each after --next: the second goes to the first one's
// destination, with a long query, over the same connection; the third names another destination
// with a long query, and reaches it.
TEST_F(CurlPlainHttpTest, KeepAliveRequestsWithLongQueriesEachReachTheirOwnServer) {
  HttpOrigin a, b;
  const std::string query = "?q=" + std::string(2000, 'q');
  a.Store("/a", RandomBytes(100000, 8));
  a.Store("/a2" + query, RandomBytes(3000, 9));
  b.Store("/b" + query, RandomBytes(200000, 10));
  const std::string urls[] = {a.Url("/a"), a.Url("/a2" + query), b.Url("/b" + query)};
  std::vector<std::string> args;
  std::vector<std::filesystem::path> files;
  for (const std::string& url : urls) {
    if (!files.empty()) args.push_back("--next");
    files.push_back(NewFile());
    args.insert(args.end(), {"-v", "-x", "http://" + LoopbackProxy(burrow_->Port()), "-w", "%{num_connects}\n", "-o",
                             files.back().string(), url});
  }

  const test::ChildResult r = Curl(args);

  ASSERT_EQ(r.exitCode, 0) << r.err << "\nproxy:\n" << burrow_->Output();
  // One connection for the first two transfers; the third was sent on it too, then again on a new one.
  EXPECT_EQ(r.out, "1\n0\n1\n");
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
  EXPECT_TRUE(SameBytes(*a.Stored("/a"), ReadFile(files[0])));
  EXPECT_TRUE(SameBytes(*a.Stored("/a2" + query), ReadFile(files[1])));
  EXPECT_TRUE(SameBytes(*b.Stored("/b" + query), ReadFile(files[2])));
  const auto atA = a.Requests();
  ASSERT_EQ(atA.size(), 2u);
  EXPECT_EQ(atA[0].target, "/a");
  EXPECT_EQ(atA[1].target, "/a2" + query);
  EXPECT_EQ(atA[0].connection, atA[1].connection);
  ASSERT_EQ(b.Requests().size(), 1u);
  EXPECT_EQ(b.Requests()[0].target, "/b" + query);
  ExpectTunnelsEnded(2);
}

// The first request of a connection: a request line of 2000 characters loads; one longer than the
// proxy takes is answered, not dropped.
TEST_F(CurlPlainHttpTest, ALongFirstRequestLineLoadsAndATooLongOneIsAnswered) {
  HttpOrigin origin;
  const std::string query = "?q=" + std::string(2000, 'q');
  const std::string body = RandomBytes(50000, 11);
  origin.Store("/long" + query, body);
  const auto file = NewFile();
  const std::string proxy = "http://" + LoopbackProxy(burrow_->Port());

  const test::ChildResult loads = Curl({"-x", proxy, "-o", file.string(), origin.Url("/long" + query)});
  ASSERT_EQ(loads.exitCode, 0) << loads.err << "\nproxy:\n" << burrow_->Output();
  EXPECT_TRUE(SameBytes(body, ReadFile(file)));
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(origin.Requests()[0].target, "/long" + query);

  const test::ChildResult tooLong =
      Curl({"-x", proxy, "-o", file.string(), origin.Url("/long?q=" + std::string(20000, 'q'))});
  EXPECT_EQ(tooLong.exitCode, 22) << tooLong.err;
  EXPECT_NE(tooLong.err.find("414"), std::string::npos) << tooLong.err;
  EXPECT_EQ(origin.Requests().size(), 1u);
  ExpectTunnelsEnded(2);
}

}  // namespace
}  // namespace burrow
