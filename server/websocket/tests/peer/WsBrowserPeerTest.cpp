// Headless chromium: the client's page opens "/ws" on its own server; a page served from
// another local port is refused at the handshake.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "CapturedLogLines.h"
#include "ProcessRunner.h"
#include "WsPeerServer.h"

namespace mx::ws {
namespace {

namespace fs = std::filesystem;

// Builds a page that subscribes to server/status and writes the result into #out: type, id and ack
// or error code, or "refused" when the socket fails. wsUrl is pasted in as a JavaScript
// expression, so the caller supplies the quotes; that lets one page compute its address from
// location.host.
std::string pageOpening(const std::string& wsUrl) {
  return "<html><body><div id=\"out\">not run</div><script>\n"
         "const out = document.getElementById('out');\n"
         "const ws = new WebSocket(" +
         wsUrl +
         ");\n"
         "ws.onopen = () => ws.send(JSON.stringify({type: 'subscribe', op: 'server/status', id: "
         "'p1'}));\n"
         "ws.onmessage = (m) => { const f = JSON.parse(m.data); out.textContent = f.type + ':' + "
         "f.id + ':' + (f.payload.ack || f.payload.code); };\n"
         "ws.onerror = () => { out.textContent = 'refused'; };\n"
         "</script></body></html>";
}

class WsBrowserPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("chromium");
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("mx-ws-browser-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "public");
    fs::create_directories(dir_ / "foreign");
    std::ofstream(dir_ / "public/index.html") << pageOpening("'ws://' + location.host + '/ws'");
    server_ = std::make_unique<peer::WsPeerServer>(dir_ / "public");
    // The foreign page needs the port of server_, so that server has to be running before this
    // file is written.
    std::ofstream(dir_ / "foreign/index.html")
        << pageOpening("'ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws'");
    foreign_ = std::make_unique<peer::WsPeerServer>(dir_ / "foreign");
  }
  void TearDown() override {
    // Both servers go before the directory they were given is deleted.
    foreign_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }
  std::string dumpDom(const std::string& url) {
    return mx::test::runProcess({"timeout", "90", "chromium", "--headless=new", "--no-sandbox",
                                 "--disable-gpu", "--disable-dev-shm-usage",
                                 "--user-data-dir=" + (dir_ / "profile").string(), "--no-first-run",
                                 "--disable-background-networking", "--disable-component-update",
                                 "--disable-sync", "--disable-default-apps", "--disable-extensions",
                                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                 "--virtual-time-budget=10000", "--dump-dom", url})
        .output;
  }

  fs::path dir_;
  std::unique_ptr<peer::WsPeerServer> server_;
  std::unique_ptr<peer::WsPeerServer> foreign_;
};

TEST_F(WsBrowserPeerTest, TheClientPageGetsAnAckAndAForeignPageNoConnection) {
  mx::test::CapturedLogLines lines;
  // Headless chromium's virtual time does not wait for WebSocket frames, so on a loaded
  // machine the page can be dumped before the reply lands; look again, up to three times.
  const std::string ack = "<div id=\"out\">response:p1:subscribed</div>";
  std::string own;
  size_t attempts = 0;
  while (attempts < 3) {
    ++attempts;
    own = dumpDom("http://127.0.0.1:" + std::to_string(server_->port()) + "/client");
    if (own.find(ack) != std::string::npos) break;
  }
  EXPECT_NE(own.find(ack), std::string::npos) << own;
  auto connected = lines.linesWith("WebSocket connected").size();
  // Each look may connect once, even if its dump came too early to show the reply. Success on the
  // second look therefore allows one or two connects.
  EXPECT_GE(connected, 1u);
  EXPECT_LE(connected, attempts);

  const std::string refused = "<div id=\"out\">refused</div>";
  std::string foreign;
  for (int look = 0; look < 3 && foreign.find(refused) == std::string::npos; ++look) {
    foreign = dumpDom("http://127.0.0.1:" + std::to_string(foreign_->port()) + "/client");
  }
  EXPECT_NE(foreign.find(refused), std::string::npos) << foreign;
  // The page's "refused" only says that the socket failed. The unchanged count adds that no look
  // at the foreign page got as far as a connected session.
  EXPECT_EQ(lines.linesWith("WebSocket connected").size(), connected);
}

}  // namespace
}  // namespace mx::ws
