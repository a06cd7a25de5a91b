#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ModelSamples.h"
#include "UIDevice.h"
#include "UIDeviceJson.h"

namespace {

namespace model = org::openapitools::server::model;
using mx::test::model::Sample;
using nlohmann::json;

model::Port port(int32_t index, const std::string& name) {
  model::Port p;
  p.setIndex(index);
  p.setPortName(name);
  return p;
}

// A row with every device member set and every added member filled.
UIDevice fullRow() {
  UIDevice row("");
  from_json(Sample<model::Device>::make(""), static_cast<model::Device&>(row));
  row.discoveredPorts = {port(4, "discovered")};
  row.lastArtNetState = 1;
  row.stableKey = "rdm:7FF0:0000012C";
  row.tolvexSummary.setFirmwareVersion("2.1");
  row.tolvexSummary.setHttpPort(8080);
  row.hasTolvexSummary = true;
  row.problematic = true;
  row.problemReason = "Port conflict";
  return row;
}

TEST(UIDevice, ARowBuiltFromAnIdHasOnlyThatIdAndIsWritable) {
  const UIDevice row("controller");
  EXPECT_EQ(row.getId(), "controller");
  EXPECT_FALSE(row.getReadOnly());
  EXPECT_TRUE(row.getPorts().empty());
  EXPECT_TRUE(row.discoveredPorts.empty());
  EXPECT_FALSE(row.lastArtNetState.has_value());
  EXPECT_EQ(row.stableKey, "");
  EXPECT_EQ(row.tolvexSummary, model::TolvexSummary());
  EXPECT_FALSE(row.hasTolvexSummary);
  EXPECT_FALSE(row.problematic);
  EXPECT_EQ(row.problemReason, "");
  EXPECT_EQ(row.getPrimaryInterfaceId(), -1);
}

TEST(UIDevice, FindPortGivesACopyOfTheFirstOfTheDevicePortsWithTheIndex) {
  UIDevice row("d1");
  row.setPorts({port(1, "one"), port(2, "two"), port(3, "first three"), port(3, "second three")});
  row.discoveredPorts = {port(9, "discovered nine")};
  const struct {
    uint16_t index;
    std::optional<std::string> name;
  } cases[] = {{1, "one"}, {3, "first three"}, {9, std::nullopt}, {0, std::nullopt}};
  for (const auto& c : cases) {
    const std::optional<model::Port> found = row.findPort(c.index);
    ASSERT_EQ(found.has_value(), c.name.has_value()) << c.index;
    if (found) {
      EXPECT_EQ(found->getPortName(), *c.name);
    }
  }
}

TEST(UIDevice, ACopySharesNothingWithItsSource) {
  const struct {
    const char* what;
    std::function<void(UIDevice&)> change;
  } cases[] = {
      {"problemReason", [](UIDevice& row) { row.problemReason = "changed"; }},
      {"tolvexSummary", [](UIDevice& row) { row.tolvexSummary.setFirmwareVersion("3.0"); }},
      {"discoveredPorts", [](UIDevice& row) { row.discoveredPorts.push_back(port(5, "new")); }},
      {"discovered port", [](UIDevice& row) { row.discoveredPorts[0].setUniverse(12); }},
      {"ports", [](UIDevice& row) { row.setPorts({}); }},
      {"rdmDeviceMap",
       [](UIDevice& row) {
         model::JsonMap map = row.getRdmDeviceMap();
         map.entries()["7ff0:12c"]["label"] = "Wash";
         row.setRdmDeviceMap(map);
       }},
      {"tolvexInfo settings",
       [](UIDevice& row) {
         model::TolvexInfo info = row.getTolvexInfo();
         model::TolvexDeviceSettings settings = info.getSettings();
         settings.setDeviceName("renamed");
         info.setSettings(settings);
         row.setTolvexInfo(info);
       }},
  };
  const UIDevice source = fullRow();
  for (const auto& c : cases) {
    UIDevice original = source;
    UIDevice copy = original;
    c.change(copy);
    EXPECT_EQ(original, source) << c.what;
    EXPECT_NE(copy, source) << c.what;
    UIDevice moved = std::move(original);
    EXPECT_EQ(moved, source) << c.what;
  }
}

TEST(UIDeviceJson, StableDeviceKeyFallsBackFromTheKeyToTheUidToTheMacDigits) {
  const struct {
    std::string stableKey;
    std::string rdmUid;
    std::string mac;
    std::optional<std::string> expected;
  } cases[] = {
      {"rdm:7FF0:0000012C", "7ff0:12c", "0A:1B:2C:3D:4E:5F", "rdm:7FF0:0000012C"},
      {"", "7ff0:12c", "0A:1B:2C:3D:4E:5F", "rdm:7ff0:12c"},
      {"", "", "0A:1B:2C:3D:4E:5F", "mac:0a1b2c3d4e5f"},
      {"", "", "0a-1B 2c", "mac:0a1b2c"},
      {"", "", "zz:gg:--", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    UIDevice row("d1");
    row.stableKey = c.stableKey;
    row.setRdmUid(c.rdmUid);
    row.setMacAddress(c.mac);
    EXPECT_EQ(stableDeviceKey(row), c.expected) << c.stableKey << "|" << c.rdmUid << "|" << c.mac;
  }
}

const std::set<std::string> kDetailKeys = {
    "slots",       "rdmDeviceMap",       "subDeviceCount",      "sensorCount",
    "sensors",     "availableLanguages", "bootSoftwareVersion", "factoryDefaults",
    "deviceHours", "lampHours",          "lampStrikes",         "lampState",
    "lampOnMode",  "devicePowerCycles"};

TEST(UIDeviceJson, TheStoredFormAddsTheServerMembersAndDropsTheDetailKeys) {
  const struct {
    const char* what;
    std::function<void(UIDevice&)> prepare;
    std::function<void(const json&)> check;
  } cases[] = {
      {"every key but the detail ones, with the server members", [](UIDevice&) {},
       [](const json& j) {
         std::set<std::string> expected;
         const json sample = Sample<model::Device>::make("");
         for (const auto& [key, value] : sample.items()) {
           if (!kDetailKeys.contains(key)) expected.insert(key);
         }
         expected.insert({"problematic", "problemReason"});
         std::set<std::string> written;
         for (const auto& [key, value] : j.items()) written.insert(key);
         EXPECT_EQ(written, expected);
         EXPECT_EQ(j["stableId"], "rdm:7FF0:0000012C");
         EXPECT_EQ(j["problematic"], true);
         EXPECT_EQ(j["problemReason"], "Port conflict");
         EXPECT_EQ(j["tolvexInfo"], json({{"firmwareVersion", "2.1"}, {"httpPort", 8080}}));
       }},
      {"no problem reason",
       [](UIDevice& row) {
         row.problematic = false;
         row.problemReason = "";
       },
       [](const json& j) {
         EXPECT_EQ(j["problematic"], false);
         EXPECT_FALSE(j.contains("problemReason"));
       }},
      {"no Tolvex summary: the information block goes too",
       [](UIDevice& row) { row.hasTolvexSummary = false; },
       [](const json& j) { EXPECT_FALSE(j.contains("tolvexInfo")); }},
      {"the stable key, not the record's stableId",
       [](UIDevice& row) {
         row.setStableId("other");
         row.stableKey = "";
       },
       [](const json& j) { EXPECT_EQ(j["stableId"], ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UIDevice row = fullRow();
    c.prepare(row);
    c.check(uiDeviceToJson(row));
  }
}

TEST(UIDeviceJson, AStoredCopyReadsBackAsADeviceAndAsARow) {
  const UIDevice source = fullRow();
  const json stored = json::parse(uiDeviceToJson(source).dump());

  model::Device device;
  from_json(stored, device);
  EXPECT_EQ(device.getId(), source.getId());
  EXPECT_FALSE(device.slotsIsSet());

  const UIDevice row = uiDeviceFromJson(stored);
  EXPECT_EQ(row.stableKey, source.stableKey);
  EXPECT_TRUE(row.problematic);
  EXPECT_EQ(row.problemReason, source.problemReason);
  EXPECT_TRUE(row.hasTolvexSummary);
  EXPECT_EQ(row.tolvexSummary, source.tolvexSummary);
  EXPECT_FALSE(row.tolvexInfoIsSet());
  EXPECT_EQ(uiDeviceToJson(row).dump(), stored.dump());

  // A row stored without problem text or summary comes back without them; the record's
  // stableId holds the stored key.
  const UIDevice plain("d2");
  UIDevice expected = plain;
  expected.setStableId("");
  EXPECT_EQ(uiDeviceFromJson(json::parse(uiDeviceToJson(plain).dump())), expected);
}

TEST(UIDeviceJson, TheStableKeySurvivesARestartThroughTheStore) {
  UIDevice row("5c1a0f3e-0000-4000-8000-00000000012c");
  row.setRdmUid("7ff0:12c");
  row.stableKey = "rdm:7FF0:0000012C";
  const std::string storedText = uiDeviceToJson(row).dump();

  const UIDevice restarted = uiDeviceFromJson(json::parse(storedText));
  EXPECT_EQ(stableDeviceKey(restarted), "rdm:7FF0:0000012C");

  // Without the stored key the row's own UID text would be the key, and that never matches a
  // computed one, so the device would get a new id.
  json withoutKey = json::parse(storedText);
  withoutKey.erase("stableId");
  EXPECT_EQ(stableDeviceKey(uiDeviceFromJson(withoutKey)), "rdm:7ff0:12c");
}

TEST(UIDeviceJson, AStoredFormWithWrongKindsIsRefused) {
  const UIDevice row("d1");
  for (const auto& [key, value] : {std::pair<std::string, json>{"stableId", 5},
                                   {"problematic", "yes"},
                                   {"problemReason", nullptr},
                                   {"tolvexInfo", json{{"httpPort", "80"}}}}) {
    json stored = uiDeviceToJson(row);
    stored[key] = value;
    EXPECT_THROW(uiDeviceFromJson(stored), json::type_error) << key;
  }
}

}  // namespace
