// olad's six dummy responders behind its Art-Net node, and nothing else on the link, watched
// through the live-data document for a minute (MX_RDM_PRESENCE_SECONDS sets another
// length): a responder that answers every poll never shows disconnected, nor does the node. Then
// olad's dummy device is unpatched, and the responders go disconnected within the controller's RDM
// time-out. The document's integer members and the veth's count of devices found are checked on the
// way.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "Keldra.h"
#include "LiveNetworkWorld.h"
#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "NetworkNamespace.h"
#include "OVConfig.h"
#include "ObservedUniverseRegistry.h"
#include "OlaPeer.h"
#include "StoreTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using nlohmann::json;

const IPv4 kPresenceOurIp = IPv4::fromOctets(10, 73, 0, 1);
constexpr const char* kPresenceOlaAddress = "10.73.0.2";

int presenceRunSeconds() {
  const char* text = std::getenv("MX_RDM_PRESENCE_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 60;
}

// olad's node (its address) and its dummy responders (olad's UIDs).
bool isPresenceOladRow(const json& row) {
  return row.value("ipAddress", "") == kPresenceOlaAddress ||
         row.value("rdmUid", "").starts_with("7a70:ffffff0");
}

TEST(RdmPresenceOlaPeerTest, AnsweringRespondersStayConnectedAndRemovedOnesGo) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  store_test::TempFolder folder;
  Keldra::configureInstance(store_test::optionsIn(folder.path()));

  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("mx");
  NetworkNamespace& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-m", peer, "veth-o");
  ours.addAddress("veth-m", "10.73.0.1/24");
  peer.addAddress("veth-o", "10.73.0.2/24");
  mx::test::OlaPeer ola(peer);
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);

  struct StoreCloser {
    ~StoreCloser() { Keldra::shutdownInstance(); }
  } storeCloser;
  mx::test::LiveNetworkWorld world(ours, "veth-m", kPresenceOurIp, /*refreshEverySecond=*/true);
  world.view().setServerStatus(kServerRunning);  // as the runtime does once it has started

  ObservedUniverseRegistry universes;
  mx::test::FakeSettingsRepository settings;
  mx::test::FakeGroupRepository groups;
  mx::core::NetworkApiOV api(world.view(), world.managers(), settings, groups, &universes);
  api.sessionInfo = [] { return mx::core::LiveSessionInfo{"peer", ""}; };
  auto document = [&] {
    json out;
    ours.run([&] {
      org::openapitools::server::model::LiveDataResponse reply;
      api.buildNetworkLiveData(reply);
      to_json(out, reply);
    });
    return out["data"];
  };
  // The connection status of olad's node and each responder in the document, by row id.
  auto responders = [&](const json& data) {
    std::map<std::string, std::string> status;
    for (const char* list : {"devices", "disconnected"})
      for (const json& row : data.value(list, json::array()))
        if (isPresenceOladRow(row)) status[row["id"]] = row.value("connectionStatus", "");
    return status;
  };
  auto connectedCount = [](const std::map<std::string, std::string>& status) {
    size_t connected = 0;
    for (const auto& [uid, state] : status) connected += state == "connected";
    return connected;
  };

  const auto found = Clock::now();
  json data;
  while (Clock::now() - found < std::chrono::seconds(60)) {
    data = document();
    if (connectedCount(responders(data)) == 7) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(connectedCount(responders(data)), 7u) << data.dump() << ola.log();

  // Integer members are integers; the link the devices were heard on counts them.
  for (const json& row : data["devices"]) {
    if (!isPresenceOladRow(row)) continue;
    for (const char* key : {"dmxUniverse", "position", "deviceHours", "devicePowerCycles"}) {
      if (!row.contains(key)) continue;
      EXPECT_TRUE(row[key].is_number_integer()) << key << " " << row.dump();
      EXPECT_GE(row[key].get<int64_t>(), 0) << key;
    }
  }
  bool vethCounted = false;
  for (const json& entry : data["networkInterfaces"]) {
    if (entry.value("name", "") != "veth-m") continue;
    vethCounted = true;
    EXPECT_EQ(entry.value("devicesFound", 0.0), 7.0) << "olad's node and its six responders";
  }
  EXPECT_TRUE(vethCounted) << data["networkInterfaces"].dump();

  // Sampled every second: no row leaves "connected" while olad answers.
  const int seconds = presenceRunSeconds();
  std::map<std::string, std::string> last = responders(data);
  int transitions = 0;
  const auto watchEnd = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < watchEnd) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::map<std::string, std::string> now = responders(document());
    for (const auto& [uid, state] : last) {
      const auto next = now.find(uid);
      const std::string after = next == now.end() ? "absent" : next->second;
      if (after != state) {
        ++transitions;
        std::printf("transition %s: %s -> %s\n", uid.c_str(), state.c_str(), after.c_str());
      }
    }
    last = now;
  }
  std::printf("rdm-presence seconds=%d transitions=%d\n", seconds, transitions);
  EXPECT_EQ(transitions, 0);

  // olad's dummy device leaves the universe: its responders stop answering and go, within the
  // RDM time-out the controller chose (its configured silence plus the poll interval).
  const int64_t limitMs = world.controller().rdmDevices().timeoutMs();
  EXPECT_GT(limitMs, OVConfig::instance().getRdmTimeoutMs());
  const auto removed = Clock::now();
  ola.unpatch(mx::test::OlaPeer::kDummyDevice, 0);
  std::map<std::string, std::string> after;
  while (Clock::now() - removed < std::chrono::milliseconds(limitMs + 20000)) {
    after = responders(document());
    if (connectedCount(after) == 1) break;  // the node still answers its polls
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const auto goneAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - removed).count();
  std::printf("rdm-presence removed responders gone after %lld ms (limit %lld ms)\n",
              static_cast<long long>(goneAfter), static_cast<long long>(limitMs));
  EXPECT_EQ(connectedCount(after), 1u) << json(after).dump();
  EXPECT_LE(goneAfter, limitMs + 20000);
}

}  // namespace
