// A real browser (headless Chromium) through the running program, as a SOCKS5, SOCKS4 and plain
// HTTP proxy, against a stock-configured sshd: a page whose script loads many parts at once from
// two origins, a part with a long URL, and uploads of text that looks like proxy requests. The
// script reports what arrived; the test compares it with what the origins hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildRun.h"
#include "support/HttpOrigin.h"
#include "support/ProxyClient.h"
#include "support/ServingProxyTest.h"
#include "support/TestEnvironment.h"

namespace burrow {
namespace {

using test::HttpOrigin;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int kParts = 48;        // more than the browser opens connections for at once
constexpr int kOtherParts = 16;   // from the second origin, in between
constexpr size_t kLongQuery = 6000;

// What the page's script computes of a body: its length and a 32-bit rolling sum.
std::string Digest(const std::string& bytes) {
  uint32_t sum = 0;
  for (const unsigned char b : bytes) sum = sum * 31 + b;
  return std::to_string(bytes.size()) + ":" + std::to_string(sum);
}

// Lines a plain-HTTP proxy might take for requests of its own, at every offset of the body.
std::string ProxyLookalikeText(size_t size, uint16_t port) {
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const std::string lines[] = {
      "GET http://" + self + "/upload HTTP/1.1\r\n",
      "POST http://other.example/x HTTP/1.1\r\nHost: other.example\r\nContent-Length: 5\r\n\r\n",
      "see http://" + self + "/x\r\n",
      "0\r\n\r\n",
  };
  std::string text;
  std::mt19937 random(static_cast<uint32_t>(size));
  while (text.size() < size) {
    text += lines[random() % std::size(lines)];
    text += std::string(random() % 40, static_cast<char>('a' + random() % 26));
  }
  text.resize(size);
  return text;
}

std::string JsStrings(const std::vector<std::string>& items) {
  std::string list = "[";
  for (const std::string& item : items) list += (list.size() > 1 ? ",'" : "'") + item + "'";
  return list + "]";
}

// The page: it loads the parts and the other origin's parts all at once, then sends each upload
// (fetched from its source) and reports, one line each, what it received and what it was told.
std::string Page(const std::vector<std::string>& parts, const std::vector<std::string>& otherParts, int uploads) {
  std::ostringstream page;
  page << "<!doctype html><html><body><pre id=out>pending</pre><script>\n"
       << "const parts=" << JsStrings(parts) << ", others=" << JsStrings(otherParts) << ";\n"
       << R"(function digest(buffer) {
  const bytes = new Uint8Array(buffer);
  let sum = 0;
  for (const b of bytes) sum = (Math.imul(sum, 31) + b) >>> 0;
  return bytes.length + ':' + sum;
}
async function main() {
  const lines = [];
  const [got, other] = await Promise.all([
    Promise.all(parts.map(p => fetch(p).then(r => r.arrayBuffer()).then(digest, e => 'failed'))),
    Promise.all(others.map(u => fetch(u, {mode: 'no-cors'}).then(() => 'ok', e => 'failed')))]);
  got.forEach(g => lines.push('part ' + g));
  other.forEach(o => lines.push('other ' + o));
  for (let k = 0; k < )"
       << uploads << R"(; ++k) {
    try {
      const body = await (await fetch('/source/' + k)).arrayBuffer();
      const answer = await fetch('/upload/' + k, {method: 'POST', body});
      lines.push('upload ' + answer.status);
    } catch (e) {
      lines.push('upload failed');
    }
  }
  document.getElementById('out').textContent = 'RESULT\n' + lines.join('\n') + '\nEND';
}
main();
</script></body></html>)";
  return page.str();
}

// The lines between RESULT and END in the page as the browser left it.
std::vector<std::string> ReportedLines(const std::string& dom) {
  const size_t start = dom.find("RESULT\n");
  const size_t end = dom.find("\nEND", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  std::vector<std::string> lines;
  std::istringstream in(dom.substr(start + 7, end - start - 7));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct BrowserMode {
  const char* name;
  const char* scheme;  // of Chromium's --proxy-server
};

void PrintTo(const BrowserMode& mode, std::ostream* os) { *os << mode.name; }

const BrowserMode kBrowserModes[] = {{"Socks5", "socks5"}, {"Socks4", "socks4"}, {"PlainHttp", "http"}};

class BrowserTest : public test::ServingProxyTest, public testing::WithParamInterface<BrowserMode> {
 protected:
  // OpenSSH's own MaxStartups: a browser opens its connections at once, and a stock server
  // drops unauthenticated ones past ten.
  BrowserTest()
      : ServingProxyTest(kChromium, test::SshServerOptions{.permittedPorts = std::nullopt, .maxStartups = std::nullopt}) {}

  // The page as Chromium leaves it once its script is done, loaded through the proxy.
  test::ChildResult Load(const std::string& url) {
    static int profiles = 0;
    const auto profile = test::ScratchDir() / ("chromium-" + std::to_string(profiles++));
    test::ChildSpec chromium;
    chromium.argv = {kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + profile.string(),
                     "--proxy-server=" + std::string(GetParam().scheme) + "://127.0.0.1:" +
                         std::to_string(burrow_->Port()),
                     // Loopback goes through the proxy too, like any other destination.
                     "--proxy-bypass-list=<-loopback>",
                     // Virtual time stands still while requests are pending: the page is dumped
                     // once its script has nothing left to wait for.
                     "--virtual-time-budget=30000", "--dump-dom", url};
    return test::RunChild(chromium);
  }
};

TEST_P(BrowserTest, APageOfManyPartsFromTwoOriginsWithUploadsArrivesWhole) {
  HttpOrigin origin, other;
  std::vector<std::string> parts, expected, otherParts;
  for (int i = 0; i < kParts; ++i) {
    const std::string path = "/part/" + std::to_string(i);
    const std::string body = test::Pattern(1000 + static_cast<size_t>(i) * 9973, static_cast<uint32_t>(i));
    origin.Store(path, body);
    parts.push_back(path);
    expected.push_back(Digest(body));
  }
  const std::string longPath = "/long?q=" + std::string(kLongQuery, 'q');
  origin.Store(longPath, test::Pattern(30000, 99));
  parts.push_back(longPath);
  expected.push_back(Digest(*origin.Stored(longPath)));
  for (int i = 0; i < kOtherParts; ++i) {
    const std::string path = "/other/" + std::to_string(i);
    other.Store(path, test::Pattern(20000, static_cast<uint32_t>(100 + i)));
    otherParts.push_back(other.Url(path));
  }
  const std::vector<std::string> uploads = {ProxyLookalikeText(100, origin.Port()),
                                            ProxyLookalikeText(70000, origin.Port()),
                                            ProxyLookalikeText(1 << 20, origin.Port())};
  for (size_t k = 0; k < uploads.size(); ++k) origin.Store("/source/" + std::to_string(k), uploads[k]);
  origin.Store("/page.html", Page(parts, otherParts, static_cast<int>(uploads.size())), "text/html");
  const size_t mark = server_.LogMark();

  const test::ChildResult run = Load(origin.Url("/page.html"));

  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = ReportedLines(run.out);
  ASSERT_EQ(lines.size(), parts.size() + otherParts.size() + uploads.size())
      << "the page's script did not finish:\n" << run.out << "\nChromium:\n" << run.err;
  for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(lines[i], "part " + expected[i]) << parts[i];
  for (size_t i = 0; i < otherParts.size(); ++i) EXPECT_EQ(lines[parts.size() + i], "other ok") << otherParts[i];
  for (size_t k = 0; k < uploads.size(); ++k) {
    EXPECT_EQ(lines[parts.size() + otherParts.size() + k], "upload 201") << "upload " << k;
    const std::optional<std::string> arrived = origin.Stored("/upload/" + std::to_string(k));
    ASSERT_TRUE(arrived) << "upload " << k << " never arrived";
    EXPECT_EQ(Digest(*arrived), Digest(uploads[k])) << "upload " << k << " arrived changed";
  }
  // Both origins were reached through the SSH server.
  for (const uint16_t port : {origin.Port(), other.Port()}) {
    const std::string forward = "target 127.0.0.1 port " + std::to_string(port);
    EXPECT_TRUE(server_.WaitForLog(forward, mark)) << forward << " is not in sshd's log";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BrowserTest, testing::ValuesIn(kBrowserModes),
                         [](const testing::TestParamInfo<BrowserMode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace burrow
