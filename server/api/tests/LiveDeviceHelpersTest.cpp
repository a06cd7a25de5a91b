// The live document's device helpers: keys, rows, the universe set, the graph check and the
// two text helpers, one table of devices and what each function answers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "IObservedUniverseRegistry.h"
#include "LiveDeviceHelpers.h"
#include "NetworkApiOV.h"
#include "UIDevice.h"

namespace {

using mx::core::NetworkApiOV;
using nlohmann::json;
namespace model = org::openapitools::server::model;

// The fourteen members that neither kind of row may carry. The row test gives each of them a value
// before it looks for them, so a key added here needs a value there too, or the ASSERT on the full
// device stops the test.
constexpr const char* kDetailKeys[] = {
    "slots",       "rdmDeviceMap",       "subDeviceCount",      "sensorCount",
    "sensors",     "availableLanguages", "bootSoftwareVersion", "factoryDefaults",
    "deviceHours", "lampHours",          "lampStrikes",         "lampState",
    "lampOnMode",  "devicePowerCycles"};

// An empty string means that the source is absent, which lets the key cases switch the stable key,
// RDM UID and MAC on and off one by one.
UIDevice device(const std::string& id, const std::string& stable, const std::string& rdmUid,
                const std::string& mac) {
  UIDevice row(id);
  row.stableKey = stable;
  row.setRdmUid(rdmUid);
  row.setMacAddress(mac);
  return row;
}

// The last three columns part ways when a device has nothing to build a key from: the stable key
// is nullopt, the member key falls back to the device id and the live row's stableId is an empty
// string.
struct KeyCase {
  const char* name;
  UIDevice row;
  std::optional<std::string> stableKey;
  std::string memberKey;
  std::string liveStableId;
};

TEST(LiveDeviceHelpers, KeysAndTheLiveStableId) {
  // The rows walk down the order of precedence: stable key, then RDM UID with its letter case
  // untouched, then MAC. For the MAC, 00-1A-2B-3C-4D-5E loses its separators and is lowered to
  // mac:001a2b3c4d5e, while zz:--:xy has no hex digit left and so counts as no key.
  const KeyCase cases[] = {
      {"stable id wins over RDM UID and MAC",
       device("d1", "S", "7a70:00000001", "00:1a:2b:3c:4d:5e"), "S", "S", "S"},
      {"RDM UID kept as stored", device("d2", "", "7A70:0000ABcd", "00:1a:2b:3c:4d:5e"),
       "rdm:7A70:0000ABcd", "rdm:7A70:0000ABcd", "rdm:7A70:0000ABcd"},
      {"MAC digits only, lower case", device("d3", "", "", "00-1A-2B-3C-4D-5E"), "mac:001a2b3c4d5e",
       "mac:001a2b3c4d5e", "mac:001a2b3c4d5e"},
      {"a MAC without hex digits gives no key", device("d4", "", "", "zz:--:xy"), std::nullopt,
       "d4", ""},
      {"nothing at all", device("d5", "", "", ""), std::nullopt, "d5", ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetworkApiOV::stableDeviceKey(c.row), c.stableKey);
    EXPECT_EQ(NetworkApiOV::groupMemberKey(c.row), c.memberKey);
    EXPECT_EQ(mx::core::liveDeviceJson(c.row).at("stableId"), c.liveStableId);
    // The compact row never fills in a computed key.
    EXPECT_EQ(mx::core::compactDeviceJson(c.row).at("stableId"), c.row.stableKey);
  }
}

TEST(LiveDeviceHelpers, RowsDropTheDetailMembersAndCarryTheTolvexSummaryOnly) {
  UIDevice full = device("d1", "", "", "");
  // The compact row is the base; the detail members are put on top and the whole is read back into
  // the model part of the device.
  json detailed = mx::core::compactDeviceJson(full);
  detailed["slots"] = json::array();
  detailed["rdmDeviceMap"] = {{"a", 1}};
  detailed["sensors"] = json::array();
  detailed["availableLanguages"] = {"en"};
  detailed["bootSoftwareVersion"] = "1.0";
  detailed["factoryDefaults"] = true;
  for (const char* key : {"subDeviceCount", "sensorCount", "deviceHours", "lampHours",
                          "lampStrikes", "lampState", "lampOnMode", "devicePowerCycles"})
    detailed[key] = 3;
  from_json(detailed, static_cast<model::Device&>(full));
  full.setTolvexInfo(model::TolvexInfo());
  json written;
  to_json(written, static_cast<const model::Device&>(full));
  // Proves that the full device does write every detail member. Without this, the checks for
  // absence below would also pass for members that were never set.
  for (const char* key : kDetailKeys) ASSERT_TRUE(written.contains(key)) << key;
  ASSERT_TRUE(written.contains("tolvexInfo"));

  struct RowCase {
    const char* name;
    bool summary;
    bool problematic;
    std::string reason;
  };
  // Both rows start from a device whose tolvexInfo block is set, so the first one shows that the
  // block is removed and not merely missing.
  const RowCase cases[] = {
      {"the device-family block is dropped without a summary", false, false, ""},
      {"the summary replaces the block", true, true, "Not answering"},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    UIDevice row = full;
    row.hasTolvexSummary = c.summary;
    // Set in both cases, so hasTolvexSummary alone decides whether the version comes out.
    row.tolvexSummary.setFirmwareVersion("2.4.1");
    row.problematic = c.problematic;
    row.problemReason = c.reason;
    // Compact and live rows have to follow the same rules here, so one set of checks runs over
    // both.
    for (const json& out : {mx::core::compactDeviceJson(row), mx::core::liveDeviceJson(row)}) {
      for (const char* key : kDetailKeys) EXPECT_FALSE(out.contains(key)) << key;
      if (c.summary)
        EXPECT_EQ(out.at("tolvexInfo"), json({{"firmwareVersion", "2.4.1"}}));
      else
        EXPECT_FALSE(out.contains("tolvexInfo"));
      EXPECT_EQ(out.at("problematic"), c.problematic);
      // An empty reason leaves the member out; it is not written as an empty string.
      EXPECT_EQ(out.contains("problemReason"), !c.reason.empty());
      EXPECT_EQ(out.at("id"), "d1");
    }
  }
}

// Makes one port per target. The list is taken by value, so its strings can be moved into the
// ports; an empty string gives a port that points nowhere.
UIDevice withTargets(const std::string& id, std::vector<std::string> targets) {
  UIDevice row(id);
  std::vector<model::Port> ports;
  for (std::string& target : targets) {
    model::Port port;
    port.setTarget(std::move(target));
    ports.push_back(std::move(port));
  }
  row.setPorts(std::move(ports));
  return row;
}

TEST(LiveDeviceHelpers, GraphCheck) {
  struct GraphCase {
    const char* name;
    std::vector<UIDevice> devices;
    bool valid;
  };
  // One unknown target is enough to fail the list: "a" also points at "b", which exists, but "x"
  // does not. A device with an empty id fails it even when no port names a target.
  const GraphCase cases[] = {
      {"empty list", {}, true},
      {"targets in the list or empty",
       {withTargets("a", {"b", ""}), withTargets("b", {"a"})},
       true},
      {"a target that is not in the list",
       {withTargets("a", {"b", "x"}), withTargets("b", {})},
       false},
      {"a device without id", {withTargets("a", {}), withTargets("", {})}, false},
  };
  for (const GraphCase& c : cases)
    EXPECT_EQ(mx::core::isValidDeviceGraph(c.devices), c.valid) << c.name;
}

ObservedUniverse universe(uint16_t number) {
  ObservedUniverse entry;
  entry.universe = number;
  return entry;
}

TEST(LiveDeviceHelpers, UniverseSetAndTextHelpers) {
  ObservedUniverseSnapshot snapshot;
  // Universe 0 is heard on both protocols and must come out once, while 32767 is dropped, which
  // leaves {0}.
  snapshot.artNet = {universe(0), universe(32767)};
  snapshot.sacn = {universe(0)};
  EXPECT_EQ(mx::core::observedUniverseSet(snapshot), std::set<uint16_t>{0});
  snapshot.signet = {universe(9)};
  snapshot.signetPreview = {universe(12)};
  // The same number that was dropped on Art-Net counts when it is heard on sACN.
  snapshot.sacn.push_back(universe(32767));
  EXPECT_EQ(mx::core::observedUniverseSet(snapshot), (std::set<uint16_t>{0, 9, 32767}))
      << "32767 is left out on Art-Net only; the preview list is not used";

  // The highest byte is the first octet: C0, A8, 01, 01 reads 192, 168, 1, 1.
  EXPECT_EQ(mx::core::formatIpv4(0xC0A80101), "192.168.1.1");
  EXPECT_EQ(mx::core::formatIpv4(0), "0.0.0.0");
  EXPECT_EQ(mx::core::formatIpv4(0xFFFFFFFF), "255.255.255.255");

  json settings = {{"panEnabled", true}, {"hideController", false}};
  mx::core::stripPanEnabled(settings);
  EXPECT_EQ(settings, json({{"hideController", false}}));
  // Values that are not objects must come back unchanged, even an array or a string that holds the
  // text "panEnabled".
  for (json other : {json(nullptr), json::array({"panEnabled"}), json("panEnabled")}) {
    const json before = other;
    mx::core::stripPanEnabled(other);
    EXPECT_EQ(other, before);
  }
}

}  // namespace
