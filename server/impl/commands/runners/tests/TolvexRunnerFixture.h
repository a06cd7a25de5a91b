#pragma once

// The device-family runner over the queued fake HTTP client: a node registered with the
// Tolvex manager and the unified device table, a coordinator with recording observers, and a
// gateway that records every refresh call.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "CoordinatorTestSupport.h"
#include "ITolvexGateway.h"
#include "QueuedFakeHttpClient.h"
#include "ResolvedDeviceFixture.h"
#include "StringFunctions.h"
#include "TolvexCommandRunner.h"
#include "TolvexDevice.h"
#include "TolvexDeviceInfo.h"
#include "TolvexManager.h"
#include "UnifiedDevice.h"
#include "UnifiedDeviceManager.h"

namespace mx::test {

using tolvex::HttpResult;
using tolvex::test::QueuedHttpHub;

inline constexpr const char* kNodeIp = "10.0.0.7";

// A node page as the node answers it: code 200 around the data.
inline std::string page(const nlohmann::json& data) {
  return nlohmann::json{{"code", 200}, {"data", data}}.dump();
}

class RecordingTolvexGateway : public ITolvexGateway {
 public:
  std::vector<std::string> calls;
  void requestRefresh(const std::string& ip, uint32_t endpoint) override {
    calls.push_back("refresh " + ip + " " + std::to_string(endpoint));
  }
  void resetRefreshState(const std::string& ip) override { calls.push_back("reset " + ip); }
  void holdRefresh(const std::string& ip, int64_t ms) override {
    calls.push_back("hold " + ip + " " + std::to_string(ms));
  }
  void setRefreshPaused(const std::string& ip, bool paused) override {
    calls.push_back(std::string(paused ? "pause " : "resume ") + ip);
  }
};

struct StartedCommands : ICommandObserver {
  std::vector<std::pair<std::string, int64_t>> started;  // kind, time-out
  std::vector<nlohmann::json> previous, expected;
  void onCommandStarted(const Command& c) override {
    started.emplace_back(c.kind, c.timeoutMs);
    previous.push_back(c.previousValue.get());
    expected.push_back(c.expectedValue.get());
  }
  void onCommandCompleted(const Command&, const CommandCheckResult&) override {}
  void onRequestCompleted(const RequestOutcome&) override {}
};

class TolvexRunnerTest : public ::testing::Test {
 protected:
  TolvexRunnerTest() {
    coordinator.addObserver(&observer);
    coordinator.addObserver(&commands);
    client->setTimeout(32000);
    tolvex::TolvexManager& manager = world.ticks.tolvexManager();
    auto lock = manager.lock();
    manager.addDevice(kNodeIp, 80, "");
    UnifiedDevice unified{UnifiedDeviceId(DeviceWorld::kUuid, StringFunctions::parseIpv4(kNodeIp),
                                          RdmUid(), AcnCid{})};
    unified.addDevice(UnifiedDevice::Protocol::TOLVEX, manager.getDeviceInfo(kNodeIp));
    world.ticks.unifiedDeviceManager().addDevice(std::move(unified));
  }

  ResolvedDevice device(bool withClient = true) {
    ResolvedDevice d = world.resolve();
    if (withClient) d.tolvexDevice = client;
    return d;
  }
  // Delivers the finished exchanges as the tick does.
  void finish(const std::string& page, HttpResult result, std::string body = {}) {
    ASSERT_TRUE(hub.finishUrl(page, result, std::move(body))) << page;
    client->dispatchHttpCompletions();
  }
  // Method and page of each request from `from` on.
  std::vector<std::string> urls(size_t from = 0) {
    std::vector<std::string> out;
    const auto requests = hub.requests();
    for (size_t i = from; i < requests.size(); ++i)
      out.push_back(requests[i].method + " " + requests[i].url.substr(requests[i].url.rfind('/')));
    return out;
  }
  std::string lastResult() {
    if (observer.results.empty()) return "none";
    const CommandCheckResult& r = observer.results.back();
    return std::string(checkKindName(r.kind)) + " " + r.message;
  }
  std::optional<uint8_t> cachedIdentify() {
    tolvex::TolvexManager& manager = world.ticks.tolvexManager();
    auto lock = manager.lock();
    const auto& state = manager.getDeviceInfo(kNodeIp)->identify;
    return state ? std::optional(state->identifyStatus) : std::nullopt;
  }
  void cacheIpConfig(tolvex::IpConfig config) {
    tolvex::TolvexManager& manager = world.ticks.tolvexManager();
    auto lock = manager.lock();
    manager.getDeviceInfo(kNodeIp)->ipConfig = std::move(config);
  }

  // Changes the node's cached pages as the tick would, under the manager's lock.
  template <class Change>
  void cache(Change change) {
    tolvex::TolvexManager& manager = world.ticks.tolvexManager();
    auto lock = manager.lock();
    change(*manager.getDeviceInfo(kNodeIp));
  }
  template <class Read>
  auto cached(Read read) {
    tolvex::TolvexManager& manager = world.ticks.tolvexManager();
    auto lock = manager.lock();
    return read(*manager.getDeviceInfo(kNodeIp));
  }
  // The form of request `index`, without the closing "EndFlag".
  std::vector<std::pair<std::string, std::string>> form(size_t index) {
    auto fields = hub.requests().at(index).fields;
    if (!fields.empty() && fields.back().first == "EndFlag") fields.pop_back();
    return fields;
  }
  std::string field(size_t index, const std::string& key) {
    for (const auto& [name, value] : form(index))
      if (name == key) return value;
    return "absent";
  }
  const CommandCheckResult& last() { return observer.results.back(); }
  const nlohmann::json& lastPrevious() { return commands.previous.back(); }
  const nlohmann::json& lastExpected() { return commands.expected.back(); }

  QueuedHttpHub hub;
  tolvex::test::ScopedQueuedHttpClientFactory factory{hub};
  std::shared_ptr<tolvex::TolvexDevice> client =
      std::make_shared<tolvex::TolvexDevice>(kNodeIp, 80, "");
  DeviceWorld world;
  TestClocks clocks;
  CommandCoordinator coordinator{clocks.wallClock(), clocks.steadyClock()};
  RecordingObserver observer;
  StartedCommands commands;
  RecordingTolvexGateway gateway;
  TolvexCommandRunner runner{gateway, coordinator, clocks.steadyClock()};
};

}  // namespace mx::test
