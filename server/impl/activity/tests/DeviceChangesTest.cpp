/*
 * Checks how logDeviceChanges turns the differences between two UIDevice snapshots into activity
 * events. Each test that logs builds its snapshots with row, passes them in with a fresh
 * RecordingLogger and then looks at what the logger kept, so no state carries over from one case
 * to the next. The last test calls the text helpers directly, without a logger.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DeviceChanges.h"
#include "UIDevice.h"

namespace {

using json = nlohmann::json;

// Keeps events in the order they arrive, which lets a test check the order of reports by index.
class RecordingLogger : public IDeviceActivityLogger {
 public:
  void onEvent(DeviceActivityEvent event) override { events.push_back(std::move(event)); }
  std::vector<PropertyChangeDetectedEvent> detected() const {
    std::vector<PropertyChangeDetectedEvent> found;
    for (const auto& e : events) {
      // get_if gives null for an event of another type, so such an event is skipped here and can
      // be seen only in events itself.
      if (auto* d = std::get_if<PropertyChangeDetectedEvent>(&e)) found.push_back(*d);
    }
    return found;
  }
  std::vector<DeviceActivityEvent> events;
};

// A test that passes only states gets the same empty address and mode in both snapshots, so only
// the protocols differ.
UIDevice row(std::vector<std::pair<std::string, std::string>> states, std::string ip = {},
             std::string mode = {}) {
  UIDevice device("d");
  std::vector<org::openapitools::server::model::ProtocolStatus> protocols;
  for (auto& [protocol, state] : states) {
    org::openapitools::server::model::ProtocolStatus status;
    status.setProtocol(protocol);
    status.setConnectionState(state);
    protocols.push_back(status);
  }
  device.setProtocols(protocols);
  device.setIpAddress(std::move(ip));
  device.setIpConfig(std::move(mode));
  return device;
}

struct ProtocolCase {
  std::vector<std::pair<std::string, std::string>> before;
  std::vector<std::pair<std::string, std::string>> after;
  const char* message;
};

// The cases go through the wordings: a change to connected or disconnected gets the short form,
// RDM going from connected to unknown names both ends, and the newly listed LLRP has no old state
// to name. Two changes share one event, and SACN missing from a list that still has TOLVEX counts
// as disconnected.
TEST(DeviceChangesTest, ProtocolChangeMessages) {
  const std::vector<ProtocolCase> cases = {
      {{{"ARTNET", "connected"}, {"RDM", "connected"}},
       {{"ARTNET", "disconnected"}, {"RDM", "connected"}},
       "Art-Net disconnected"},
      {{{"ARTNET", "connected"}}, {{"ARTNET", "connected"}, {"LLRP", "unknown"}}, "LLRP unknown"},
      {{{"RDM", "connected"}}, {{"RDM", "unknown"}}, "RDM changed from connected to unknown"},
      {{{"LLRP", "disconnected"}},
       {{"LLRP", "connected"}, {"RDM", "unknown"}},
       "Protocols changed: LLRP connected, RDM unknown"},
      {{{"SACN", "connected"}, {"TOLVEX", "connected"}},
       {{"TOLVEX", "connected"}},
       "sACN disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RecordingLogger logger;
    logDeviceChanges(logger, row(c.before), row(c.after), "dev");
    auto detected = logger.detected();
    // ASSERT and not EXPECT, because detected[0] below would read past the end of an empty vector.
    ASSERT_EQ(detected.size(), 1u);
    // row names every device "d", so "dev" shows that the id comes from the argument and not from
    // the snapshots.
    EXPECT_EQ(detected[0].deviceId, "dev");
    EXPECT_EQ(detected[0].property, DevicePropertyType::portProtocol);
    EXPECT_EQ(detected[0].summary, c.message);
    EXPECT_TRUE(detected[0].previousValue.get().is_array());
  }
}

TEST(DeviceChangesTest, StateListsAreSortedTexts) {
  RecordingLogger logger;
  logDeviceChanges(logger, row({{"RDM", "connected"}, {"ARTNET", "connected"}}),
                   row({{"RDM", "unknown"}, {"ARTNET", "connected"}}), "dev");
  auto detected = logger.detected();
  ASSERT_EQ(detected.size(), 1u);
  // RDM is passed first but expected second, and ARTNET is listed although it did not change: each
  // value holds the whole sorted state list.
  EXPECT_EQ(detected[0].previousValue.get(), json({"ARTNET:connected", "RDM:connected"}));
  EXPECT_EQ(detected[0].newValue.get(), json({"ARTNET:connected", "RDM:unknown"}));
}

// A list that is empty as a whole on one side expects silence, unlike a single protocol missing
// from a list that still has others.
TEST(DeviceChangesTest, NothingReported) {
  struct Case {
    const char* name;
    UIDevice before;
    UIDevice after;
  };
  const std::vector<Case> cases = {
      {"equal states, listed in another order",
       row({{"ARTNET", "connected"}, {"RDM", "connected"}}),
       row({{"RDM", "connected"}, {"ARTNET", "connected"}})},
      {"first population", row({}), row({{"ARTNET", "connected"}})},
      {"all statuses lost", row({{"ARTNET", "connected"}}), row({})},
      {"empty old address", row({}, "", "dhcp"), row({}, "10.0.0.9", "dhcp")},
      {"empty new mode", row({}, "10.0.0.9", "static"), row({}, "10.0.0.9", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger logger;
    logDeviceChanges(logger, c.before, c.after, "dev");
    // Looks at events and not at detected(), so an event of any type fails the case.
    EXPECT_TRUE(logger.events.empty());
  }
}

TEST(DeviceChangesTest, IpAndModeChangesComeFirst) {
  RecordingLogger logger;
  logDeviceChanges(logger, row({{"ARTNET", "connected"}}, "10.0.0.5", "dhcp"),
                   row({{"ARTNET", "disconnected"}}, "10.0.0.9", "static"), "dev");
  auto detected = logger.detected();
  // Three differences in one pair of snapshots give three events in a fixed order: address, mode,
  // protocol.
  ASSERT_EQ(detected.size(), 3u);
  EXPECT_EQ(detected[0].property, DevicePropertyType::ipConfig);
  EXPECT_EQ(detected[0].summary, "Detected IP change from 10.0.0.5 to 10.0.0.9");
  EXPECT_EQ(detected[0].previousValue.get(), json("10.0.0.5"));
  EXPECT_EQ(detected[0].newValue.get(), json("10.0.0.9"));
  EXPECT_EQ(detected[1].property, DevicePropertyType::ipMode);
  EXPECT_EQ(detected[1].summary, "Detected IP mode change from dhcp to static");
  EXPECT_EQ(detected[2].summary, "Art-Net disconnected");
}

TEST(DeviceChangesTest, DisplayNames) {
  EXPECT_EQ(protocolDisplayName("ARTNET"), "Art-Net");
  EXPECT_EQ(protocolDisplayName("SACN"), "sACN");
  EXPECT_EQ(protocolDisplayName("TOLVEX"), "Tolvex");
  EXPECT_EQ(protocolDisplayName("SIGNET"), "SigNet");
  EXPECT_EQ(protocolDisplayName("RDM"), "RDM");
  EXPECT_EQ(protocolDisplayName("LLRP"), "LLRP");
  // Equal lists leave no change to name, so the general text is expected.
  EXPECT_EQ(describeProtocolChanges(row({{"RDM", "connected"}}), row({{"RDM", "connected"}})),
            "Detected protocol connection change");
}

}  // namespace
