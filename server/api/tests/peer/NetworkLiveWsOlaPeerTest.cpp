// network/live over HttpServer's WebSocket API, fed by the whole controller and the network
// controller on live sockets, with the real refresh scheduler and live publisher: python3-
// websockets sees olad's Art-Net node in a second namespace appear within 10 s of olad
// coming up, and go within the Art-Net time-out after olad stops.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "HttpServer.h"
#include "Keldra.h"
#include "LiveNetworkWorld.h"
#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "NetworkNamespace.h"
#include "NetworkWsOV.h"
#include "OVConfig.h"
#include "ObservedUniverseRegistry.h"
#include "OlaPeer.h"
#include "PeerScripts.h"
#include "ProcessRunner.h"
#include "StoreTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A "connected T" or "disconnected T" line of the client, T on the steady clock.
std::optional<Clock::time_point> reported(const std::string& output, const std::string& word) {
  auto at = output.find(word + " ");
  if (at == std::string::npos) return std::nullopt;
  double seconds = std::stod(output.substr(at + word.size() + 1));
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

TEST(NetworkLiveWsOlaPeerTest, OladsNodeComesAndGoesInTheLiveFrames) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  auto python = mx::test::pythonWithWebsockets();
  if (python.empty()) GTEST_SKIP() << "python3-websockets is not installed";
  const std::string script = mx::test::sourceFile("server/api/tests/peer/ws_live_rows.py");
  if (script.empty()) GTEST_SKIP() << "MARLIX_SOURCE_DIR is not set (run through ctest)";
  store_test::TempFolder folder;
  Keldra::configureInstance(store_test::optionsIn(folder.path()));
  ::setenv("MARLIX_WRITABLE_ROOT", (folder.path() / "root").c_str(), 1);

  mx::test::NetnsTestbed bed;
  mx::test::NetworkNamespace& ours = bed.addNamespace("mx");
  mx::test::NetworkNamespace& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-m", peer, "veth-o");
  ours.addAddress("veth-m", "10.73.0.1/24");
  peer.addAddress("veth-o", "10.73.0.2/24");
  const int timeoutMs = OVConfig::instance().getArtnetTimeoutMs();

  struct StoreCloser {
    ~StoreCloser() {
      Keldra::shutdownInstance();
      ::unsetenv("MARLIX_WRITABLE_ROOT");
    }
  } storeCloser;
  mx::test::LiveNetworkWorld world(ours, "veth-m", IPv4::fromOctets(10, 73, 0, 1),
                                   /*refreshEverySecond=*/false);
  world.view().setServerStatus(kServerRunning);  // as the runtime does once it has started
  ObservedUniverseRegistry universes;
  mx::test::FakeSettingsRepository settings;
  mx::test::FakeGroupRepository groups;
  auto network = std::make_shared<mx::core::NetworkApiOV>(world.view(), world.managers(), settings,
                                                          groups, &universes);
  network->sessionInfo = [] { return mx::core::LiveSessionInfo{"peer", ""}; };

  // The front end listens on this process's own loopback, outside both namespaces.
  mx::http::HttpServer server(mx::http::HttpServer::RuntimeActive{});
  mx::http::HttpServer::WebSocketApi api;
  api.network = std::make_shared<NetworkWsOV>(*network);
  api.liveProvider = network.get();
  api.networkController = &world.view();
  api.refreshLiveData = [network] { network->refreshLiveData(); };
  server.installWebSocketApi(std::move(api));
  std::thread runner([&server] { server.run(0, "127.0.0.1", 1); });
  struct Quit {
    mx::http::HttpServer& server;
    std::thread& runner;
    ~Quit() {
      server.quit();
      runner.join();
    }
  } quit{server, runner};
  const auto port = server.waitUntilListening(5s);
  ASSERT_NE(port, 0);

  const int limit = 10 + timeoutMs / 1000 + 30;
  mx::test::BackgroundProcess client({"timeout", std::to_string(limit + 10), python, script,
                                      std::to_string(port), "10.73.0.2", std::to_string(limit)});
  ASSERT_TRUE(client.waitForOutput("subscribed")) << client.output();

  auto ola = std::make_unique<mx::test::OlaPeer>(peer);
  const auto up = Clock::now();
  ASSERT_TRUE(client.waitForOutput("connected ", 30000)) << client.output() << ola->log();
  auto connected = reported(client.output(), "connected");
  ASSERT_TRUE(connected);
  EXPECT_LE(secondsBetween(up, *connected), 10.0) << client.output();

  ola->stop();
  const auto down = Clock::now();
  ASSERT_TRUE(client.waitForOutput("disconnected ", timeoutMs + 30000)) << client.output();
  auto gone = reported(client.output(), "disconnected");
  ASSERT_TRUE(gone);
  // The last reply may have come just before the stop; the controller's time-out check, the
  // refresh and the next push each add up to a second or so.
  EXPECT_LE(secondsBetween(down, *gone), timeoutMs / 1000.0 + 4.0) << client.output();
  EXPECT_GE(secondsBetween(down, *gone), timeoutMs / 1000.0 - 4.0) << client.output();
  client.stop();
}

}  // namespace
