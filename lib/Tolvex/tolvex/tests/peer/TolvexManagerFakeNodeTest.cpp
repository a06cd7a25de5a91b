/*
 * Checks over real HTTP that a node's index answer travels through the manager and the bridge into
 * a unified device, and that this device outlives a lost connection or a change of address. A test
 * starts its fake nodes, adds them to the manager by address and port, and drives the manager by
 * calling tick() itself, mostly through tickUntil. It then compares three views of the same node:
 * the manager's record, the unified device and the node's own log of requests. Records belong to
 * the manager, so code that reads them through a pointer does so under the manager's lock.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../FakeTolvexNode.h"
#include "AsyncTolvexHttpClient.h"
#include "HttpClientFactory.h"
#include "ProcessRunner.h"
#include "TolvexManager.h"
#include "TolvexStatisticsAdapter.h"
#include "TolvexUnifiedDeviceBridge.h"
#include "UnifiedDeviceManager.h"

// The manager, the bridge and the server program's pooled client against fake nodes on
// 127.0.0.2 to 127.0.0.4, on the real clocks with short limits.

namespace {

using tolvex::EndpointDemandPriority;
using tolvex::TolvexConnectionState;
using tolvex::TolvexEndpoint;
using tolvex::TolvexManager;
using tolvex::test::FakeTolvexNode;
using tolvex::test::FakeTolvexNodeOptions;
using Protocol = UnifiedDevice::Protocol;

// Inserts both values unescaped, so they must hold no quotes or backslashes. An empty argument
// leaves the member in place with an empty string, which is how a test gets a node without a MAC
// or UID.
std::string indexReply(const std::string& mac, const std::string& uid) {
  return R"({"code":200,"data":{"FirmwareVer":"2.0.1","WebVer":"1.1","MACAddress":")" + mac +
         R"(","RDMUID":")" + uid + R"(","OnTime":"0d 00:01:00"}})";
}

class CountingStatistics : public IStatisticsReporter {
 public:
  void recordPollSent(std::string_view) override {}
  void recordPollReceived(std::string_view) override {}
  void recordPacketSent(std::string_view, std::string_view) override {}
  void recordPacketReceived(std::string_view, std::string_view) override {}
  // Failed index requests and requests for other resources leave the counter alone.
  void recordTolvexRequest(std::string_view resource, bool success) override {
    if (resource == "index" && success) ++indexOk;
  }
  // Atomic, so a test can read it without holding the manager's lock.
  std::atomic<int> indexOk{0};
};

class ManagerWithNodes : public ::testing::Test {
 protected:
  // The current factory is saved in the initialiser list, before the body replaces it. The factory
  // is global to the process, so the destructor has to put it back for tests that run later.
  ManagerWithNodes() : previous_(tolvex::httpClientFactory()) {
    tolvex::setHttpClientFactory(&makeAsyncTolvexHttpClient);
    manager.refreshIntervals[TolvexEndpoint::Index] = 1;
    manager.statisticsReporter = &statisticsAdapter;
    bridge.setUnifiedDeviceManager(&unified);
  }
  ~ManagerWithNodes() override { tolvex::setHttpClientFactory(previous_); }

  // The skip belongs in SetUp, because a test skipped here does not run its body.
  void SetUp() override { MX_SKIP_WITHOUT_PROGRAM("python3"); }

  // Ticks every 10 ms until `done` holds; false when the time is up.
  bool tickUntil(const std::function<bool()>& done, int timeoutMs = 8000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      manager.tick();
      {
        // The predicate runs with the lock held, and stateOf takes the same lock again from inside
        // it, so this relies on a lock that one thread can take twice. The inner block releases it
        // before the sleep.
        const TolvexManager::Lock held = manager.lock();
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // An address without a record gives Unknown, so a wait for another state simply goes on instead
  // of dereferencing null.
  TolvexConnectionState stateOf(const std::string& ip) {
    const TolvexManager::Lock held = manager.lock();
    const tolvex::TolvexDeviceInfo* record = manager.getDeviceInfo(ip);
    return record != nullptr ? record->connectionState : TolvexConnectionState::Unknown;
  }
  UnifiedDevice* deviceAt(const std::string& ip) {
    return unified.findByIp(tolvex::ipFromText(ip));
  }

  // Declaration order matters: the adapter refers to statistics, and the bridge is given the
  // manager's address. Members are destroyed in reverse, so the bridge goes before the manager,
  // and both go before the objects declared above them.
  CountingStatistics statistics;
  TolvexStatisticsAdapter statisticsAdapter{statistics};
  UnifiedDeviceManager unified;
  TolvexManager manager;
  tolvex::TolvexUnifiedDeviceBridge bridge{&manager};

 private:
  tolvex::HttpClientFactory previous_;
};

TEST_F(ManagerWithNodes, ThreeNodesBecomeThreeUnifiedDevices) {
  std::vector<std::unique_ptr<FakeTolvexNode>> nodes;
  for (int n = 2; n <= 4; ++n) {
    FakeTolvexNodeOptions options;
    options.address = "127.0.0." + std::to_string(n);
    // For n = 2 this gives the MAC 02:00:00:00:00:02 and the UID text 7a70:2. A single appended
    // digit completes the MAC only while n stays below 10.
    options.replies = {{"/index.json", indexReply("02:00:00:00:00:0" + std::to_string(n),
                                                  "7a70:" + std::to_string(n))}};
    nodes.push_back(std::make_unique<FakeTolvexNode>(options));
    ASSERT_NE(manager.addDevice(options.address, nodes.back()->port(), ""), nullptr);
  }
  ASSERT_TRUE(tickUntil([&] { return unified.deviceCount() == 3; }));
  for (int n = 2; n <= 4; ++n) {
    const std::string ip = "127.0.0." + std::to_string(n);
    SCOPED_TRACE(ip);
    // The UID text 7a70:2 has no leading zeros, so finding RdmUid(0x7A70, 2) also shows that the
    // short form is parsed as hexadecimal parts.
    UnifiedDevice* device = unified.findByRdmUid(RdmUid(0x7A70, uint32_t(n)));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(deviceAt(ip), device);
    const TolvexManager::Lock held = manager.lock();
    const auto* record =
        dynamic_cast<const tolvex::TolvexDeviceInfo*>(device->getDeviceInfo(Protocol::TOLVEX));
    // Compares pointers, not contents: the unified device must refer to the manager's own record,
    // not to a copy of it.
    ASSERT_EQ(record, manager.getDeviceInfo(ip));
    EXPECT_EQ(record->macAddress, "02:00:00:00:00:0" + std::to_string(n));
    EXPECT_EQ(record->firmwareVersion, "2.0.1");
    EXPECT_EQ(record->httpPort, nodes[n - 2]->port());
    EXPECT_EQ(record->connectionState, TolvexConnectionState::Connected);
    EXPECT_EQ(tolvex::macOfUnifiedDevice(*device), record->macAddress);
  }
  // A lower bound, one success for each node, since repeated refreshes may have raised the count
  // further.
  EXPECT_GE(statistics.indexOk.load(), 3);
}

TEST_F(ManagerWithNodes, AStoppedNodeGoesDisconnectedAndComesBackInTheSameDevice) {
  // Keeps the request timeout well below tickUntil's 8000 ms, leaving time for the loss to be
  // noticed.
  manager.timeoutMs = 1200;
  FakeTolvexNodeOptions options;
  options.replies = {{"/index.json", indexReply("02:00:00:00:00:aa", "7a70:aa")}};
  FakeTolvexNode node(options);
  manager.addDevice(node.address(), node.port(), "");
  ASSERT_TRUE(
      tickUntil([&] { return stateOf(node.address()) == TolvexConnectionState::Connected; }));
  UnifiedDevice* device = deviceAt(node.address());
  ASSERT_NE(device, nullptr);
  const Uuid uuid = device->getId().getUuid();

  // A stopped process keeps its listening socket open, so the manager meets silence rather than a
  // refused connection.
  ASSERT_EQ(::kill(node.pid(), SIGSTOP), 0);
  // The outcome is stored and asserted only after SIGCONT, so a failed wait does not leave the
  // node's process frozen.
  const bool disconnected =
      tickUntil([&] { return stateOf(node.address()) == TolvexConnectionState::Disconnected; });
  ASSERT_EQ(::kill(node.pid(), SIGCONT), 0);
  ASSERT_TRUE(disconnected);

  ASSERT_TRUE(
      tickUntil([&] { return stateOf(node.address()) == TolvexConnectionState::Connected; }));
  EXPECT_EQ(unified.deviceCount(), 1u);
  ASSERT_NE(deviceAt(node.address()), nullptr);
  // Equal UUIDs show that the device was kept; a count of one alone would also fit a removal
  // followed by a new device.
  EXPECT_EQ(deviceAt(node.address())->getId().getUuid(), uuid);
}

TEST_F(ManagerWithNodes, ANodeServedOnlyUnderWebApiKeepsThatBasePath) {
  FakeTolvexNodeOptions options;
  options.address = "127.0.0.3";
  options.basePath = "/web-api";
  options.onlyBasePath = true;
  options.replies = {{"/index.json", indexReply("02:00:00:00:00:bb", "")}};
  options.pages = {{"/Identify.json", "Identify.identifying.json"}};
  FakeTolvexNode node(options);
  manager.addDevice(node.address(), node.port(), "");
  ASSERT_TRUE(tickUntil([&] { return deviceAt(node.address()) != nullptr; }));
  manager.requestEndpoints(node.address(), {TolvexEndpoint::Identify},
                           EndpointDemandPriority::Normal);
  ASSERT_TRUE(
      tickUntil([&] { return manager.getDeviceInfo(node.address())->identify.has_value(); }));

  const auto requests = node.requests();
  // Guards the indexing below. The order of the log is the point: the plain path is tried first,
  // then the one under /web-api, and the next request goes straight to the base path that
  // answered.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].at("path"), "/index.json");
  EXPECT_EQ(requests[1].at("path"), "/web-api/index.json");
  EXPECT_EQ(requests[2].at("path"), "/web-api/Identify.json");
  EXPECT_EQ(manager.getDevice(node.address())->basePath(), "/web-api");
  const TolvexManager::Lock held = manager.lock();
  EXPECT_EQ(manager.getDeviceInfo(node.address())->basePath, "/web-api");
}

// The command pipeline's part of an IP change: announce it, register the new address and read
// it at once. The node's index names no UID and no MAC, so only the announcement finds it.
TEST_F(ManagerWithNodes, AMovedNodeKeepsItsUnifiedDeviceAndItsDemand) {
  FakeTolvexNodeOptions before;
  before.address = "127.0.0.2";
  before.replies = {{"/index.json", indexReply("", "")}};
  before.pages = {{"/Cues.json", "Cues.json"}};
  auto node = std::make_unique<FakeTolvexNode>(before);
  manager.addDevice(before.address, node->port(), "");
  ASSERT_TRUE(tickUntil([&] { return deviceAt(before.address) != nullptr; }));
  const Uuid uuid = deviceAt(before.address)->getId().getUuid();
  manager.requestEndpoints(before.address, {TolvexEndpoint::Cues}, EndpointDemandPriority::Normal);
  ASSERT_TRUE(tickUntil([&] { return manager.getDeviceInfo(before.address)->cues.has_value(); }));

  node.reset();
  // Copying the options keeps the replies and pages identical, so the address and port are what
  // tell the two nodes apart.
  FakeTolvexNodeOptions after = before;
  after.address = "127.0.0.4";
  node = std::make_unique<FakeTolvexNode>(after);
  manager.registerIpChange(before.address, after.address);
  manager.addDevice(after.address, node->port(), "");
  manager.resetRefreshState(after.address);

  // The old address disappears during ticks, not within the calls above, so the checks that follow
  // must wait for it.
  ASSERT_TRUE(tickUntil([&] { return !manager.hasDevice(before.address); }));
  EXPECT_EQ(unified.deviceCount(), 1u);
  ASSERT_NE(deviceAt(after.address), nullptr);
  EXPECT_EQ(deviceAt(after.address)->getId().getUuid(), uuid);
  EXPECT_EQ(deviceAt(before.address), nullptr);
  // No demand was ever requested for the new address, so a count of 1 means that the old one moved
  // across, neither lost nor doubled.
  EXPECT_EQ(
      manager.demandCount(after.address, TolvexEndpoint::Cues, EndpointDemandPriority::Normal), 1);
  // The demand goes on being served at the new address.
  ASSERT_TRUE(tickUntil([&] { return manager.getDeviceInfo(after.address)->cues.has_value(); }));
  // Cues could be present because the old record was carried over, so the new node's log has to
  // prove that it was asked itself.
  bool askedThere = false;
  for (const auto& request : node->requests()) askedThere |= request.at("path") == "/Cues.json";
  EXPECT_TRUE(askedThere);
}

TEST_F(ManagerWithNodes, RemovingANodeWhoseRequestHangsReturnsAtOnce) {
  manager.timeoutMs = 2000;
  FakeTolvexNodeOptions options;
  options.behaviours = {{"/index.json", "stall"}};
  FakeTolvexNode node(options);
  manager.addDevice(node.address(), node.port(), "");
  manager.tick();
  // Waits until the node has received the request, so that the removal really happens while an
  // answer is outstanding.
  ASSERT_EQ(node.waitForRequests(1).size(), 1u);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager.removeDevice(node.address()));
  // The tick is timed as well, so cleanup put off until then counts too. Waiting for the stalled
  // request could take up to the 2000 ms timeout, far above the 100 ms allowed.
  manager.tick();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(100))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(manager.hasDevice(node.address()));
}

}  // namespace
