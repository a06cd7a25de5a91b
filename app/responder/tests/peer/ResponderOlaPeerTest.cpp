// responder-host, one simulated device with a root and two downstream RDM devices in a
// network namespace of its own, against OLA's olad as the controller in another: olad finds
// the node by ArtPoll, discovers exactly its three UIDs over the table of devices, reads and
// writes their parameters over ArtRdm, asks for factory defaults with E1.20's SET, fetches a
// delayed answer as a queued message and then finds the queue empty.
//
// Real time only where olad forces it (its discovery and RDM time-outs).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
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

constexpr int kUniverse = 1;
const char* const kOlaRoot = "7ff0:10000001";
const char* const kOlaFixtureA = "7ff0:20000001";
const char* const kOlaFixtureB = "7ff0:20000002";

nlohmann::json deviceConfig(bool delayLabel) {
  nlohmann::json config = nlohmann::json::parse(R"({
    "network": {"interface": {"name": "veth-r"}},
    "protocols": {"llrp": {"enabled": false}},
    "device": {
      "names": {"short": "PeerRack", "long": "Peer rack of three"},
      "rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457},
              "device_label": "Rack root", "software_version_label": "4.2.1",
              "dmx_footprint": 6, "dmx_start_address": 17},
      "artnet": {"ports": [{"universe": 1, "rdm_devices": [
        {"uid": {"manufacturer": 32752, "device_id": 536870913}, "device_label": "Fixture A",
         "dmx_start_address": 101, "dmx_footprint": 4},
        {"uid": {"manufacturer": 32752, "device_id": 536870914}, "device_label": "Fixture B",
         "dmx_start_address": 201, "dmx_footprint": 4}
      ]}]}
    }
  })");
  if (delayLabel) {
    config["protocols"]["rdm"]["queued_messages"] =
        nlohmann::json::array({{{"pid", "DEVICE_LABEL"}, {"delay_ms", 1500}}});
  }
  return config;
}

std::set<std::string> uidsIn(const std::string& text) {
  std::set<std::string> uids;
  static const std::regex uid("[0-9a-f]{4}:[0-9a-f]{8}");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), uid); it != std::sregex_iterator();
       ++it) {
    uids.insert(it->str());
  }
  return uids;
}

TEST(ResponderOlaPeerTest, OlaDiscoversReadsAndWritesTheSimulatedDevices) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("ola_rdm_discover");
  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("rsp");
  NetworkNamespace& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-r", peer, "veth-o");
  ours.addAddress("veth-r", "10.64.0.1/24");
  peer.addAddress("veth-o", "10.64.0.2/24");
  responder_test::ResponderHostPeer host("ola");
  host.start(ours, deviceConfig(false));

  mx::test::OlaPeerOptions options;
  options.artnetIp = "10.64.0.2";
  OlaPeer ola(peer, options);
  ola.patchChecked(OlaPeer::kArtNetDevice, 0, kUniverse);

  ProcessResult discovery;
  for (int attempt = 0; attempt < 5; ++attempt) {
    discovery = ola.client({"ola_rdm_discover", "-u", std::to_string(kUniverse), "--full"});
    if (uidsIn(discovery.output).size() == 3) break;
    ::sleep(1);
  }
  EXPECT_EQ(uidsIn(discovery.output), (std::set<std::string>{kOlaRoot, kOlaFixtureA, kOlaFixtureB}))
      << discovery.output << host.output();

  struct Read {
    const char* uid;
    const char* pid;
    const char* expected;
  };
  for (const Read& read :
       {Read{kOlaRoot, "device_label", "Rack root"},
        Read{kOlaRoot, "software_version_label", "4.2.1"},
        Read{kOlaRoot, "dmx_start_address", "17"}, Read{kOlaRoot, "device_info", "17"},
        Read{kOlaRoot, "dmx_personality", "1"}, Read{kOlaFixtureA, "device_label", "Fixture A"},
        Read{kOlaFixtureB, "dmx_start_address", "201"}}) {
    const ProcessResult result = ola.rdmGet(kUniverse, read.uid, read.pid);
    EXPECT_TRUE(result.ok()) << read.uid << " " << read.pid << ": " << result.output;
    EXPECT_NE(result.output.find(read.expected), std::string::npos)
        << read.uid << " " << read.pid << ": " << result.output;
  }

  const ProcessResult set = ola.client({"ola_rdm_set", "-u", std::to_string(kUniverse), "--uid",
                                        kOlaFixtureA, "device_label", "Renamed A"});
  EXPECT_TRUE(set.ok()) << set.output;
  const ProcessResult renamed = ola.rdmGet(kUniverse, kOlaFixtureA, "device_label");
  EXPECT_NE(renamed.output.find("Renamed A"), std::string::npos) << renamed.output;

  // FACTORY_DEFAULTS is set without data, as E1.20 has it, and taken as a request to reset:
  // this host runs no scripts, so the reset itself is refused with NR_ACTION_NOT_SUPPORTED,
  // never for the missing data (NR_FORMAT_ERROR or NR_DATA_OUT_OF_RANGE).
  const ProcessResult defaults = ola.client(
      {"ola_rdm_set", "-u", std::to_string(kUniverse), "--uid", kOlaRoot, "factory_defaults"});
  EXPECT_TRUE(defaults.ok()) << defaults.output << host.output();
  EXPECT_NE(defaults.output.find("Request NACKed: Action not supported"), std::string::npos)
      << defaults.output;
  EXPECT_TRUE(host.waitForOutput("RDM FACTORY_DEFAULTS", 3000)) << host.output();

  // The root now uses no DMX slots: its start address reads 0xFFFF.
  nlohmann::json later = deviceConfig(true);
  later["device"]["rdm"]["dmx_footprint"] = 0;
  // With the label's answer withheld for 1.5 s the set is acknowledged with ACK_TIMER, which
  // ola_rdm_set takes as success; olad 0.10.9 does not fetch the withheld answer by itself,
  // so the test fetches it with olad's own GET QUEUED_MESSAGE once it is due.
  host.start(ours, later);
  for (int attempt = 0; attempt < 5; ++attempt) {
    discovery = ola.client({"ola_rdm_discover", "-u", std::to_string(kUniverse), "--full"});
    if (uidsIn(discovery.output).count(kOlaRoot) == 1) break;
    ::sleep(1);
  }
  const ProcessResult delayed =
      ola.client({"ola_rdm_set", "--frames", "-u", std::to_string(kUniverse), "--uid", kOlaRoot,
                  "device_label", "Late label"});
  EXPECT_TRUE(delayed.ok()) << delayed.output << host.output();
  // Response type ACK_TIMER, command class SET response, DEVICE_LABEL, 15 x 100 ms.
  EXPECT_NE(delayed.output.find("01 00 00 00 31 00 82 02"), std::string::npos) << delayed.output;
  EXPECT_NE(delayed.output.find("00 0f"), std::string::npos) << delayed.output;
  ::usleep(1'600'000);
  const ProcessResult fetched =
      ola.client({"ola_rdm_get", "--frames", "-u", std::to_string(kUniverse), "--uid", kOlaRoot,
                  "queued_message", "2"});
  EXPECT_TRUE(fetched.ok()) << fetched.output;
  // The withheld answer: ACK, SET response, DEVICE_LABEL, no data.
  EXPECT_NE(fetched.output.find("00 00 00 00 31 00 82 00"), std::string::npos) << fetched.output;
  EXPECT_TRUE(host.waitForOutput("pid=32 answered=yes", 3000)) << host.output();

  // Nothing left to fetch: STATUS_MESSAGES without messages, acknowledged.
  const ProcessResult empty =
      ola.client({"ola_rdm_get", "--frames", "-u", std::to_string(kUniverse), "--uid", kOlaRoot,
                  "queued_message", "2"});
  EXPECT_NE(empty.output.find("00 00 00 00 21 00 30 00"), std::string::npos) << empty.output;

  const ProcessResult info = ola.rdmGet(kUniverse, kOlaRoot, "device_info");
  EXPECT_TRUE(info.ok()) << info.output;
  EXPECT_NE(info.output.find("65535"), std::string::npos) << info.output;
}

}  // namespace
