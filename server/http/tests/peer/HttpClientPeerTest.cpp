// python3's http.client and headless chromium as independent clients of HttpServer on
// loopback.

#include <gtest/gtest.h>

#include <cstdlib>

#include "PeerServer.h"

namespace mx::http {
namespace {

namespace fs = std::filesystem;

// The checks script lies in the source tree, which ctest names in MARLIX_SOURCE_DIR.
std::string clientSourceFile(const std::string& relative) {
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  return source && *source ? std::string(source) + "/" + relative : std::string();
}

class HttpPythonPeerTest : public peer::PeerServerTest {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("python3");
    PeerServerTest::SetUp();
  }
};

TEST_F(HttpPythonPeerTest, HttpClientChecks) {
  auto script = clientSourceFile("server/http/tests/peer/http_client_checks.py");
  if (script.empty()) GTEST_SKIP() << "MARLIX_SOURCE_DIR is not set (run through ctest)";
  auto result = mx::test::runProcess({"timeout", "60", "python3", script, std::to_string(port_)});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("ok   an oversized body is 413"), std::string::npos)
      << result.output;
  EXPECT_EQ(posted_, 1);  // the one allowed JSON POST
}

// The client's index loads its script from the assets; a page served by another local
// port tries the API the ways a foreign site could.
class HttpBrowserPeerTest : public peer::PeerServerTest {
 protected:
  std::string indexHtml() const override {
    return "<html><head><script src=\"/client/assets/app.js\"></script></head>"
           "<body><div id=\"out\">no script</div></body></html>";
  }
  std::string appJs() const override {
    return "window.addEventListener('DOMContentLoaded', () => {"
           " document.getElementById('out').textContent = 'ran at ' + location.pathname; });";
  }
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("chromium");
    PeerServerTest::SetUp();
  }
  void TearDown() override {
    if (foreign_) {
      foreign_->quit();
      foreignRunner_.join();
      foreign_.reset();
    }
    PeerServerTest::TearDown();
  }
  // The DOM after the page's scripts ran. Every name but 127.0.0.1 resolves to nothing, so
  // the browser reaches no other host.
  std::string dumpDom(const std::string& url) {
    auto result = mx::test::runProcess(
        {"timeout", "90", "chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
         "--disable-dev-shm-usage", "--user-data-dir=" + (dir_ / "profile").string(),
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--disable-default-apps", "--disable-extensions",
         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--virtual-time-budget=10000",
         "--dump-dom", url});
    return result.output;
  }
  std::uint16_t startForeignSite() {
    fs::create_directories(dir_ / "foreign");
    const std::string api = base_ + "/api/json";
    std::ofstream(dir_ / "foreign/index.html")
        << "<html><body><div id=\"out\">not run</div><script>\n"
           "const api = '"
        << api
        << "';\n"
           "const out = [];\n"
           "async function attempt(name, url, init) {\n"
           "  try { const r = await fetch(url, init); out.push(name + ':' + (r.type === 'opaque' ? "
           "'opaque' : r.status)); }\n"
           "  catch (e) { out.push(name + ':refused'); }\n"
           "}\n"
           "(async () => {\n"
           "  await attempt('json', api, {method: 'POST', headers: {'Content-Type': "
           "'application/json'}, body: '{}'});\n"
           "  await attempt('simple', api, {method: 'POST', mode: 'no-cors', headers: "
           "{'Content-Type': 'text/plain'}, body: '{}'});\n"
           "  await attempt('read', '"
        << base_
        << "/client', {});\n"
           "  document.getElementById('out').textContent = out.join(' ');\n"
           "})();\n"
           "</script></body></html>";
    HttpServer::Options options;
    options.publicRoot = dir_ / "foreign";
    foreign_ = std::make_unique<HttpServer>(nullptr, options);
    foreignRunner_ = std::thread([this] { foreign_->run(0, "127.0.0.1", 1); });
    return foreign_->waitUntilListening(std::chrono::seconds(5));
  }

  std::unique_ptr<HttpServer> foreign_;
  std::thread foreignRunner_;
};

TEST_F(HttpBrowserPeerTest, ADeepLinkLoadsTheIndexAndRunsItsScript) {
  auto dom = dumpDom(base_ + "/client/rigs/4/edit");
  EXPECT_NE(dom.find("<div id=\"out\">ran at /client/rigs/4/edit</div>"), std::string::npos) << dom;
}

TEST_F(HttpBrowserPeerTest, APageOnAnotherLocalPortCannotPostToTheApi) {
  std::uint16_t foreignPort = startForeignSite();
  ASSERT_NE(foreignPort, 0);
  auto dom = dumpDom("http://127.0.0.1:" + std::to_string(foreignPort) + "/client");
  // The preflight is refused, the simple POST is refused before any handler, and the
  // answer to a cross-site read is not visible to the page.
  EXPECT_NE(dom.find("<div id=\"out\">json:refused simple:opaque read:refused</div>"),
            std::string::npos)
      << dom;
  EXPECT_EQ(posted_, 0);
}

}  // namespace
}  // namespace mx::http
