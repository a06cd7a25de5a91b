// HttpServer with its WebSocket API over the real network core (fed by a fake network
// controller): python3-websockets follows network/live and server/status, and headless
// chromium runs a small live view page (a fixture beside this test, not the browser client).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "CapturedLogLines.h"
#include "HttpServer.h"
#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "NetworkWsOV.h"
#include "PeerScripts.h"
#include "ProcessRunner.h"
#include "ServerWsOV.h"

namespace mx::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using NodeType = org::openapitools::server::model::NodeType::eNodeType;

using mx::test::pythonWithWebsockets;
using mx::test::sourceFile;

UIDevice row(const std::string& id, NodeType type, const std::string& ip) {
  UIDevice device(id);
  device.setNodeType(type);
  device.setIpAddress(ip);
  device.setDeviceName("Device " + id);
  return device;
}

class HttpServerWsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string page = sourceFile("server/http/tests/peer/live_page.html");
    if (page.empty()) GTEST_SKIP() << "MARLIX_SOURCE_DIR is not set (run through ctest)";
    dir_ = fs::temp_directory_path() / ("mx-http-ws-peer-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "public");
    fs::copy_file(page, dir_ / "public" / "index.html", fs::copy_options::overwrite_existing);
    ::setenv("MARLIX_WRITABLE_ROOT", (dir_ / "root").c_str(), 1);

    controller_.present = {row("node-1", NodeType::Node, "10.0.0.21"),
                           row("node-2", NodeType::Node, "10.0.0.22"),
                           row("fixture-1", NodeType::Fixture, "")};
    network_ = std::make_shared<mx::core::NetworkApiOV>(controller_, managers_, settings_, groups_);
    HttpServer::Options options;
    options.publicRoot = dir_ / "public";
    server_ = std::make_unique<HttpServer>([this] { return active_.load(); }, options);
    HttpServer::WebSocketApi api;
    api.network = std::make_shared<NetworkWsOV>(*network_);
    // Only server/status is subscribed here, which the adapter serves without its core.
    api.server =
        std::make_shared<ServerWsOV>(std::shared_ptr<mx::ws::IServerWsOperations>{},
                                     ServerWsOV::WorkspaceLoader{}, ServerWsOV::WorkspaceSaver{});
    api.liveProvider = network_.get();
    api.networkController = &controller_;
    api.refreshLiveData = [network = network_] { network->refreshLiveData(); };
    server_->installWebSocketApi(std::move(api));
    runner_ = std::thread([this] { server_->run(0, "127.0.0.1", 1); });
    port_ = server_->waitUntilListening(5s);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (server_) {
      server_->quit();
      runner_.join();
    }
    ::unsetenv("MARLIX_WRITABLE_ROOT");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_;
  std::atomic<bool> active_{true};
  mx::test::FakeNetworkController controller_;
  mx::test::FakeDiscoveryManagers managers_;
  mx::test::FakeSettingsRepository settings_;
  mx::test::FakeGroupRepository groups_;
  std::shared_ptr<mx::core::NetworkApiOV> network_;
  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpServerWsPeerTest, LiveFramesEverySecondStatusOnChangeAndTheGate) {
  auto python = pythonWithWebsockets();
  if (python.empty()) GTEST_SKIP() << "python3-websockets is not installed";
  const std::string script = sourceFile("server/http/tests/peer/ws_live_checks.py");
  mx::test::CapturedLogLines lines;
  {
    mx::test::BackgroundProcess client(
        {"timeout", "60", python, script, std::to_string(port_), "live", "20"});
    ASSERT_TRUE(client.waitForOutput("status seen")) << client.output();
    controller_.currentState = kServerResetting;
    std::this_thread::sleep_for(1s);
    controller_.currentState = kServerRunning;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (client.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    auto result = client.stop();  // a client still running now is ended, and fails
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("ok   every gap is 1000 +- 150 ms"), std::string::npos)
        << result.output;
  }
  EXPECT_TRUE(lines.linesWith("publishSnapshot was slow").empty());

  active_ = false;
  auto result =
      mx::test::runProcess({"timeout", "60", python, script, std::to_string(port_), "inactive"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
}

TEST_F(HttpServerWsPeerTest, ChromiumShowsTheDeviceCountOfTwoFrames) {
  MX_SKIP_WITHOUT_PROGRAM("chromium");
  const std::string script = sourceFile("app/responder/tests/peer/page_script.py");
  // The page keeps the counts of the frames it received; two are enough.
  auto result = mx::test::runProcess(
      {"timeout", "90", "python3", script, "http://127.0.0.1:" + std::to_string(port_) + "/client",
       "document.getElementById('counts').textContent",
       "Number(document.getElementById('counts')?.dataset.frames || 0) >= 2"});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("\"3 3\""), std::string::npos) << result.output;
}

}  // namespace
}  // namespace mx::http
