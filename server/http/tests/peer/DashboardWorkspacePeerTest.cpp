// The dashboard workspace over "/ws" of the real HttpServer and the store: two
// python3-websockets clients saving on the same revision, a later server reading what was
// kept, and headless chromium storing a workspace that names an image it uploaded.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "ApiRoutesFixture.h"
#include "DashboardWorkspaceCallables.h"
#include "ServerWsOV.h"
#include "StoreTestSupport.h"

namespace mx::http {
namespace {

using nlohmann::json;

// The WebSocket side as start-up wires it: the server adapter with the core's workspace
// loader and saver.
void installWorkspaceApi(HttpServer& http, const std::shared_ptr<mx::api::ServerApiOV>& server) {
  HttpServer::WebSocketApi api;
  api.server =
      std::make_shared<ServerWsOV>(server.get(), nullptr, mx::api::dashboardWorkspaceLoader(server),
                                   mx::api::dashboardWorkspaceSaver(server));
  http.installWebSocketApi(std::move(api));
}

class DashboardWorkspacePeerTest : public peer::ApiRoutesFixture {
 public:
  void SetUp() override {
    ApiRoutesFixture::SetUp();
    runtimeActive = true;
  }
  void beforeRun() override { installWorkspaceApi(*http, server); }

  // The python3 that has python3-websockets (Debian's; another may come first on PATH).
  static std::string python() {
    for (const char* candidate : {"python3", "/usr/bin/python3"})
      if (mx::test::runProcess({candidate, "-c", "import websockets"}).ok()) return candidate;
    return {};
  }
  mx::test::ProcessResult clients(uint16_t serverPort, std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "timeout", "60", python(),
        (store_test::sourceFolder() / "server/http/tests/peer/workspace_clients.py").string(),
        std::to_string(serverPort)};
    argv.insert(argv.end(), args.begin(), args.end());
    return mx::test::runProcess(argv);
  }
};

TEST_F(DashboardWorkspacePeerTest, TheFirstSaveWinsAndALaterServerReadsIt) {
  if (python().empty()) GTEST_SKIP() << "python3-websockets is not installed";
  const auto race = clients(port, {"race"});
  EXPECT_TRUE(race.ok()) << race.output;

  // A new server and core over the same store.
  http->quit();
  runner.join();
  http.reset();
  mx::api::ServerApiOV::Collaborators collaborators;
  collaborators.settings = std::make_shared<SettingsRepository>(keldra);
  collaborators.links = &links;
  collaborators.networkManagers = &managers;
  DashboardWorkspaceRepository repository(keldra);
  collaborators.dashboards = &repository;
  auto laterCore = std::make_shared<mx::api::ServerApiOV>(collaborators, session.get());
  HttpServer::Options options;
  options.publicRoot = root.path() / "public";
  auto later = std::make_unique<HttpServer>(nullptr, options);
  installWorkspaceApi(*later, laterCore);
  std::thread serving([&] { later->run(0, "127.0.0.1", 1); });
  const uint16_t laterPort = later->waitUntilListening(std::chrono::seconds(5));
  ASSERT_NE(laterPort, 0);
  const auto read = clients(laterPort, {"read", "1"});
  EXPECT_TRUE(read.ok()) << read.output;
  later->quit();
  serving.join();
}

// A 1x1 picture the browser can decode.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

class DashboardBrowserPeerTest : public DashboardWorkspacePeerTest {
 public:
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("chromium");
    DashboardWorkspacePeerTest::SetUp();
  }
  void beforeRun() override {
    DashboardWorkspacePeerTest::beforeRun();
    // Headless chromium's virtual time does not wait for WebSocket frames, only for requests:
    // the page keeps one of these open until it is done.
    http->addRouteGroup([this](core::Router& router) {
      router.add({core::Method::Get}, "/api/test/hold",
                 [this](const core::Request&, core::Reply reply) {
                   http->workers().submit([reply](const std::stop_token&) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                     reply(core::Response::json(200, "{}"));
                   });
                 });
    });
    std::ofstream(root.path() / "public" / "index.html")
        << "<html><body><div id=\"out\">not run</div><script>\n"
           "const out = document.getElementById('out');\n"
           "const ask = (ws, op, id, payload) => new Promise((resolve, reject) => {\n"
           "  ws.onmessage = (e) => { const m = JSON.parse(e.data); if (m.id === id) resolve(m); "
           "};\n"
           "  ws.onerror = () => reject(new Error('socket'));\n"
           "  ws.send(JSON.stringify({type: 'request', op, id, payload}));\n"
           "});\n"
           "let done = false;\n"
           "(async () => { while (!done) await fetch('/api/test/hold'); })();\n"
           "(async () => {\n"
           "  try {\n"
           "    const bytes = Uint8Array.from(atob('"
        << kPngBase64
        << "'), c => c.charCodeAt(0));\n"
           "    let r = await fetch('/api/server/dashboard/images', {method: 'POST',\n"
           "        headers: {'Content-Type': 'image/png'}, body: bytes});\n"
           "    if (r.status !== 201) throw new Error('upload ' + r.status);\n"
           "    const url = (await r.json()).url;\n"
           "    const img = document.createElement('img');\n"
           "    document.body.appendChild(img);\n"
           "    await new Promise((ok, bad) => { img.onload = ok; img.onerror = bad; img.src = "
           "url; });\n"
           "    const ws = new WebSocket('ws://' + location.host + '/ws');\n"
           "    await new Promise((ok, bad) => { ws.onopen = ok; ws.onerror = bad; });\n"
           "    const workspace = {schemaVersion: 1, dashboards: [{id: 'd1', name: 'Stage',\n"
           "        widgets: [{id: 'w1', type: 'image', config: {url}, order: 0,\n"
           "                   layout: {column: 0, row: 0, width: 2, height: 2}}]}]};\n"
           "    const put = await ask(ws, 'server/dashboard/workspace/put', 'p',\n"
           "        {expectedRevision: 0, workspace});\n"
           "    const got = await ask(ws, 'server/dashboard/workspace/get', 'g');\n"
           "    const back = got.payload.workspace.dashboards[0].widgets[0].config.url;\n"
           "    out.textContent = ['done', put.payload.status, img.naturalWidth,\n"
           "        back === url ? 'same-url' : 'other-url', url].join(' ');\n"
           "  } catch (e) { out.textContent = 'failed ' + e; }\n"
           "  done = true;\n"
           "})();\n"
           "</script></body></html>";
  }
};

TEST_F(DashboardBrowserPeerTest, APageUploadsShowsAndStoresAnImage) {
  const std::string dom = dumpDom(base + "/client");
  EXPECT_NE(dom.find("<div id=\"out\">done ok 1 same-url /api/server/dashboard/images/"),
            std::string::npos)
      << dom;
  const json stored = server->loadDashboardWorkspace();
  EXPECT_EQ(stored["workspace"]["revision"], 1) << stored.dump();
}

}  // namespace
}  // namespace mx::http
