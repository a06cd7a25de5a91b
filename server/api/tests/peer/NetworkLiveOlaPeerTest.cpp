// The live-data document over the whole controller and the network controller against olad
// in a namespace of its own: olad's node and its six dummy responders are rows with their
// stable ids, and our end of the veth pair is among the host's interfaces.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "ControllerWorld.h"
#include "Keldra.h"
#include "LiveNetworkWorld.h"
#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "NetworkNamespace.h"
#include "OVConfig.h"
#include "OVLogSession.h"
#include "ObservedUniverseRegistry.h"
#include "OlaPeer.h"
#include "StoreTestSupport.h"
#include "UIDeviceJson.h"
#include "WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using nlohmann::json;

const IPv4 kOurIp = IPv4::fromOctets(10, 72, 0, 1);

using mx::test::waitUntil;

bool isOladRow(const UIDevice& row) {
  return row.getIpAddress() == "10.72.0.2" || row.getRdmUid().starts_with("7a70:ffffff0");
}

TEST(NetworkLiveOlaPeerTest, DocumentListsOladsNodeAndRespondersAndTheVeth) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  store_test::TempFolder folder;
  Keldra::configureInstance(store_test::optionsIn(folder.path()));

  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("mx");
  NetworkNamespace& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-m", peer, "veth-o");
  ours.addAddress("veth-m", "10.72.0.1/24");
  peer.addAddress("veth-o", "10.72.0.2/24");
  mx::test::OlaPeer ola(peer);
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);

  struct StoreCloser {
    ~StoreCloser() { Keldra::shutdownInstance(); }
  } storeCloser;
  mx::test::LiveNetworkWorld world(ours, "veth-m", kOurIp, /*refreshEverySecond=*/true);

  ASSERT_TRUE(waitUntil(
      [&] {
        size_t connected = 0;
        for (const UIDevice& row : world.view().devices())
          if (isOladRow(row) && row.getConnectionStatus() == "connected") ++connected;
        return connected == 7;
      },
      std::chrono::seconds(30)))
      << ola.log();

  world.view().setServerStatus(kServerRunning);  // as the runtime does once it has started

  ObservedUniverseRegistry universes;
  mx::test::FakeSettingsRepository settings;
  mx::test::FakeGroupRepository groups;
  mx::core::NetworkApiOV api(world.view(), world.managers(), settings, groups, &universes);
  api.sessionInfo = [] { return mx::core::LiveSessionInfo{"peer", ""}; };
  json document;
  ours.run([&] {
    org::openapitools::server::model::LiveDataResponse reply;
    api.buildNetworkLiveData(reply);
    to_json(document, reply);
  });
  ASSERT_EQ(document["status"], "RUNNING");
  const json& data = document["data"];

  std::map<std::string, std::string> expectedStableIds;
  for (const UIDevice& row : world.view().devices())
    if (isOladRow(row)) expectedStableIds[row.getId()] = stableDeviceKey(row).value_or("");
  ASSERT_EQ(expectedStableIds.size(), 7u);
  std::map<std::string, std::string> listed;
  for (const json& row : data["devices"])
    if (expectedStableIds.contains(row["id"])) listed[row["id"]] = row.value("stableId", "");
  EXPECT_EQ(listed, expectedStableIds);
  for (const auto& [id, stable] : listed) EXPECT_FALSE(stable.empty()) << id;

  bool vethListed = false;
  for (const json& entry : data["networkInterfaces"])
    if (entry.value("name", "") == "veth-m") vethListed = true;
  EXPECT_TRUE(vethListed) << data["networkInterfaces"].dump();
}

}  // namespace
