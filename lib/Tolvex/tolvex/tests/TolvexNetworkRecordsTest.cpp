#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "TolvexJsonParser.h"
#include "TolvexPageFixtures.h"

namespace {

using namespace tolvex;
using tolvex::test::expectPages;
using tolvex::test::page;
using tolvex::test::recordWith;

class TolvexNetworkRecords : public ::testing::Test {
 protected:
  mx::test::CapturedLogLines log;
};

TEST_F(TolvexNetworkRecords, PortsAndQoSPages) {
  using Ports = std::vector<NetworkPort>;
  expectPages<Ports>(log, "parseNetworkPorts", "Failed to parse NetworkPorts JSON",
                     TolvexJsonParser::parseNetworkPorts,
                     {
                         {"two ports", page("NetPortsSet.json"),
                          Ports{NetworkPort{1, "Uplink", 3, 1, 6, 0, 1, 30},
                                NetworkPort{0, "Port 2", 0, 0, 0, 0, 0, 0}}},
                         {"signed power limit", R"([{"ptNetPseMaxWatt":-1}])",
                          Ports{NetworkPort{0, "", 0, 0, 0, 0, 0, -1}}},
                         {"name as a number", R"([{"ptNetPortName":2}])", std::nullopt,
                          "type must be string, but is number"},
                     });
  expectPages<NetworkQoS>(
      log, "parseNetworkQoS", "Failed to parse QosConfig JSON", TolvexJsonParser::parseNetworkQoS,
      {
          {"mode 2", page("NetQosSet.json"), NetworkQoS{2}},
          {"{}", "{}", NetworkQoS{0}},
          {"null", R"({"ptNetQosMode":null})", std::nullopt, "type must be number, but is null"},
      });
}

TEST_F(TolvexNetworkRecords, PortStatusComesInTwoShapes) {
  using Statuses = std::vector<NetworkPortStatus>;
  expectPages<Statuses>(
      log, "parseNetworkPortStatus", "Failed to parse NetworkPortStatus JSON",
      TolvexJsonParser::parseNetworkPortStatus,
      {
          {"switch shape and {}", page("NetPortsGet.json"),
           Statuses{NetworkPortStatus{1, 1000, 1, 1, 0, "15.4", "6.2"}, NetworkPortStatus{}}},
          {"link shape", page("NetPortsGet.link.json"),
           Statuses{NetworkPortStatus{1, 1000, 1, 0, 0, "", ""},
                    NetworkPortStatus{0, 0, 0, 0, 0, "", ""},
                    NetworkPortStatus{0, 100, 0, 0, 0, "", ""},
                    NetworkPortStatus{1, 0, 0, 0, 0, "", ""},    // "gt" members ignored
                    NetworkPortStatus{0, 0, 0, 0, 0, "", ""}}},  // "Up", "FULL"
          {"duplex alone makes the link shape", R"([{"duplex":"full","gtNetPortEn":1}])",
           Statuses{NetworkPortStatus{0, 0, 1, 0, 0, "", ""}}},
          {"link_status as a number", page("NetPortsGet.link-status-number.json"), std::nullopt,
           "type must be string, but is number"},
          {"switch member of the wrong kind", R"([{"gtNetPseWatts":6.2}])", std::nullopt,
           "type must be string, but is number"},
          {"an element that is no object", "[null]", std::nullopt, "cannot use at() with null"},
      });
}

TEST_F(TolvexNetworkRecords, VlanPageWithOptionalIndex) {
  NetworkVlan lighting{
      std::nullopt,   1, "Lighting", 1, 1, "192.168.10.100", "192.168.10.200", "255.255.255.0",
      "192.168.10.1", 1, 1};
  NetworkVlan video{};
  video.vlanId = 2;
  video.vlanName = "Video";
  NetworkVlan audio{};
  audio.idx = 3;
  audio.vlanId = 30;
  audio.vlanName = "Audio";
  using Vlans = std::vector<NetworkVlan>;
  expectPages<Vlans>(
      log, "parseNetworkVlans", "Failed to parse VlanConfigs JSON",
      TolvexJsonParser::parseNetworkVlans,
      {
          {"without idx, idx null, idx 3", page("NetVlanSet.json"), Vlans{lighting, video, audio}},
          {"idx true and 7.9", R"([{"idx":true},{"idx":7.9}])",
           Vlans{recordWith<NetworkVlan>([](NetworkVlan& v) { v.idx = 1; }),
                 recordWith<NetworkVlan>([](NetworkVlan& v) { v.idx = 7; })}},
          {"idx as text", page("NetVlanSet.idx-text.json"), std::nullopt,
           "type must be number, but is string"},
          {"idx as an object", R"([{"idx":{}}])", std::nullopt,
           "type must be number, but is object"},
          {"an address that is null", R"([{"ptNetDhcpEndIP":null}])", std::nullopt,
           "type must be string, but is null"},
      });
}

TEST_F(TolvexNetworkRecords, IgmpPagesWithOptionalAutoConfig) {
  const NetworkIgmp current{uint8_t{0}, 125, 10, 1, 2, 3, "239.0.0.1", 1};
  const NetworkIgmp fallback{std::nullopt, 125, 10, 1, 2, 2, "0.0.0.0", 0};
  expectPages<NetworkIgmp>(
      log, "parseNetworkIgmp", "Failed to parse IgmpConfig JSON",
      TolvexJsonParser::parseNetworkIgmp,
      {
          {"current, auto config 0 is present", page("NetIgmpSet.json"), current},
          {"default, no auto config", page("NetIgmpDefault.json"), fallback},
          {"auto config 257 keeps 8 bits", R"({"ptNetIgmpAutoConfig":257})",
           recordWith<NetworkIgmp>([](NetworkIgmp& i) { i.autoConfig = 1; })},
          {"auto config null", R"({"ptNetIgmpAutoConfig":null})", std::nullopt,
           "type must be number, but is null"},
          {"auto config text", R"({"ptNetIgmpAutoConfig":"1"})", std::nullopt,
           "type must be number, but is string"},
      });
  EXPECT_FALSE(TolvexJsonParser::parseNetworkIgmp("{}")->autoConfig.has_value());
}

TEST_F(TolvexNetworkRecords, IgmpGroupPortsComeFromTheMask) {
  using Groups = std::vector<NetworkIgmpGroup>;
  expectPages<Groups>(log, "parseNetworkIgmpGroups", "Failed to parse IgmpGroups JSON",
                      TolvexJsonParser::parseNetworkIgmpGroups,
                      {
                          {"masks 5, 0 and 256", page("NetIgmpGroupGet.json"),
                           Groups{NetworkIgmpGroup{"239.255.0.1", 1, 5, {1, 3}},
                                  NetworkIgmpGroup{"239.255.0.2", 2, 0, {}},
                                  NetworkIgmpGroup{"239.255.0.3", 1, 256, {}}}},
                          {"negative mask", R"([{"gtGroupPort":-1}])",
                           Groups{NetworkIgmpGroup{"", 0, -1, {1, 2, 3, 4, 5, 6, 7, 8}}}},
                          {"group address as a number", R"([{"gtGroupIp":1}])", std::nullopt,
                           "type must be string, but is number"},
                      });
}

}  // namespace
