// The demo server program as a user meets it, on loopback: its store read back with sqlite3,
// the live view over the WebSocket (python3-websockets), the REST answers (curl), the browser
// client (headless chromium) and the runtime controls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DemoProgramRun.h"
#include "WaitUntil.h"

namespace demoprogram {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

constexpr int kDiscoverySeconds = 60;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

// Debian's python3 has python3-websockets; a python3 earlier on PATH may not.
std::string pythonWithWebsockets() {
  for (const char* python : {"python3", "/usr/bin/python3"})
    if (mx::test::runProcess({python, "-c", "import websockets"}).exitCode == 0) return python;
  return {};
}

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request with curl: the status and the body.
HttpAnswer curl(const std::string& method, const std::string& url, const std::string& body = "") {
  std::vector<std::string> argv = {"curl", "-s", "-m", "20", "-X", method, "-w", "\n%{http_code}"};
  if (!body.empty()) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
  }
  argv.push_back(url);
  mx::test::ProcessResult result = mx::test::runProcess(argv);
  HttpAnswer answer;
  const size_t split = result.output.rfind('\n');
  if (split == std::string::npos) return answer;
  answer.body = result.output.substr(0, split);
  answer.status = std::atoi(result.output.c_str() + split + 1);
  return answer;
}

class DemoServerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"curl", "python3", "sqlite3", "sha256sum"}) {
      if (!mx::test::programInPath(program))
        GTEST_SKIP() << "peer program " << program << " is not installed";
    }
    python_ = pythonWithWebsockets();
    if (python_.empty()) GTEST_SKIP() << "python3-websockets is not installed";
    demo_ = std::make_unique<RunningDemo>(scratch_.path() / "demo-root", freeLoopbackPort(),
                                          std::vector<std::string>{"--parent-pid", "0"});
    ASSERT_TRUE(demo_->waitListening()) << demo_->output();
    HttpAnswer guest =
        curl("POST", demo_->baseUrl() + "/api/server/session/user", R"({"guest":true})");
    ASSERT_EQ(guest.status, 200) << guest.body;
  }

  fs::path store() const { return scratch_.path() / "demo-root" / "data" / "keldra.db"; }

  std::string sql(const std::string& query) {
    return trimmed(mx::test::runProcessChecked({"sqlite3", "-readonly", store().string(), query}));
  }

  // Runs the live-view watcher; its counts line and whether the whole venue, and every needle,
  // was seen.
  std::pair<Json, bool> liveView(int seconds, const std::vector<std::string>& needles = {}) {
    std::vector<std::string> argv = {
        python_, sourcePath("app/demo/program/tests/peer/live_view.py").string(),
        "ws://127.0.0.1:" + std::to_string(demo_->port()) + "/ws",
        (programFolder() / "venue.json").string(), std::to_string(seconds)};
    argv.insert(argv.end(), needles.begin(), needles.end());
    mx::test::ProcessResult result = mx::test::runProcess(argv);
    Json counts = Json::object();
    const size_t line = result.output.rfind('{');
    if (line != std::string::npos) counts = Json::parse(result.output.substr(line), nullptr, false);
    return {counts, result.exitCode == 0};
  }

  std::string demoState() {
    HttpAnswer answer = curl("GET", demo_->baseUrl() + "/api/server/state");
    Json document = Json::parse(answer.body, nullptr, false);
    return document.is_object() ? document.value("state", std::string()) : std::string();
  }

  TempFolder scratch_;
  std::string python_;
  std::unique_ptr<RunningDemo> demo_;
};

TEST_F(DemoServerPeerTest, ServesTheSeededVenueLiveAndInTheBrowser) {
  // The seed, read back with sqlite3.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sensor_history"), "43200");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM universe_history"), "14400");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM device_activity_log WHERE source='demo-seeder'"), "75");
  EXPECT_EQ(sql("SELECT json_array_length(document,'$[0].widgets') FROM dashboard_workspaces "
                "WHERE scope='site'"),
            "4");
  // The server adds its own members to the settings object at start; the seeded ones stay.
  EXPECT_EQ(sql("SELECT json_extract(value,'$.server.discovery.startupDurationSeconds') || ',' || "
                "json_extract(value,'$.server.sensorPolling.mode') FROM settings WHERE "
                "key='marlix_settings'"),
            "60,interval");
  EXPECT_EQ(sql("SELECT value FROM settings WHERE key='client_settings'"),
            R"({"selectedUniverses":[5,17,6,18,1]})");
  // The fingerprint is the SHA-256 of the compact scene, the seed version and the migrations.
  const Json scene = Json::parse(readText(programFolder() / "venue.json"));
  std::string text = scene.dump() + ":seeder=3";
  const std::string migrations =
      sql("SELECT group_concat(':' || version || ':' || checksum, '') FROM "
          "(SELECT version, checksum FROM schema_migrations ORDER BY version)");
  text += migrations;
  writeText(scratch_.path() / "fingerprint.txt", text);
  const std::string digest =
      mx::test::runProcessChecked({"sha256sum", (scratch_.path() / "fingerprint.txt").string()});
  EXPECT_EQ(digest.substr(0, 64),
            sql("SELECT value FROM metadata WHERE key='demo_seed_fingerprint'"));

  // The live view lists the 14 online devices and their 200 RDM children, never the offline one,
  // and the endpoints of the secured Sig-Net nodes the seeded manager found.
  auto [counts, complete] = liveView(kDiscoverySeconds, {"Spot control", "Stage left DMX"});
  EXPECT_TRUE(complete) << counts.dump();
  EXPECT_EQ(counts.value("offline", -1), 0) << counts.dump();
  EXPECT_EQ(curl("GET", demo_->baseUrl() + "/api/network/live").status, 426);

  // The browser client runs its script and shows the seeded rig as the open one.
  const char* browser = mx::test::programInPath("chromium") ? "chromium" : nullptr;
  if (browser != nullptr) {
    mx::test::ProcessResult page = mx::test::runProcess(
        {browser, "--headless", "--no-sandbox", "--disable-gpu", "--virtual-time-budget=15000",
         "--user-data-dir=" + (scratch_.path() / "chromium").string(), "--dump-dom",
         demo_->baseUrl() + "/client"});
    EXPECT_THAT(page.output, HasSubstr("data-testid=\"open-rig\">Demo Venue<")) << page.output;
  } else {
    ADD_FAILURE() << "chromium is not installed";
  }

  EXPECT_EQ(demo_->terminate(), 0) << demo_->output();
  EXPECT_THAT(demo_->output(), HasSubstr("Goodbye"));
}

TEST_F(DemoServerPeerTest, PausesResumesAndResetsTheVenue) {
  HttpAnswer state = curl("GET", demo_->baseUrl() + "/api/server/state");
  if (state.status == 404) GTEST_SKIP() << "the runtime-control routes are not part of this build";
  ASSERT_EQ(state.status, 200) << state.body;

  HttpAnswer paused = curl("POST", demo_->baseUrl() + "/api/server/pause");
  EXPECT_EQ(paused.status, 200) << paused.body;
  EXPECT_THAT(paused.body, HasSubstr("\"paused\""));
  HttpAnswer resumed = curl("POST", demo_->baseUrl() + "/api/server/resume");
  EXPECT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_THAT(resumed.body, HasSubstr("\"running\""));

  const std::string seededAt = sql("SELECT value FROM metadata WHERE key='demo_seeded_at_ms'");
  HttpAnswer reset = curl("POST", demo_->baseUrl() + "/api/server/reset");
  HttpAnswer again = curl("POST", demo_->baseUrl() + "/api/server/reset");
  EXPECT_EQ(reset.status, 202) << reset.body;
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_TRUE(
      mx::test::waitUntil([this] { return demoState() == "running"; }, std::chrono::seconds(60)))
      << demoState();
  EXPECT_NE(sql("SELECT value FROM metadata WHERE key='demo_seeded_at_ms'"), seededAt);
  auto [counts, complete] = liveView(kDiscoverySeconds);
  EXPECT_TRUE(complete) << counts.dump();
}

TEST_F(DemoServerPeerTest, OpensTheVenueAgainAfterItsRuntimeStopped) {
  HttpAnswer status = curl("GET", demo_->baseUrl() + "/api/rig/runtime");
  ASSERT_EQ(status.status, 200) << status.body;
  const Json before = Json::parse(status.body, nullptr, false);
  ASSERT_TRUE(before.is_object()) << status.body;
  // The start opens the seeded Rig in active mode; open it the same way again.
  const bool active = before["mode"].is_string() && before["mode"] == "active";
  Json open = {{"mode", active ? "active" : "discover"}};
  if (active) open["rigId"] = before.at("activeRigId");

  HttpAnswer stopped = curl("DELETE", demo_->baseUrl() + "/api/rig/runtime");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_THAT(stopped.body, HasSubstr("\"runtimeState\":\"idle\"")) << stopped.body;
  // A reset while no server runtime runs: the venue comes back, with nothing to rediscover.
  HttpAnswer reset = curl("POST", demo_->baseUrl() + "/api/server/reset");
  EXPECT_EQ(reset.status, 202) << reset.body;
  EXPECT_TRUE(
      mx::test::waitUntil([this] { return demoState() == "running"; }, std::chrono::seconds(60)))
      << demoState();

  HttpAnswer opened = curl("POST", demo_->baseUrl() + "/api/rig/runtime", open.dump());
  ASSERT_EQ(opened.status, 200) << opened.body << "\n" << demo_->consoleOutput();
  EXPECT_THAT(opened.body, HasSubstr("\"runtimeState\":\"running\"")) << opened.body;
  auto [counts, complete] = liveView(kDiscoverySeconds);
  EXPECT_TRUE(complete) << counts.dump();

  // The reopened runtime's controller is the one a reset rediscovers with.
  reset = curl("POST", demo_->baseUrl() + "/api/server/reset");
  EXPECT_EQ(reset.status, 202) << reset.body;
  EXPECT_TRUE(
      mx::test::waitUntil([this] { return demoState() == "running"; }, std::chrono::seconds(60)))
      << demoState();
  std::tie(counts, complete) = liveView(kDiscoverySeconds);
  EXPECT_TRUE(complete) << counts.dump();
  EXPECT_EQ(demo_->terminate(), 0) << demo_->output();
}

}  // namespace
}  // namespace demoprogram
