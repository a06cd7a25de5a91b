// responder-host with one simulated sine sensor against olad over a veth pair: ola_rdm_get
// prints the configured definition, and two reads of the value lie inside the range and move.
//
// Real time only where olad and the wave force it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>

#include "NetworkNamespace.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "ResponderHostPeer.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using mx::test::OlaPeer;
using mx::test::ProcessResult;

constexpr int kSensorUniverse = 1;
const char* const kSensorRoot = "7ff0:10000001";

// The number after "Present Value" in ola_rdm_get's sensor_value output, if any.
std::optional<int> presentValue(const std::string& output) {
  static const std::regex present("Present Value: *(-?[0-9]+)");
  std::smatch match;
  if (!std::regex_search(output, match, present)) return std::nullopt;
  return std::stoi(match[1].str());
}

TEST(ResponderOlaSensorPeerTest, OlaReadsTheDefinitionAndAMovingValue) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("ola_rdm_discover");
  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("rsp");
  NetworkNamespace& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-r", peer, "veth-o");
  ours.addAddress("veth-r", "10.68.0.1/24");
  peer.addAddress("veth-o", "10.68.0.2/24");
  responder_test::ResponderHostPeer host("ola-sensor");
  host.start(ours, nlohmann::json::parse(R"({
    "network": {"interface": {"name": "veth-r"}},
    "protocols": {"llrp": {"enabled": false}},
    "device": {
      "rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457},
              "sensors": [{"number": 0, "description": "Lamp housing", "range_min": -40,
                           "range_max": 120, "normal_min": 0, "normal_max": 80,
                           "simulation": {"type": "sine", "amplitude": 50, "offset": 40,
                                          "period_ms": 2000}}]},
      "artnet": {"ports": [{"universe": 1}]}
    }
  })"));

  mx::test::OlaPeerOptions options;
  options.artnetIp = "10.68.0.2";
  OlaPeer ola(peer, options);
  ola.patchChecked(OlaPeer::kArtNetDevice, 0, kSensorUniverse);
  ProcessResult discovery;
  for (int attempt = 0; attempt < 5; ++attempt) {
    discovery = ola.client({"ola_rdm_discover", "-u", std::to_string(kSensorUniverse), "--full"});
    if (discovery.output.find(kSensorRoot) != std::string::npos) break;
    ::sleep(1);
  }
  ASSERT_NE(discovery.output.find(kSensorRoot), std::string::npos)
      << discovery.output << host.output();

  const ProcessResult definition =
      ola.rdmGet(kSensorUniverse, kSensorRoot, "sensor_definition", {"0"});
  EXPECT_TRUE(definition.ok()) << definition.output;
  for (const char* text : {"Lamp housing", "-40", "120"}) {
    EXPECT_NE(definition.output.find(text), std::string::npos) << text << "\n" << definition.output;
  }

  const ProcessResult first = ola.rdmGet(kSensorUniverse, kSensorRoot, "sensor_value", {"0"});
  ::usleep(500'000);  // a quarter of the wave
  const ProcessResult second = ola.rdmGet(kSensorUniverse, kSensorRoot, "sensor_value", {"0"});
  const std::optional<int> a = presentValue(first.output);
  const std::optional<int> b = presentValue(second.output);
  ASSERT_TRUE(a && b) << first.output << second.output;
  for (int value : {*a, *b}) {
    EXPECT_GE(value, -40);
    EXPECT_LE(value, 120);
  }
  EXPECT_NE(*a, *b) << first.output << second.output;
}

}  // namespace
