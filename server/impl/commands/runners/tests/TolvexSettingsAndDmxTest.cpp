#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "StructuredLogRecords.h"
#include "TolvexRecordWriters.h"
#include "TolvexRunnerFixture.h"

namespace {

using mx::test::kNodeIp;
using mx::test::TolvexRunnerTest;
using nlohmann::json;
using tolvex::HttpResult;
using Settings = org::openapitools::server::model::TolvexDeviceSettingsUpdate;
using Port = org::openapitools::server::model::TolvexDmxPortUpdate;
using Input = org::openapitools::server::model::TolvexDmxInputUpdate;
using Merge = org::openapitools::server::model::TolvexDmxMergeUpdate;
using Strings = std::vector<std::string>;

using mx::test::page;

tolvex::DeviceSettings nodeSettings(const std::string& type, uint8_t universeMode = 1) {
  tolvex::DeviceSettings s;
  s.deviceName = "Rack";
  s.deviceType = type;
  s.pinMode = 0;
  s.pinNumber = 4711;
  s.universeMode = universeMode;
  return s;
}

// The runner's own log messages, in order.
Strings runnerMessages(const mx::test::CapturedLogLines& log) {
  Strings out;
  for (const json& r : mx::test::structuredRecords(log)) {
    if (r.value("fn", "").rfind("TolvexCommandRunner::", 0) == 0) out.push_back(r["message"]);
  }
  return out;
}

class TolvexSettingsTest : public TolvexRunnerTest {};

TEST_F(TolvexSettingsTest, SettingsTable) {
  struct Row {
    const char* name;
    std::optional<tolvex::DeviceSettings> cached;
    // Never read: the page the node serves when the runner reads it before posting.
    std::optional<tolvex::DeviceSettings> page;
    std::function<void(Settings&)> set;
    // What the node stores: the record posted, changed by `stored`.
    std::function<void(tolvex::DeviceSettings&)> stored;
    Strings formChecks;  // "Key=value" or "Key=absent"
    const char* result;
  };
  const auto pellow = nodeSettings("TOLVEX Pellow");
  const auto vask = nodeSettings("TOLVEX Vask");
  auto dimmed = vask;
  dimmed.displayBrightness = 2;
  dimmed.startupCueNumber = 7;
  const Row rows[] = {
      {"a page never read is read first: the node's values stay",
       std::nullopt,
       dimmed,
       [](Settings& u) { u.setDisplayTimeout(3); },
       nullptr,
       {"DisplayTimeout=3", "DisplayBrightness=2", "DeviceName=Rack", "startupCueNUM=7",
        "PINMode=absent", "DeviceType=absent"},
       "Success Update successful"},
      {"the first PIN request on a page never read reaches a Pellow",
       std::nullopt,
       pellow,
       [](Settings& u) { u.setPinNumber(4321); },
       nullptr,
       {"PINMode=0", "PinNum=4321", "DeviceName=Rack"},
       "Success Update successful"},
      {"another device type reads back as a mismatch",
       vask,
       std::nullopt,
       [](Settings& u) {
         u.setDeviceType("TOLVEX Other");
         u.setDeviceName("Front");
       },
       nullptr,
       {"DeviceName=Front", "DeviceType=absent"},
       "PartialSuccess Settings verification mismatch after update"},
      {"Pellow carries the PIN fields",
       pellow,
       std::nullopt,
       [](Settings& u) { u.setPinNumber(4321); },
       nullptr,
       {"PINMode=0", "PinNum=4321"},
       "Success Update successful"},
      {"Pellow PIN not kept",
       pellow,
       std::nullopt,
       [](Settings& u) { u.setPinNumber(4321); },
       [](tolvex::DeviceSettings& s) { s.pinNumber = 1111; },
       {"PinNum=4321"},
       "PartialSuccess Settings verification mismatch after update"},
      {"PIN asked of another model",
       vask,
       std::nullopt,
       [](Settings& u) {
         u.setPinNumber(4321);
         u.setLedBrightness(2);
       },
       nullptr,
       {"PinNum=absent", "PINMode=absent", "LEDBrightness=2"},
       "PartialSuccess PIN settings are not supported by this device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mx::test::CapturedLogLines log;
    cache([&](tolvex::TolvexDeviceInfo& info) { info.settings = row.cached; });
    Settings update;
    row.set(update);
    size_t first = hub.size();
    ASSERT_TRUE(runner.setSettings(device(), update, "set-1"));
    ASSERT_EQ(hub.urlsSince(first).size(), 1u);
    if (row.page) {
      EXPECT_EQ(urls(first), Strings{"GET /Setting.json"});
      finish("/Setting.json", HttpResult::Success, page(json(*row.page)));
      ++first;
    }
    ASSERT_EQ(urls(first), Strings{"POST /save_setting"});
    for (const std::string& check : row.formChecks) {
      const size_t eq = check.find('=');
      EXPECT_EQ(field(first, check.substr(0, eq)), check.substr(eq + 1)) << check;
    }
    // The node keeps what was posted (with its own type), unless the row says otherwise.
    tolvex::DeviceSettings stored = row.cached ? *row.cached : *row.page;
    for (const auto& [key, value] : form(first)) {
      if (key == "DisplayTimeout") stored.displayTimeout = uint8_t(std::stoi(value));
      if (key == "LEDBrightness") stored.ledBrightness = uint8_t(std::stoi(value));
      if (key == "DeviceName") stored.deviceName = value;
      if (key == "PinNum") stored.pinNumber = uint16_t(std::stoi(value));
    }
    if (row.stored) row.stored(stored);
    finish("/save_setting", HttpResult::Success);
    EXPECT_EQ(gateway.calls.back(), std::string("refresh ") + kNodeIp + " 2");
    finish("/Setting.json", HttpResult::Success, page(json(stored)));
    EXPECT_EQ(lastResult(), row.result);
    EXPECT_EQ(cached([](const tolvex::TolvexDeviceInfo& i) { return i.settings; }), stored);

    // No PIN in the command's values or its log records.
    const json values = {lastPrevious(), lastExpected(), last().observedValue.get(),
                         last().expectedValue.get()};
    for (const char* pin : {"4711", "4321", "1111"}) {
      EXPECT_EQ(values.dump().find(pin), std::string::npos) << values.dump();
      EXPECT_TRUE(log.linesWith(pin).empty()) << pin;
    }
    // Before the read nothing of the node was known.
    if (!row.cached) {
      EXPECT_EQ(lastPrevious(), json::object());
    }
  }
  EXPECT_EQ(lastExpected(), json::parse(R"({"ledBrightness":2})"));
}

TEST_F(TolvexSettingsTest, SettingsTextsAndReadBackFailures) {
  mx::test::CapturedLogLines log;
  Settings update;
  update.setDeviceName("Front");
  // A page that cannot be read first is not posted over.
  ASSERT_TRUE(runner.setSettings(device(), update, std::nullopt));
  finish("/Setting.json", HttpResult::Timeout);
  EXPECT_EQ(lastResult(), "Failure Settings update failed: Device response timeout");
  EXPECT_EQ(urls(), Strings{"GET /Setting.json"});
  cache([](tolvex::TolvexDeviceInfo& info) { info.settings = nodeSettings("TOLVEX Vask"); });

  ASSERT_TRUE(runner.setSettings(device(), update, std::nullopt));
  finish("/save_setting", HttpResult::NotFound);
  EXPECT_EQ(lastResult(),
            "Failure Settings update failed: Endpoint not found (device may not support this "
            "feature)");
  ASSERT_TRUE(runner.setSettings(device(), update, std::nullopt));
  finish("/save_setting", HttpResult::Success);
  finish("/Setting.json", HttpResult::Timeout);
  EXPECT_EQ(lastResult(),
            "PartialSuccess Update sent, but verification timed out while the device was applying "
            "changes");
  EXPECT_EQ(last().observedValue.get(), json::parse(R"({"deviceName":"Front"})"));
  EXPECT_EQ(runnerMessages(log),
            (Strings{"Sending Tolvex settings update", "Sending Tolvex settings update",
                     "Sending Tolvex settings update", "Fetching settings to verify update",
                     "Failed to verify settings, but set command succeeded"}));
  const auto fetch = mx::test::structuredRecords(log, "Fetching settings to verify update");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0]["event"], "api.device.property_change");
  EXPECT_EQ(fetch[0]["origin"], "api.device.property_change");

  // No client: refused before any command exists.
  EXPECT_EQ(runner.setSettings(device(false), update, "r").error(),
            CommandError(DeviceError::Unsupported));
  EXPECT_EQ(runner.setDmxPorts(device(false), {Port()}).error(),
            CommandError(DeviceError::Unsupported));
  EXPECT_EQ(runner.setDmxInputs(device(false), {}).error(), CommandError(DeviceError::Unsupported));
  EXPECT_EQ(runner.setDmxMerge(device(false), Merge()).error(),
            CommandError(DeviceError::Unsupported));
}

TEST_F(TolvexSettingsTest, DmxPortUniversesFollowTheUniverseMode) {
  struct Row {
    int universeMode;
    bool settingsRead;  // false: the page is read first, and says this universe mode
    int universe, protocol;
    const char* sent;
  };
  const Row rows[] = {
      {0, true, 1, 0, "0"}, {0, true, 1, 1, "1"},  {0, true, 0, 0, "0"},  {0, true, 7, 2, "6"},
      {1, true, 1, 0, "1"}, {0, false, 1, 0, "0"}, {1, false, 1, 0, "1"},
  };
  // The node's ports, read before the change since they never were.
  tolvex::DmxPort nodePort;
  nodePort.label = "Main";
  nodePort.mergeUniverse = 4;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.universeMode) + " " + std::to_string(row.settingsRead) + " " +
                 std::to_string(row.universe) + " " + std::to_string(row.protocol));
    cache([&](tolvex::TolvexDeviceInfo& info) {
      info.settings.reset();
      if (row.settingsRead) info.settings = nodeSettings("TOLVEX Vask", row.universeMode);
      info.dmxPorts.reset();
    });
    Port port;
    port.setUniverse(row.universe);
    port.setProtocol(row.protocol);
    size_t first = hub.size();
    ASSERT_TRUE(runner.setDmxPorts(device(), {port}));
    if (!row.settingsRead) {
      ASSERT_EQ(urls(first), Strings{"GET /Setting.json"});
      finish("/Setting.json", HttpResult::Success,
             page(json(nodeSettings("TOLVEX Vask", row.universeMode))));
      ++first;
    }
    ASSERT_EQ(urls(first), Strings{"GET /DMXPorts.json"});
    finish("/DMXPorts.json", HttpResult::Success, page(json::array({json(nodePort)})));
    finish("/DMXPortsGet.json", HttpResult::NotFound);
    first = hub.size() - 1;
    ASSERT_EQ(urls(first), Strings{"POST /save_dmx_port"});
    EXPECT_EQ(field(first, "idx"), "1");
    EXPECT_EQ(field(first, "ptUniverse"), row.sent);
    EXPECT_EQ(field(first, "ptMergeUniverse"), "4");  // not set: the node's own
    EXPECT_EQ(field(first, "ptLabel"), "Main");
    // The node echoes what it was sent; the API numbering reads it back as asked.
    tolvex::DmxPort stored;
    stored.universe = uint16_t(std::stoi(row.sent));
    stored.protocol = uint8_t(row.protocol);
    finish("/save_dmx_port", HttpResult::Success);
    finish("/DMXPorts.json", HttpResult::Success, page(json::array({json(stored)})));
    finish("/DMXPortsGet.json", HttpResult::NotFound);
    if (row.universe == 0 && row.universeMode == 0) {
      EXPECT_EQ(lastResult(), "PartialSuccess DMX ports verification mismatch after update");
    } else {
      EXPECT_EQ(lastResult(), "Success Update successful");
    }
  }
}

TEST_F(TolvexSettingsTest, DmxPortListsPostEveryChangedEntry) {
  // Nothing to send: Success at once, no traffic.
  ASSERT_TRUE(runner.setDmxPorts(device(), {Port(), Port()}));
  EXPECT_EQ(lastResult(), "Success Update successful");
  EXPECT_EQ(hub.size(), 0u);
  EXPECT_EQ(last().observedValue.get(), json());
  EXPECT_EQ(lastPrevious(), json::array());

  tolvex::DmxPort a, b, c;
  a.label = "A";
  b.label = "B";
  c.label = "C";
  c.priority = 150;
  cache([&](tolvex::TolvexDeviceInfo& info) {
    info.settings = nodeSettings("TOLVEX Vask");
    info.dmxPorts = std::vector{a, b, c};
  });
  Port first, third;
  first.setLabel("A2");
  third.setRdm(1);
  ASSERT_TRUE(runner.setDmxPorts(device(), {first, Port(), third}));
  ASSERT_EQ(urls(), (Strings{"POST /save_dmx_port", "POST /save_dmx_port"}));
  EXPECT_EQ(field(0, "idx"), "1");
  EXPECT_EQ(field(0, "ptLabel"), "A2");
  EXPECT_EQ(field(1, "idx"), "3");
  EXPECT_EQ(field(1, "ptLabel"), "C");  // the cached record, with the change
  EXPECT_EQ(field(1, "ptPriority"), "150");
  EXPECT_EQ(field(1, "ptRDM"), "1");
  EXPECT_EQ(lastExpected(), json::parse(R"([{"label":"A2"},{},{"rdm":1}])"));
  EXPECT_EQ(lastPrevious().size(), 3u);

  // One failing POST fails the change after both answered.
  hub.finish(1, HttpResult::Timeout);
  client->dispatchHttpCompletions();
  EXPECT_EQ(coordinator.activeCount(), 1u);
  hub.finish(0, HttpResult::Success);
  client->dispatchHttpCompletions();
  EXPECT_EQ(lastResult(), "Failure DMX ports update failed: Device response timeout");

  ASSERT_TRUE(runner.setDmxPorts(device(), {first, Port(), third}));
  finish("/save_dmx_port", HttpResult::Success);
  finish("/save_dmx_port", HttpResult::Success);
  a.label = "A2";
  c.rdm = 1;
  finish("/DMXPorts.json", HttpResult::Success, page(json::array({json(a), json(b), json(c)})));
  finish("/DMXPortsGet.json", HttpResult::NotFound);
  EXPECT_EQ(lastResult(), "Success Update successful");
  EXPECT_EQ(cached([](const tolvex::TolvexDeviceInfo& i) { return i.dmxPorts->at(2).rdm; }), 1);
}

TEST_F(TolvexSettingsTest, DmxInputsReadBackByModelAndPostPriority100) {
  struct Row {
    std::optional<tolvex::DeviceSettings> settings;
    const char* page;
  };
  const Row rows[] = {{nodeSettings("TOLVEX Pellow"), "/DMXInputAB.json"},
                      {nodeSettings("TOLVEX Vask"), "/DMXInputab.json"},
                      {std::nullopt, "/DMXInputab.json"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.page);
    tolvex::DmxInput cachedInput;
    cachedInput.priority = 120;
    cachedInput.mode = 2;
    cachedInput.label = "In";
    cache([&](tolvex::TolvexDeviceInfo& info) {
      info.settings = row.settings;
      info.dmxInputs = std::vector{cachedInput, cachedInput};
    });
    Input second;
    second.setSendValue(9);
    const size_t first = hub.size();
    ASSERT_TRUE(runner.setDmxInputs(device(), {Input(), second}));
    ASSERT_EQ(hub.urlsSince(first).size(), 1u);
    EXPECT_EQ(field(first, "idx"), "2");
    EXPECT_EQ(field(first, "ptPriority"), "100");
    EXPECT_EQ(field(first, "ptMode"), "2");  // the cached source
    EXPECT_EQ(field(first, "ptLabel"), "In");
    EXPECT_EQ(field(first, "ptSendValue"), "9");
    finish("/save_dmx_port", HttpResult::Success);
    cachedInput.sendValue = 9;
    finish(row.page, HttpResult::Success,
           json::array({json(cachedInput), json(cachedInput)}).dump());
    EXPECT_EQ(lastResult(), "Success Update successful");
  }
}

TEST_F(TolvexSettingsTest, MergeStartsFromDefaultsOrTheCache) {
  Merge merge;
  merge.setBackupTime(30);
  ASSERT_TRUE(runner.setDmxMerge(device(), merge));
  EXPECT_EQ(form(0),
            (std::vector<std::pair<std::string, std::string>>{{"idx", "3"},
                                                              {"MergerBackupTime", "30"},
                                                              {"MergerFrameRate", "0"},
                                                              {"MergerMode", "0"},
                                                              {"MergerOffsetAddr", "1"},
                                                              {"MergerRangeFrom", "1"},
                                                              {"MergerRangeTo", "512"},
                                                              {"MergerRestoreTime", "0"}}));
  finish("/save_dmx_port", HttpResult::Success);
  finish("/DMXInputMerger.json", HttpResult::Success,
         page(json::parse(R"({"MergerBackupTime":31})")));
  EXPECT_EQ(lastResult(), "PartialSuccess DMX merge verification mismatch after update");
  EXPECT_EQ(last().expectedValue.get(), json::parse(R"({"backupTime":30})"));

  // The read-back is the cache now: the next change keeps its range.
  ASSERT_TRUE(runner.setDmxMerge(device(), Merge()));
  EXPECT_EQ(field(2, "MergerBackupTime"), "31");
  EXPECT_EQ(field(2, "MergerRangeTo"), "512");
}

}  // namespace
