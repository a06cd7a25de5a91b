#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TolvexRecordWriters.h"
#include "TolvexRunnerFixture.h"

namespace {

using mx::test::kNodeIp;
using mx::test::TolvexRunnerTest;
using nlohmann::json;
using tolvex::HttpResult;
namespace model = org::openapitools::server::model;
using Strings = std::vector<std::string>;

using mx::test::page;

class TolvexRemoteInputsTest : public TolvexRunnerTest {};

TEST_F(TolvexRemoteInputsTest, RemoteInputsTable) {
  struct Row {
    const char* name;
    int universeMode;  // -1: settings never read
    std::string modelName;
    bool cachedInputs;
    std::function<std::vector<model::TolvexRemoteInputUpdate>()> entries;
    Strings posted;  // "request:key=value" over the POSTs, in order
    json readBack;   // the page's list
    const char* outcome;
  };
  const auto entry = [](int index, std::function<void(model::TolvexRemoteInputUpdate&)> set) {
    model::TolvexRemoteInputUpdate e;
    e.setIndex(index);
    set(e);
    return e;
  };
  const Row rows[] = {
      {"Art-Net 1 in mode 0 is sent as 0 and reads back as 1",
       0,
       "",
       true,
       [&] { return std::vector{entry(0, [](auto& e) { e.setSourceArtNetUniverse(1); })}; },
       {"0:idx=1", "0:rmSourceArtNetUniverse=0"},
       json::array({{{"rmSourceArtNetUniverse", 0}}}),
       "Success Update successful"},
      {"Art-Net 0 in mode 0 stays 0 and reads back as 1",
       0,
       "",
       true,
       [&] { return std::vector{entry(0, [](auto& e) { e.setSourceArtNetUniverse(0); })}; },
       {"0:rmSourceArtNetUniverse=0"},
       json::array({{{"rmSourceArtNetUniverse", 0}}}),
       "PartialSuccess Remote inputs verification mismatch after update"},
      {"settings never read: unchanged, and the source universe fills the Art-Net one",
       -1,
       "",
       true,
       [&] { return std::vector{entry(0, [](auto& e) { e.setSourceUniverse(5); })}; },
       {"0:rmSourceArtNetUniverse=5"},
       json::array({{{"rmSourceUniverse", 5}, {"rmSourceArtNetUniverse", 5}}}),
       "Success Update successful"},
      {"MR3806J after other words sends the send level",
       1,
       "Tolvex ZX-MR3806J",
       true,
       [&] { return std::vector{entry(1, [](auto& e) { e.setActionSendLevel(70); })}; },
       {"0:idx=2", "0:rmActSendLevel=70", "0:rmActSendValue=absent", "0:rmActPresetNum=absent"},
       json::array({json::object(), {{"rmActSendLevel", 70}}}),
       "Success Update successful"},
      {"entries by index, unset fields kept from the node's input",
       1,
       "",
       true,
       [&] {
         return std::vector{entry(2, [](auto& e) { e.setTriggerSource(1); }),
                            entry(0, [](auto& e) { e.setActionCueNum(4); })};
       },
       {"0:idx=3", "0:rmActCueNum=9", "0:rmTriggerSource=1", "1:idx=1", "1:rmActCueNum=4"},
       json::array(
           {{{"rmActCueNum", 4}}, {{"rmActCueNum", 1}}, {{"rmTriggerSource", 1}}, json::object()}),
       "Success Update successful"},
      {"inputs never read: read first",
       1,
       "",
       false,
       [&] { return std::vector{entry(2, [](auto& e) { e.setTriggerSource(1); })}; },
       {"0:rmActCueNum=9"},
       json::array({json::object(), json::object(), {{"rmTriggerSource", 1}}}),
       "Success Update successful"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tolvex::RemoteInput third;
    third.index = 2;
    third.actionCueNum = 9;
    cache([&](tolvex::TolvexDeviceInfo& info) {
      info.settings.reset();
      if (row.universeMode >= 0) {
        tolvex::DeviceSettings settings;
        settings.universeMode = uint8_t(row.universeMode);
        info.settings = settings;
      }
      info.modelName = row.modelName;
      info.remoteInputs.reset();
      if (row.cachedInputs) {
        info.remoteInputs = std::vector<tolvex::RemoteInput>{tolvex::RemoteInput{}, {}, third};
        (*info.remoteInputs)[1].index = 1;
      }
    });
    const size_t base = hub.size();
    ASSERT_TRUE(runner.setRemoteInputs(device(), row.entries()));
    if (!row.cachedInputs) {
      finish("/RemoteInputs.json", HttpResult::Success,
             page(json::array({json::object(), json::object(), {{"rmActCueNum", 9}}})));
    }
    const size_t posts = hub.size() - (row.cachedInputs ? base : base + 1);
    ASSERT_EQ(posts, row.entries().size());
    const size_t firstPost = hub.size() - posts;
    for (const std::string& check : row.posted) {
      const size_t colon = check.find(':'), eq = check.find('=');
      EXPECT_EQ(field(firstPost + std::stoul(check.substr(0, colon)),
                      check.substr(colon + 1, eq - colon - 1)),
                check.substr(eq + 1))
          << check;
    }
    for (size_t i = 0; i < posts; ++i) finish("/save_input", HttpResult::Success);
    EXPECT_EQ(gateway.calls.back(), std::string("refresh ") + kNodeIp + " 19");
    finish("/RemoteInputs.json", HttpResult::Success, page(row.readBack));
    EXPECT_EQ(lastResult(), row.outcome);
  }
}

TEST_F(TolvexRemoteInputsTest, EmptyListsAndSettings) {
  ASSERT_TRUE(runner.setRemoteInputs(device(), {}));
  EXPECT_EQ(urls(), Strings{"GET /RemoteInputs.json"});
  EXPECT_EQ(lastPrevious(), json::array());
  finish("/RemoteInputs.json", HttpResult::Success, page(json::array({json::object()})));
  EXPECT_EQ(lastResult(), "Success Update successful");

  model::TolvexRemoteInputSettingsUpdate settings;
  settings.setInputPriority(3);
  ASSERT_TRUE(runner.setRemoteInputSettings(device(), settings));
  EXPECT_EQ(lastPrevious(), json::object());
  EXPECT_EQ(field(1, "rmInputPriority"), "3");
  finish("/save_input", HttpResult::Success);
  EXPECT_EQ(gateway.calls.back(), std::string("refresh ") + kNodeIp + " 20");
  finish("/RemoteInputsSetting.json", HttpResult::Success, R"({"rmInputPriority":2})");
  EXPECT_EQ(lastResult(),
            "PartialSuccess Remote input settings verification mismatch after update");
  ASSERT_TRUE(runner.setRemoteInputSettings(device(), settings));
  EXPECT_EQ(lastPrevious(), json::parse(R"({"inputPriority":2})"));
  finish("/save_input", HttpResult::Unreachable);
  EXPECT_EQ(lastResult(),
            "Failure Remote input settings update failed: Unable to reach the device");
}

class TolvexSwitchTest : public TolvexRunnerTest {};

TEST_F(TolvexSwitchTest, PortsTwoOfEight) {
  std::vector<tolvex::NetworkPort> eight(8);
  for (size_t i = 0; i < eight.size(); ++i) eight[i].name = "P" + std::to_string(i + 1);
  std::vector<model::TolvexNetworkPort> two(2);
  two[0].setPtNetPortName("Uplink");
  two[0].setPtNetPortActive(1);
  two[1].setPtNetPortName("P2");
  ASSERT_TRUE(runner.setNetworkPorts(device(), two));
  EXPECT_EQ(urls(), (Strings{"POST /save_network_port", "POST /save_network_port"}));
  EXPECT_EQ(field(0, "idx"), "1");
  EXPECT_EQ(field(0, "ptNetPortName"), "Uplink");
  EXPECT_EQ(field(1, "idx"), "2");
  finish("/save_network_port", HttpResult::Success);
  finish("/save_network_port", HttpResult::Success);
  EXPECT_EQ(gateway.calls.back(), std::string("refresh ") + kNodeIp + " 6");
  eight[0].name = "Uplink";
  eight[0].active = 1;
  finish("/NetPortsSet.json", HttpResult::Success, page(json(eight)));
  EXPECT_EQ(lastResult(), "Success Update successful");
  EXPECT_EQ(last().observedValue.get().size(), 8u);
  EXPECT_EQ(cached([](const tolvex::TolvexDeviceInfo& i) { return i.networkPorts->size(); }), 8u);

  ASSERT_TRUE(runner.setNetworkPorts(device(), {}));
  EXPECT_EQ(urls(3), Strings{"GET /NetPortsSet.json"});
  EXPECT_EQ(lastPrevious().size(), 8u);
}

TEST_F(TolvexSwitchTest, VlanPositionRules) {
  struct Row {
    const char* name;
    bool cached;
    std::optional<int> idx;
    int id;
    const char* vlanName;
    const char* postedIdx;
    json previous;
    const char* outcome;
  };
  const Row rows[] = {
      {"idx 3, nothing cached",
       false,
       3,
       30,
       "Audio",
       "3",
       {{"idx", 3}},
       "Success Update successful"},
      {"found by id", true, std::nullopt, 2, "Renamed", "2", nullptr, "Success Update successful"},
      {"found by name", true, std::nullopt, 99, "Lighting", "1", nullptr,
       "Success Update successful"},
      {"found nowhere", true, std::nullopt, 99, "None", "absent", json::object(),
       "PartialSuccess Network VLAN verification mismatch after update"},
      {"idx 0 found by id", true, 0, 2, "Video", "2", nullptr,
       "PartialSuccess Network VLAN verification mismatch after update"},
  };
  std::vector<tolvex::NetworkVlan> listed(3);
  listed[0].vlanId = 1;
  listed[0].vlanName = "Lighting";
  listed[1].vlanId = 2;
  listed[1].vlanName = "Video";
  listed[2].vlanId = 30;
  listed[2].vlanName = "Audio";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cache([&](tolvex::TolvexDeviceInfo& info) {
      info.networkVlans.reset();
      if (row.cached) info.networkVlans = listed;
    });
    model::TolvexNetworkVlan vlan;
    if (row.idx) vlan.setIdx(*row.idx);
    vlan.setPtNetVlanId(row.id);
    vlan.setPtNetVlanName(row.vlanName);
    const size_t base = hub.size();
    ASSERT_TRUE(runner.setNetworkVlan(device(), vlan));
    EXPECT_EQ(field(base, "idx"), row.postedIdx);
    if (!row.previous.is_null()) {
      EXPECT_EQ(lastPrevious(), row.previous);
    }
    if (std::string(row.postedIdx) != "absent" && !row.idx) {
      EXPECT_EQ(lastExpected().at("idx"), std::stoi(row.postedIdx));
    }
    finish("/save_network_port", HttpResult::Success);
    // The node stores the VLAN at the posted place; its own "idx" members play no part.
    std::vector<tolvex::NetworkVlan> stored = listed;
    if (std::string(row.postedIdx) != "absent") {
      tolvex::NetworkVlan& at = stored.at(std::stoul(row.postedIdx) - 1);
      at.vlanId = row.id;
      at.vlanName = row.vlanName;
    }
    finish("/NetVlanSet.json", HttpResult::Success, json(stored).dump());
    EXPECT_EQ(lastResult(), row.outcome);
  }
}

TEST_F(TolvexSwitchTest, IgmpAutoConfigurationAndQoS) {
  struct Row {
    std::optional<int> asked;
    std::optional<uint8_t> cached;
    bool readFirst;
    const char* posted;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, true, "absent"},  // the node has none either
      {std::nullopt, uint8_t(1), false, "1"},        // kept from the node
      {0, uint8_t(1), false, "0"},
  };
  for (const Row& row : rows) {
    cache([&](tolvex::TolvexDeviceInfo& info) {
      info.networkIgmp.reset();
      if (row.cached) {
        tolvex::NetworkIgmp igmp;
        igmp.autoConfig = row.cached;
        info.networkIgmp = igmp;
      }
    });
    model::TolvexNetworkIgmp igmp;
    if (row.asked) igmp.setPtNetIgmpAutoConfig(*row.asked);
    igmp.setPtNetQueryInterval(125);
    igmp.setPtNetQueryIP("239.0.0.1");
    const size_t base = hub.size();
    ASSERT_TRUE(runner.setNetworkIgmp(device(), igmp));
    if (row.readFirst)
      finish("/NetIgmpSet.json", HttpResult::Success, page({{"ptNetQueryInterval", 1}}));
    const size_t post = hub.size() - 1;
    EXPECT_EQ(field(post, "ptNetIgmpAutoConfig"), row.posted);
    EXPECT_EQ(field(post, "ptNetQueryInterval"), "125");
    finish("/save_network_port", HttpResult::Success);
    finish("/NetIgmpSet.json", HttpResult::Success,
           page({{"ptNetQueryInterval", 125},
                 {"ptNetQueryIP", "239.0.0.1"},
                 {"ptNetIgmpAutoConfig", 7}}));
    EXPECT_EQ(lastResult(), row.asked
                                ? "PartialSuccess Network IGMP verification mismatch after update"
                                : "Success Update successful")
        << base;
  }

  model::TolvexNetworkQoS qos;
  qos.setPtNetQosMode(2);
  ASSERT_TRUE(runner.setNetworkQoS(device(), qos));
  EXPECT_EQ(lastPrevious(), json::object());
  finish("/save_network_port", HttpResult::Success);
  EXPECT_EQ(gateway.calls.back(), std::string("refresh ") + kNodeIp + " 8");
  finish("/NetQosSet.json", HttpResult::Success, page({{"ptNetQosMode", 2}}));
  EXPECT_EQ(lastResult(), "Success Update successful");
  EXPECT_EQ(last().observedValue.get(), json::parse(R"({"ptNetQosMode":2})"));
  ASSERT_TRUE(runner.setNetworkQoS(device(), qos));
  finish("/save_network_port", HttpResult::Timeout);
  EXPECT_EQ(lastResult(), "Failure Network QoS update failed: Device response timeout");
}

}  // namespace
