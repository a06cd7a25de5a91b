#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ServerSettingsReaders.h"

namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

json protocols(json members) { return json{{"server", {{"protocols", std::move(members)}}}}; }

TEST(ServerSettingsReaders, ProtocolModes) {
  struct Case {
    const char* name;
    json settings;
    uint8_t code;
    int32_t expected;  // default 9
  };
  const Case cases[] = {
      {"active", protocols({{"artnet", {{"mode", "active"}}}}), 2, 0},
      {"passive", protocols({{"rdm", {{"mode", "passive"}}}}), 1, 1},
      {"disabled", protocols({{"llrp", {{"mode", "disabled"}}}}), 4, 2},
      {"signet", protocols({{"signet", {{"mode", "passive"}}}}), 8, 1},
      {"Passive with a capital", protocols({{"artnet", {{"mode", "Passive"}}}}), 2, 9},
      {"unknown text", protocols({{"artnet", {{"mode", "on"}}}}), 2, 9},
      {"another protocol's mode", protocols({{"rdm", {{"mode", "passive"}}}}), 2, 9},
      {"code 3", protocols({{"artnet", {{"mode", "passive"}}}}), 3, 9},
      {"tolvex enabled false", protocols({{"tolvex", {{"enabled", false}}}}), 7, 2},
      {"tolvex enabled true", protocols({{"tolvex", {{"enabled", true}}}}), 7, 0},
      {"tolvex mode wins", protocols({{"tolvex", {{"enabled", false}, {"mode", "active"}}}}), 7, 0},
      {"tolvex mode not a text", protocols({{"tolvex", {{"enabled", false}, {"mode", 1}}}}), 7, 2},
      {"tolvex enabled a text", protocols({{"tolvex", {{"enabled", "false"}}}}), 7, 9},
      {"enabled under artnet", protocols({{"artnet", {{"enabled", false}}}}), 2, 9},
      {"protocol not an object", protocols({{"artnet", "passive"}}), 2, 9},
      {"protocols not an object", json{{"server", {{"protocols", json::array()}}}}, 2, 9},
      {"server missing", json::object(), 2, 9},
      {"settings not an object", json::array({1, 2}), 2, 9},
      {"settings null", json(), 2, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readProtocolMode(c.settings, c.code, 9), c.expected);
  }
}

TEST(ServerSettingsReaders, StartupDiscoveryDuration) {
  auto with = [](json seconds) {
    return json{{"server", {{"discovery", {{"startupDurationSeconds", std::move(seconds)}}}}}};
  };
  struct Case {
    const char* name;
    json settings;
    int32_t expected;  // default 60
  };
  const Case cases[] = {
      {"-5", with(-5), 0},
      {"0", with(0), 0},
      {"12", with(12), 12},
      {"300", with(300), 300},
      {"301", with(301), 300},
      {"unsigned beyond 32 bits", with(uint64_t(1) << 40), 300},
      {"negative beyond 32 bits", with(-(int64_t(1) << 40)), 0},
      {"12.5", with(12.5), 60},
      {"the text 30", with("30"), 60},
      {"missing member", json{{"server", {{"discovery", json::object()}}}}, 60},
      {"discovery not an object", json{{"server", {{"discovery", 30}}}}, 60},
      {"server not an object", json{{"server", "x"}}, 60},
      {"settings null", json(), 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readStartupDiscoveryDuration(c.settings, 60), c.expected);
  }
}

TEST(ServerSettingsReaders, NetworkInterfaceLists) {
  auto with = [](json value) {
    return json{
        {"server", {{"networkInterfaces", {{"disabledInterfaceNames", std::move(value)}}}}}};
  };
  struct Case {
    const char* name;
    json settings;
    bool isArray;
    Names names;
  };
  const Case cases[] = {
      {"mixed array", with(json::array({"eth1", "", 7, "eth0", "eth1"})), true, {"eth0", "eth1"}},
      {"byte order", with(json::array({"wlan0", "Eth9", "eth0"})), true, {"Eth9", "eth0", "wlan0"}},
      {"empty array", with(json::array()), true, {}},
      {"empty object", with(json::object()), false, {}},
      {"text", with("eth0"), false, {}},
      {"other key only",
       json{{"server", {{"networkInterfaces", {{"pendingDisabledInterfaceNames", {"eth0"}}}}}}},
       false,
       {}},
      {"networkInterfaces an array",
       json{{"server", {{"networkInterfaces", json::array()}}}},
       false,
       {}},
      {"settings null", json(), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json before = c.settings;
    EXPECT_EQ(hasNetworkInterfacesArray(c.settings, "disabledInterfaceNames"), c.isArray);
    EXPECT_EQ(readNetworkInterfaceSettings(c.settings, "disabledInterfaceNames"), c.names);
    EXPECT_EQ(c.settings, before);
  }
  EXPECT_EQ(normalizeInterfaceNames({"b", "", "a", "b", ""}), (Names{"a", "b"}));
}

TEST(ServerSettingsReaders, WritingInterfaceLists) {
  json empty = json::object();
  writeNetworkInterfaceSettings(empty, "disabledInterfaceNames", {"eth1", "eth0", "", "eth1"});
  EXPECT_EQ(empty, json::parse(R"({"server":{"networkInterfaces":
                                   {"disabledInterfaceNames":["eth0","eth1"]}}})"));

  json null;
  writeNetworkInterfaceSettings(null, "pendingDisabledInterfaceNames", {});
  EXPECT_EQ(null, json::parse(R"({"server":{"networkInterfaces":
                                  {"pendingDisabledInterfaceNames":[]}}})"));

  json kept = json::parse(R"({"client":1,"server":{"tick":5,"networkInterfaces":
                              {"disabledInterfaceNames":["old"],"other":true}}})");
  writeNetworkInterfaceSettings(kept, "disabledInterfaceNames", {"new"});
  EXPECT_EQ(kept, json::parse(R"({"client":1,"server":{"tick":5,"networkInterfaces":
                                  {"disabledInterfaceNames":["new"],"other":true}}})"));

  for (const char* text :
       {R"([1])", R"({"server":"x"})", R"({"server":{"networkInterfaces":3}})"}) {
    SCOPED_TRACE(text);
    json settings = json::parse(text);
    const json before = settings;
    try {
      writeNetworkInterfaceSettings(settings, "disabledInterfaceNames", {"eth0"});
      ADD_FAILURE() << "accepted";
    } catch (const json::type_error& error) {
      EXPECT_EQ(error.id, 305);
      EXPECT_TRUE(
          std::string(error.what()).find("cannot use operator[] with a string argument with") !=
          std::string::npos)
          << error.what();
    }
    EXPECT_EQ(settings, before);
  }
}

}  // namespace
