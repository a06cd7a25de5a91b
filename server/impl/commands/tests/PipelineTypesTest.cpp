#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "Command.h"
#include "PropertyUpdateTracker.h"

namespace {

TEST(PropertyUpdateTracker, PropertyNamesFollowTheTableAndOutsideValuesAreUnknown) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "identify"},
      {3, "rdmDeviceLabel"},
      {4, "dmxAddress"},
      {9, "ipConfig"},
      {16, "rdmResetDevice"},
      {20, "tolvexNetworkQoS"},
      {28, "tolvexLoadFactoryPreset"},
      {35, "tolvexWebInterfaceUpdate"},
      {36, "unknown"},
      {37, "unknown"},
      {-1, "unknown"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(PropertyUpdateTracker::propertyName(DevicePropertyType(value)), name) << value;
  }
}

TEST(PropertyUpdateTracker, KindsLabelsAndAllowancesWithTheGeneralEntryForTheRest) {
  struct Case {
    int32_t value;
    const char* kind;
    const char* label;
    int64_t allowance;  // with a default of 10
  } cases[] = {
      {0, "api.device.identify", "Identify", 15},
      {1, "api.device.property_change", "Property update", 10},
      {9, "api.device.property_change", "Property update", 20},
      {10, "api.device.property_change", "Property update", 20},
      {16, "api.device.property_change", "RDM reset", 10},
      {17, "api.device.reboot", "Reboot", 10},
      {18, "api.device.factory_reset", "Factory reset", 10},
      {23, "api.device.cue_run", "Cue", 10},
      {27, "api.device.preset_load", "User preset", 10},
      {28, "api.device.preset_load", "Factory preset", 10},
      {34, "api.device.firmware_update", "Firmware update", 420},
      {35, "api.device.tolvex_web_upload", "Web interface update", 420},
      {36, "api.device.property_change", "Property update", 10},
      {99, "api.device.property_change", "Property update", 10},
  };
  for (const Case& c : cases) {
    const auto property = DevicePropertyType(c.value);
    EXPECT_EQ(PropertyUpdateTracker::commandKindFor(property), c.kind) << c.value;
    EXPECT_EQ(PropertyUpdateTracker::displayLabelFor(property), c.label) << c.value;
    EXPECT_EQ(PropertyUpdateTracker::timeoutAllowanceFor(property, 10), c.allowance) << c.value;
  }
}

// A command's JSON values are its own: copies are deep, and a moved command keeps them.
TEST(Command, CarriesItsJsonValuesAcrossMovesAndCopiesThemDeeply) {
  Command command;
  command.expectedValue = nlohmann::json{{"label", "Stage"}};
  JsonValue copy = command.expectedValue;
  copy.get()["label"] = "Changed";
  EXPECT_EQ(command.expectedValue.get()["label"], "Stage");

  Command moved = std::move(command);
  EXPECT_EQ(moved.expectedValue.get(), (nlohmann::json{{"label", "Stage"}}));
  EXPECT_TRUE(moved.previousValue.isNull());
  EXPECT_TRUE(JsonValue(nlohmann::json()).isNull());
}

}  // namespace
