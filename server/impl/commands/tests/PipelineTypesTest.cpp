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
