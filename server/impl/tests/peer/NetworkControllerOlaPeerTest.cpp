// The network controller over the whole controller against olad in a namespace of its own,
// refreshed every 1000 ms the way the refresh scheduler runs it: olad's node and its dummy
// responders become rows with stable ids, the new-device snapshot reaches the store (read back
// with sqlite3), and olad's rows go disconnected when it is stopped by its process id and come
// back connected with the same ids when it runs again, also across a rediscovery.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BoostUdpFactory.h"
#include "ControllerWorld.h"
#include "Keldra.h"
#include "NetworkController.h"
#include "NetworkNamespace.h"
#include "OVConcreteSystemTime.h"
#include "OVConfig.h"
#include "OVLogSession.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "SocketLayerFakes.h"
#include "StoreTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;

const IPv4 kOurIp = IPv4::fromOctets(10, 72, 0, 1);

std::unique_ptr<tolvex::IHttpClient> noHttpClients() { return nullptr; }

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// id -> connection status of olad's node row (by address) and its responders' rows (by UID).
std::map<std::string, std::string> oladRows(NetworkController& view) {
  std::map<std::string, std::string> rows;
  for (const UIDevice& row : view.devices()) {
    if (row.getIpAddress() == "10.72.0.2" || row.getRdmUid().starts_with("7a70:ffffff0")) {
      rows[row.getId()] = row.getConnectionStatus();
    }
  }
  return rows;
}

std::string describe(NetworkController& view) {
  std::string text;
  for (const UIDevice& row : view.devices()) {
    text += row.getId() + " " + row.getRdmUid() + " " + row.getConnectionStatus() +
            (row.confirmed ? " confirmed [" : " unconfirmed [");
    for (const auto& status : row.getProtocols()) {
      text += status.getProtocol() + ":" + status.getConnectionState() + " ";
    }
    text += "]\n";
  }
  return text;
}

bool allAre(const std::map<std::string, std::string>& rows, const std::string& status,
            size_t count) {
  if (rows.size() != count) return false;
  for (const auto& [id, s] : rows) {
    if (s != status) return false;
  }
  return true;
}

TEST(NetworkControllerOlaPeerTest, OladRowsKeepTheirIdsAcrossStopRestartAndRediscovery) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("sqlite3");
  store_test::TempFolder folder;
  // Short expiry, so that a stopped olad goes silent within seconds.
  const auto config = folder.path() / "marlix.json";
  std::ofstream(config) << R"({"protocols": {"artnet": {"timeout_ms": 3000}}})";
  std::ostringstream configErrors;
  ASSERT_TRUE(OVConfig::instance().loadFromFile(config.string(), configErrors))
      << configErrors.str();
  Keldra::configureInstance(store_test::optionsIn(folder.path()));
  OVLogging::LogSession::instance().setActiveRigId("rig-peer");

  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("mx");
  NetworkNamespace& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-m", peer, "veth-o");
  ours.addAddress("veth-m", "10.72.0.1/24");
  peer.addAddress("veth-o", "10.72.0.2/24");
  auto startOla = [&] {
    auto ola = std::make_unique<mx::test::OlaPeer>(peer);
    ola->patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
    ola->patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
    return ola;
  };
  std::unique_ptr<mx::test::OlaPeer> ola = startOla();

  fakes::FakeLinkManager links;
  links.addLink("veth-m", kOurIp, IPv4::fromOctets(255, 255, 255, 0));
  OVConcreteSystemTime time;
  BoostUdpFactory factory;
  std::unique_ptr<OVController> controller;
  std::unique_ptr<OvNetworkManagers> managers;
  std::shared_ptr<NetworkController> view;
  std::atomic<bool> stop{false};
  std::thread ticker;
  std::thread refresher;
  ours.run([&] {
    OVControllerPlatform platform;
    platform.timeInterface = &time;
    platform.udpFactory = &factory;
    platform.socketMode = 0;
    platform.tolvexHttpClientFactory = noHttpClients;
    controller = std::make_unique<OVController>(platform);
    managers = std::make_unique<OvNetworkManagers>(*controller);
    view = NetworkController::createProduction(*managers, std::nullopt, {});
    ticker = std::thread([&] {
      while (!stop.load()) {
        controller->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    refresher = std::thread([&] {
      while (!stop.load()) {
        view->refreshNetwork();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      }
    });
  });
  struct Stop {
    std::function<void()> run;
    ~Stop() { run(); }
  } stopAll{[&] {
    stop = true;
    if (refresher.joinable()) refresher.join();
    if (ticker.joinable()) ticker.join();
    view.reset();
    ours.run([&] { controller.reset(); });
    OVLogging::LogSession::instance().setActiveRigId("");
    Keldra::shutdownInstance();
  }};

  // olad's node and its six responders.
  ASSERT_TRUE(
      waitUntil([&] { return allAre(oladRows(*view), "connected", 7); }, std::chrono::seconds(30)))
      << ola->log();
  const std::map<std::string, std::string> first = oladRows(*view);
  size_t nodes = 0;
  for (const UIDevice& row : view->devices()) {
    if (row.getIpAddress() != "10.72.0.2" || row.getRdmUid().starts_with("7a70:ffffff0")) continue;
    ++nodes;
    EXPECT_EQ(row.getDeviceName(), "OLA - ArtNet node");
    EXPECT_EQ(row.getMacAddress().size(), 17u) << row.getMacAddress();
  }
  EXPECT_EQ(nodes, 1u);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // a pending snapshot is written too
  const auto store = folder.path() / "data" / "keldra.db";
  const mx::test::ProcessResult snapshots = mx::test::runProcess(
      {"sqlite3", store.string(),
       "SELECT count(*) FROM server_state WHERE rigId = 'rig-peer' AND reason = 'NEW_DEVICES'"});
  ASSERT_EQ(snapshots.exitCode, 0) << snapshots.output;
  EXPECT_GE(std::stoi(snapshots.output), 1) << snapshots.output;
  // The controller row and olad's: the node's row once it has answered across a time-out.
  mx::test::ProcessResult stored;
  EXPECT_TRUE(waitUntil(
      [&] {
        stored = mx::test::runProcess(
            {"sqlite3", store.string(), "SELECT count(*) FROM devices WHERE rigId = 'rig-peer'"});
        return stored.exitCode == 0 && std::stoi(stored.output) >= 8;
      },
      std::chrono::seconds(20)))
      << stored.output;

  auto stoppedThenBack = [&](const char* phase) {
    ola->stop();
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto rows = oladRows(*view);
          return !rows.empty() && rows.begin()->second != "connected" &&
                 std::all_of(rows.begin(), rows.end(),
                             [](const auto& r) { return r.second != "connected"; });
        },
        // An RDM record times out after the longest poll interval (60 s) plus the silence.
        std::chrono::seconds(100)))
        << phase << ":\n"
        << describe(*view);
    ola = startOla();
    std::map<std::string, std::string> back;
    EXPECT_TRUE(waitUntil(
        [&] {
          back = oladRows(*view);
          return allAre(back, "connected", 7);
        },
        std::chrono::seconds(120)))
        << phase << ":\n"
        << describe(*view);
    std::vector<std::string> ids, firstIds;
    for (const auto& [id, s] : back) ids.push_back(id);
    for (const auto& [id, s] : first) firstIds.push_back(id);
    EXPECT_EQ(ids, firstIds) << phase;
  };
  stoppedThenBack("restart");

  view->rediscoverNetwork();
  EXPECT_EQ(view->state(), 3);
  ASSERT_TRUE(
      waitUntil([&] { return allAre(oladRows(*view), "connected", 7); }, std::chrono::seconds(30)));
  {
    std::vector<std::string> ids, firstIds;
    for (const auto& [id, s] : oladRows(*view)) ids.push_back(id);
    for (const auto& [id, s] : first) firstIds.push_back(id);
    EXPECT_EQ(ids, firstIds) << "after the rediscovery";
  }
  // Stopped at once: rows confirmed before the rediscovery are confirmed when found again, so
  // they show as not connected instead of being forgotten as one datagram's word.

  stoppedThenBack("restart after the rediscovery");
}

}  // namespace
