// network/live under load: HttpServer with its WebSocket API, the network WebSocket adapter
// over the real network core and the real publishers (refresh each second, network/live
// each second) on loopback. The core reads a fake network controller holding enough node
// rows for a live document of about BYTES bytes. bench/ws_live_load.py drives it.
// GET /bench/stats answers {"documentBytes", "slowPasses", "peakRssKib"}, where slowPasses
// counts the "publishSnapshot was slow" records.
// Usage: marlix_ws_live_server [BYTES=100000]. Prints "listening on PORT" and runs until
// SIGINT or SIGTERM.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "HttpServer.h"
#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "NetworkWsOV.h"
#include "OVLogger.h"
#include "ServerWsOV.h"

namespace {

using nlohmann::json;
using Type = org::openapitools::server::model::NodeType::eNodeType;

class SlowPassCounter : public OVLogging::Appender {
 public:
  void write(const OVLogging::Record& record) override {
    if (record.message.find("publishSnapshot was slow") != std::string::npos) ++slow;
  }
  std::atomic<int> slow{0};
};

long peakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

UIDevice nodeRow(int n) {
  UIDevice node("node-" + std::to_string(n));
  node.setNodeType(Type::Node);
  node.setIpAddress("10.0." + std::to_string(n / 200) + "." + std::to_string(10 + n % 200));
  node.setDeviceName("Bench node " + std::to_string(n));
  node.setManufacturerLabel("Marlix Bench");
  node.setModelDescription("Bench four-port node");
  return node;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t target = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  static SlowPassCounter counter;
  OVLogging::Logger::init(OVLogging::Severity::info, &counter);

  mx::test::FakeNetworkController controller;
  mx::test::FakeDiscoveryManagers managers;
  mx::test::FakeSettingsRepository settings;
  mx::test::FakeGroupRepository groups;
  auto network = std::make_shared<mx::core::NetworkApiOV>(controller, managers, settings, groups);
  // Grow the rows until the document has the size asked for.
  size_t documentBytes = 0;
  for (int n = 0; documentBytes < target; n += 10) {
    for (int i = 0; i < 10; ++i) controller.present.push_back(nodeRow(n + i));
    network->refreshLiveData();
    documentBytes = json(*network->getLiveData()).dump().size();
  }

  mx::http::HttpServer server(mx::http::HttpServer::RuntimeActive{});
  mx::http::HttpServer::WebSocketApi api;
  api.network = std::make_shared<NetworkWsOV>(*network);
  api.server =
      std::make_shared<ServerWsOV>(std::shared_ptr<mx::ws::IServerWsOperations>{},
                                   ServerWsOV::WorkspaceLoader{}, ServerWsOV::WorkspaceSaver{});
  api.liveProvider = network.get();
  api.networkController = &controller;
  api.refreshLiveData = [network] { network->refreshLiveData(); };
  server.installWebSocketApi(std::move(api));
  server.addRouteGroup([documentBytes](mx::http::core::Router& router) {
    router.add({mx::http::core::Method::Get}, "/bench/stats",
               [documentBytes](const mx::http::core::Request&, mx::http::core::Reply reply) {
                 json stats = {{"documentBytes", documentBytes},
                               {"slowPasses", counter.slow.load()},
                               {"peakRssKib", peakRssKib()}};
                 reply(mx::http::core::Response::json(200, stats.dump()));
               });
  });
  mx::http::HttpServer* running = &server;
  server.installShutdownSignalHandlers([running] { running->quit(); });
  std::thread announcer([&server] {
    auto port = server.waitUntilListening(std::chrono::seconds(10));
    std::printf("listening on %u\n", unsigned(port));
    std::fflush(stdout);
  });
  server.run(0, "127.0.0.1", 1);
  announcer.join();
  return 0;
}
