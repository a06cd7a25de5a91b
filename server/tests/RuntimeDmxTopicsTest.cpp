// The network adapter's DMX topics follow the current runtime generation's monitor: none
// while no runtime runs, the monitor of the generation that runs, none again after it stops.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "DmxUniverseMonitor.h"
#include "MarlixRuntimeHost.h"
#include "RuntimeDmxTopics.h"

namespace {

std::shared_ptr<MarlixRuntimeServices> servicesWithMonitor() {
  auto services = std::make_shared<MarlixRuntimeServices>();
  services->dmxUniverseMonitor = std::make_shared<DmxUniverseMonitor>(
      DmxUniverseMonitor::Collaborators{}, DmxUniverseMonitor::Options{});
  return services;
}

TEST(RuntimeDmxTopicsTest, FollowsTheCurrentGenerationsMonitor) {
  int generations = 0;
  MarlixRuntimeHost host([&generations] {
    ++generations;
    return servicesWithMonitor();
  });
  RuntimeDmxTopics topics(host);

  // No runtime: the topic is only recorded and no overview is sent.
  EXPECT_TRUE(topics.subscribe("network/dmx-universe/nonsense", "ws-1").ok);
  EXPECT_EQ(topics.overviewFrame(), "");

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    host.start();
    auto refused = topics.subscribe("network/dmx-universe/nonsense", "ws-1");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, "BAD_SUBSCRIPTION");
    auto overview = nlohmann::json::parse(topics.overviewFrame());
    EXPECT_EQ(overview["op"], "network/dmx-overview");
    host.stop();
    EXPECT_TRUE(topics.subscribe("network/dmx-universe/nonsense", "ws-1").ok);
    EXPECT_EQ(topics.overviewFrame(), "");
  }
  EXPECT_EQ(generations, 2);
}

}  // namespace
