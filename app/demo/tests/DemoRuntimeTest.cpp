#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "DemoRuntime.h"
#include "DemoRuntimeTestAccess.h"
#include "DemoSceneFixtures.h"
#include "OVSystemTimeInterface.h"
#include "StringFunctions.h"

namespace {

using demotest::patchedScene;
using demotest::shippedScene;
using Json = nlohmann::json;
using namespace mx::demo;

IPv4 runtimeIp(const std::string& text) { return StringFunctions::parseIpv4(text); }
MacAddress mac(const std::string& text) { return MacAddress::fromString(text); }

// A scene whose network neither delays nor drops: what a pass sends arrives at the next poll.
const char* kPerfectNetwork =
    R"([{"op": "replace", "path": "/network/conditions",
         "value": {"latencyMs": 0, "jitterMs": 0, "lossRatio": 0}}])";

Json withPatch(const Json& scene, const std::string& patch) {
  return scene.patch(Json::parse(patch));
}

class DemoRuntimeFixture : public ::testing::Test {
 protected:
  std::unique_ptr<DemoRuntime> make(const Json& scene) {
    return std::make_unique<DemoRuntime>(
        scene, "/tmp/marlix-demo-root",
        DemoRuntimeClocks{[this] { return monotonicNanos; }, [this] { return wallMicros; }});
  }
  void advanceMs(int64_t ms) { monotonicNanos += ms * 1'000'000; }
  int64_t demoMicros() const { return kWallStart + (monotonicNanos - kMonotonicStart) / 1000; }

  static constexpr int64_t kMonotonicStart = 7'000'000'000;
  static constexpr int64_t kWallStart = 1'700'000'000'000'000;
  int64_t monotonicNanos = kMonotonicStart;
  int64_t wallMicros = kWallStart;
};

// ---------------------------------------------------------------------------------------------
// Construction.

TEST_F(DemoRuntimeFixture, BuildsTheShippedVenueNetwork) {
  auto runtime = make(shippedScene());
  DemoRuntimeTestAccess access(*runtime);
  const Json& devices = shippedScene().at("devices");
  const Json& generators = shippedScene().at("dmxGenerators");
  const IPv4 mask = runtimeIp("255.255.255.0");

  // The server sees one interface.
  ASSERT_NE(access.linkManager(), nullptr);
  const auto serverLinks = access.linkManager()->getNetworkLinks();
  ASSERT_EQ(serverLinks.size(), 1u);
  auto* server = dynamic_cast<DemoNetworkLink*>(serverLinks[0]);
  ASSERT_EQ(server, access.serverLink());
  EXPECT_EQ(server->name, "demo-server");
  EXPECT_EQ(server->interfaceIndex, 1u);
  EXPECT_EQ(server->getIp(), runtimeIp("10.42.0.1"));
  EXPECT_EQ(server->getSubnetMask(), mask);
  EXPECT_EQ(server->getMac(), mac("02:42:0A:2A:00:01"));

  const auto& links = access.ownedLinks();
  ASSERT_EQ(links.size(), 20u);
  ASSERT_EQ(access.deviceLinks().size(), 15u);
  for (size_t i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(access.deviceLinks()[i], links[i].get());
    EXPECT_EQ(links[i]->name, devices[i].at("id"));
    EXPECT_EQ(links[i]->interfaceIndex, 2 + i);
    EXPECT_EQ(links[i]->getIp(), runtimeIp(devices[i].at("ip")));
    EXPECT_EQ(links[i]->getMac(), mac(devices[i].at("mac")));
    EXPECT_EQ(links[i]->getSubnetMask(), mask);
  }

  auto& records = access.generators();
  ASSERT_EQ(records.size(), 5u);
  for (size_t n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    const DemoNetworkLink& link = *links[15 + n];
    const Json& entry = generators[n];
    EXPECT_EQ(link.name, "demo-dmx-" + std::to_string(entry.at("universe").get<int>()));
    EXPECT_EQ(link.interfaceIndex, 17 + n);
    EXPECT_EQ(link.getMac(), MacAddress::fromBytes({0x02, 0xDE, 0, 0, 0, uint8_t(0x11 + n)}));
    EXPECT_EQ(link.getIp(), runtimeIp("10.42.0." + std::to_string(200 + n)));
    EXPECT_EQ(link.getSubnetMask(), mask);

    const DmxGeneratorRecord& record = records[n];
    EXPECT_EQ(*record.sceneEntry, entry);
    EXPECT_EQ(record.protocol, entry.at("protocol"));
    EXPECT_EQ(record.link, &link);
    ASSERT_NE(record.socket, nullptr);
    EXPECT_EQ(record.socket->boundPort(), 10000 + n);
    EXPECT_EQ(record.socket->boundLink(), &link);
    EXPECT_EQ(record.sequence, 0);
  }
  // sACN generators carry the fixed prefix and their universe, low byte first.
  EXPECT_EQ(records[1].cid, (AcnCid{0x4D, 0x58, 0x44, 0x45, 0x4D, 0x4F, 0x00, 0x01, 17}));
  EXPECT_EQ(records[3].cid, (AcnCid{0x4D, 0x58, 0x44, 0x45, 0x4D, 0x4F, 0x00, 0x01, 18}));
  EXPECT_EQ(records[0].cid, AcnCid{});

  const DemoNetworkConditions conditions = access.hub().conditions();
  EXPECT_EQ(conditions.latencyMicros, 2000);
  EXPECT_EQ(conditions.jitterMicros, 1000);
  EXPECT_DOUBLE_EQ(conditions.lossRatio, 0.001);
  EXPECT_EQ(access.hub().endpointCount(), 5u);  // the generators' sockets, nothing else yet
  EXPECT_EQ(access.serverSockets().liveSocketCount(), 0u);
  EXPECT_EQ(access.clock().nowMicros(), kWallStart);
  EXPECT_FALSE(runtime->simulationEpoch());
}

struct ConstructionCase {
  std::string name;
  std::string patch;
  std::string error;  // "" builds; "json" any error of the JSON library
  std::function<void(DemoRuntimeTestAccess&)> check = {};
};

class Construction : public DemoRuntimeFixture,
                     public ::testing::WithParamInterface<ConstructionCase> {};

TEST_P(Construction, ReadsTheSceneOrFailsWithItsError) {
  const ConstructionCase& c = GetParam();
  const Json scene = patchedScene(c.patch);
  std::unique_ptr<DemoRuntime> runtime;
  std::string error;
  try {
    runtime = make(scene);
  } catch (const nlohmann::json::exception&) {
    error = "json";
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, c.error);
  if (runtime && c.check) {
    DemoRuntimeTestAccess access(*runtime);
    c.check(access);
  }
}

std::string replace(const std::string& path, const std::string& value) {
  return R"([{"op": "replace", "path": ")" + path + R"(", "value": )" + value + "}]";
}
std::string remove(const std::string& path) {
  return R"([{"op": "remove", "path": ")" + path + R"("}])";
}
void expectServerMac(DemoRuntimeTestAccess& access, const std::string& text) {
  EXPECT_EQ(access.serverLink()->getMac(), mac(text));
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, Construction,
    ::testing::Values(
        ConstructionCase{
            "LatencyAndJitterInMicroseconds",
            replace("/network/conditions", R"({"latencyMs": 5, "jitterMs": 2, "lossRatio": 0.25})"),
            "",
            [](DemoRuntimeTestAccess& access) {
              EXPECT_EQ(access.hub().conditions().latencyMicros, 5000);
              EXPECT_EQ(access.hub().conditions().jitterMicros, 2000);
              EXPECT_DOUBLE_EQ(access.hub().conditions().lossRatio, 0.25);
            }},
        ConstructionCase{"EmptyConditions", replace("/network/conditions", "{}"), "",
                         [](DemoRuntimeTestAccess& access) {
                           EXPECT_EQ(access.hub().conditions().latencyMicros, 0);
                           EXPECT_EQ(access.hub().conditions().jitterMicros, 0);
                           EXPECT_EQ(access.hub().conditions().lossRatio, 0.0);
                         }},
        // Milliseconds beyond what microseconds can hold saturate instead of overflowing.
        ConstructionCase{
            "LatencyBeyondMicroseconds",
            replace("/network/conditions",
                    R"({"latencyMs": 9000000000000000000, "jitterMs": -9000000000000000000})"),
            "",
            [](DemoRuntimeTestAccess& access) {
              EXPECT_EQ(access.hub().conditions().latencyMicros,
                        std::numeric_limits<int64_t>::max());
              EXPECT_EQ(access.hub().conditions().jitterMicros,
                        std::numeric_limits<int64_t>::min());
            }},
        ConstructionCase{
            "DefaultServerMac", remove("/network/serverMac"), "",
            [](DemoRuntimeTestAccess& access) { expectServerMac(access, "02:42:00:00:00:01"); }},
        ConstructionCase{
            "ServerMacOf16Characters", replace("/network/serverMac", R"("02:42:00:00:00:1")"), "",
            [](DemoRuntimeTestAccess& access) { expectServerMac(access, "00:00:00:00:00:00"); }},
        ConstructionCase{
            "ServerMacOf18Characters", replace("/network/serverMac", R"("02:42:00:00:00:011")"), "",
            [](DemoRuntimeTestAccess& access) { expectServerMac(access, "00:00:00:00:00:00"); }},
        ConstructionCase{"ServerMacNotHexadecimal",
                         replace("/network/serverMac", R"("zz:42:00:00:00:01")"), "stoul"},
        ConstructionCase{"DefaultMask", remove("/network/mask"), "",
                         [](DemoRuntimeTestAccess& access) {
                           EXPECT_EQ(access.ownedLinks()[4]->getSubnetMask(), runtimeIp("255.255.255.0"));
                         }},
        ConstructionCase{"OneUniverseTwoProtocols", replace("/dmxGenerators/1/universe", "5"), "",
                         [](DemoRuntimeTestAccess& access) {
                           EXPECT_EQ(access.ownedLinks()[15]->name, "demo-dmx-5");
                           EXPECT_EQ(access.ownedLinks()[16]->name, "demo-dmx-5");
                         }},
        ConstructionCase{"NegativeUniverse", replace("/dmxGenerators/0/universe", "-3"), "",
                         [](DemoRuntimeTestAccess& access) {
                           EXPECT_EQ(access.ownedLinks()[15]->name, "demo-dmx--3");
                         }},
        ConstructionCase{"NoUniverse", remove("/dmxGenerators/3/universe"), "json"},
        ConstructionCase{"UniverseAsText", replace("/dmxGenerators/3/universe", R"("18")"), "json"},
        ConstructionCase{"NoConditions", remove("/network/conditions"), "json"},
        ConstructionCase{"ConditionsNoObject", replace("/network/conditions", "5"), "json"},
        ConstructionCase{"NoServerIp", remove("/network/serverIp"), "json"},
        ConstructionCase{"DeviceMacNoText", replace("/devices/6/mac", "6"), "json"},
        ConstructionCase{"BadMask", replace("/network/mask", R"("255.255.0")"),
                         "Invalid demo IPv4 address: 255.255.0"},
        ConstructionCase{"BadServerIp", replace("/network/serverIp", R"("10.42.0.x")"),
                         "Invalid demo IPv4 address: 10.42.0.x"},
        ConstructionCase{"BadDeviceIp", replace("/devices/4/ip", R"("10.42.0.300")"),
                         "Invalid demo IPv4 address: 10.42.0.300"},
        ConstructionCase{"BadSourceIp", replace("/dmxGenerators/2/sourceIp", R"("10.42")"),
                         "Invalid demo IPv4 address: 10.42"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DemoRuntimeFixture, AFailurePartWayLeavesNothingBehind) {
  OVSystemTimeInterface* clockBefore = OVSystemTimeInterface::getInstance();
  // Three generators have bound their sockets to the hub when the fourth fails.
  EXPECT_THROW(make(patchedScene(remove("/dmxGenerators/3/universe"))),
               nlohmann::json::out_of_range);
  EXPECT_EQ(OVSystemTimeInterface::getInstance(), clockBefore);
  // The link manager let go of its process-wide registration: another one may be made (a
  // second registered manager would end the process).
  auto runtime = make(shippedScene());
  DemoRuntimeTestAccess access(*runtime);
  EXPECT_EQ(access.hub().endpointCount(), 5u);
}

// ---------------------------------------------------------------------------------------------
// The DMX generators.

struct Received {
  uint16_t port;
  IPv4 source;
  std::vector<uint8_t> bytes;
};

// The server's side of the network: sockets on its link as its controller opens them.
class GeneratorFixture : public DemoRuntimeFixture {
 protected:
  void start(const Json& scene,
             std::vector<std::string> groups = {"239.255.0.17", "239.255.0.18"}) {
    runtime = make(withPatch(scene, kPerfectNetwork));
    access = std::make_unique<DemoRuntimeTestAccess>(*runtime);
    for (uint16_t port : {uint16_t(6454), uint16_t(5568)}) {
      DemoUdpSocket& socket = access->serverSockets().createSocket();
      socket.open(port);
      socket.setReceiveHandler([this, port](ConnectionInfo& info, std::span<const uint8_t> data) {
        received.push_back({port, info.sourceIp, {data.begin(), data.end()}});
      });
      if (port == 5568) {
        for (const std::string& group : groups) socket.subscribeMulticast(runtimeIp(group));
      }
    }
  }
  // One tick, then what it sent (the next tick's poll would hand it over).
  std::vector<Received> pass() {
    runtime->tickDmxGenerators();
    received.clear();
    access->serverSockets().pollSockets();
    return received;
  }
  static std::map<uint16_t, std::vector<Received>> byUniverse(const std::vector<Received>& all) {
    std::map<uint16_t, std::vector<Received>> out;
    for (const Received& r : all) {
      const uint16_t universe = r.port == 6454 ? uint16_t(r.bytes[15] << 8 | r.bytes[14])
                                               : uint16_t(r.bytes[113] << 8 | r.bytes[114]);
      out[universe].push_back(r);
    }
    return out;
  }
  static std::vector<uint8_t> levelsOf(const Received& r) {
    const size_t at = r.port == 6454 ? 18 : 126;
    return {r.bytes.begin() + at, r.bytes.end()};
  }
  static std::vector<uint8_t> expectedLevels(const Json& waveform, double t) {
    const auto levels = waveformUniverseLevels(waveform, t);
    return {levels.begin(), levels.end()};
  }

  std::unique_ptr<DemoRuntime> runtime;
  std::unique_ptr<DemoRuntimeTestAccess> access;
  std::vector<Received> received;
};

TEST_F(GeneratorFixture, SendsOneFramePerGeneratorAtMostEvery50MsOfDemoTime) {
  start(shippedScene());
  EXPECT_EQ(pass().size(), 5u);  // the first pass sends at once
  advanceMs(30);
  EXPECT_EQ(pass().size(), 0u);
  advanceMs(19);
  EXPECT_EQ(pass().size(), 0u);
  advanceMs(1);  // 50 ms after the first
  const auto sent = byUniverse(pass());
  ASSERT_EQ(sent.size(), 5u);
  for (uint16_t universe : {1, 5, 6, 17, 18}) EXPECT_EQ(sent.at(universe).size(), 1u);
  EXPECT_EQ(sent.at(5)[0].source, runtimeIp("10.42.0.200"));
  EXPECT_EQ(sent.at(17)[0].source, runtimeIp("10.42.0.201"));
  EXPECT_EQ(sent.at(17)[0].port, 5568);
  EXPECT_EQ(sent.at(5)[0].port, 6454);
  // 50 ms from the last pass, not from the first.
  advanceMs(49);
  EXPECT_EQ(pass().size(), 0u);
}

TEST_F(GeneratorFixture, SequenceRunsFrom1To255ThenWrapsTo0) {
  start(shippedScene());
  std::vector<int> artNet, sacn;
  for (int i = 0; i < 258; ++i) {
    auto sent = byUniverse(pass());
    artNet.push_back(sent.at(5).at(0).bytes[12]);
    sacn.push_back(sent.at(17).at(0).bytes[111]);
    advanceMs(50);
  }
  std::vector<int> expected;
  for (int i = 0; i < 258; ++i) expected.push_back((i + 1) % 256);
  EXPECT_EQ(artNet, expected);
  EXPECT_EQ(sacn, expected);
}

std::vector<uint8_t> expectedArtDmxHeader(uint8_t sequence, uint8_t subUni, uint8_t net) {
  return {'A',  'r', 't', '-',      'N', 'e',    't', 0,    0x00,
          0x50, 0,   14,  sequence, 0,   subUni, net, 0x02, 0x00};
}

std::vector<uint8_t> expectedSacnHeader(uint16_t universe, uint8_t sequence) {
  std::vector<uint8_t> header = {0x00, 0x10, 0x00, 0x00, 'A', 'S',  'C',  '-', 'E', '1', '.',
                                 '1',  '7',  0,    0,    0,   0x72, 0x6E, 0,   0,   0,   4};
  const std::vector<uint8_t> cid = {
      0x4D, 0x58, 0x44, 0x45, 0x4D, 0x4F, 0x00, 0x01, uint8_t(universe), uint8_t(universe >> 8),
      0,    0,    0,    0,    0,    0};
  header.insert(header.end(), cid.begin(), cid.end());
  header.insert(header.end(), {0x72, 0x58, 0, 0, 0, 2});
  const std::string name = "Marlix Demo Venue";
  header.insert(header.end(), name.begin(), name.end());
  header.resize(108, 0);
  header.insert(header.end(), {100, 0, 0, sequence, 0, uint8_t(universe >> 8), uint8_t(universe),
                               0x72, 0x0B, 0x02, 0xA1, 0, 0, 0, 1, 0x02, 0x01, 0});
  return header;
}

TEST_F(GeneratorFixture, PacketsCarryTheUniverseInTheFieldsOfTheirProtocol) {
  // Universe 0x1234 for the first Art-Net generator, 256 for the first sACN one.
  start(patchedScene(R"([{"op": "replace", "path": "/dmxGenerators/0/universe", "value": 4660},
                        {"op": "replace", "path": "/dmxGenerators/1/universe", "value": 256}])"),
        {"239.255.1.0", "239.255.0.18"});
  const auto sent = byUniverse(pass());
  ASSERT_EQ(sent.count(0x1234), 1u);
  const Received& artDmx = sent.at(0x1234)[0];
  ASSERT_EQ(artDmx.bytes.size(), 530u);
  EXPECT_EQ(std::vector<uint8_t>(artDmx.bytes.begin(), artDmx.bytes.begin() + 18),
            expectedArtDmxHeader(1, 0x34, 0x12));

  // Only a member of 239.255.1.0 hears universe 256.
  ASSERT_EQ(sent.count(256), 1u);
  const Received& data = sent.at(256)[0];
  ASSERT_EQ(data.bytes.size(), 638u);
  EXPECT_EQ(std::vector<uint8_t>(data.bytes.begin(), data.bytes.begin() + 126),
            expectedSacnHeader(256, 1));
  EXPECT_EQ(sent.count(17), 0u);
}

TEST(SacnUniverseAddress, IsTheUniversesGroupInsideTheStandardsRange) {
  EXPECT_EQ(sacnUniverseAddress(17), IPv4::fromOctets(239, 255, 0, 17));
  EXPECT_EQ(sacnUniverseAddress(256), IPv4::fromOctets(239, 255, 1, 0));
  EXPECT_EQ(sacnUniverseAddress(63999), IPv4::fromOctets(239, 255, 249, 255));
  EXPECT_EQ(sacnUniverseAddress(0), IPv4());
  EXPECT_EQ(sacnUniverseAddress(64000), IPv4());
}

TEST_F(GeneratorFixture, AnSacnUniverseOutsideTheRangeIsRefusedAndTheOthersStillSend) {
  mx::test::CapturedLogLines log;
  start(patchedScene(replace("/dmxGenerators/1/universe", "0")));
  const auto sent = byUniverse(pass());
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.count(0), 0u);
  EXPECT_EQ(access->generators()[1].sequence, 1);  // advanced all the same
  EXPECT_EQ(log.linesWith("refusing to send packet to 0.0.0.0").size(), 1u);
}

TEST_F(GeneratorFixture, LevelsFollowTheDemoTimeSinceTheEpoch) {
  start(shippedScene());
  const Json& generators = shippedScene().at("dmxGenerators");

  // Without an epoch every pass is at t = 0.
  auto first = byUniverse(pass());
  advanceMs(120);
  auto second = byUniverse(pass());
  for (size_t n = 0; n < 5; ++n) {
    const uint16_t universe = generators[n].at("universe");
    SCOPED_TRACE(universe);
    EXPECT_EQ(levelsOf(first.at(universe)[0]), expectedLevels(generators[n].at("waveform"), 0));
    EXPECT_EQ(levelsOf(second.at(universe)[0]), levelsOf(first.at(universe)[0]));
  }

  // With one, t is the whole milliseconds since it.
  runtime->setSimulationEpochMicros(demoMicros() - 1'234'567);
  advanceMs(50);
  auto third = byUniverse(pass());
  for (size_t n = 0; n < 5; ++n) {
    const uint16_t universe = generators[n].at("universe");
    SCOPED_TRACE(universe);
    EXPECT_EQ(levelsOf(third.at(universe)[0]), expectedLevels(generators[n].at("waveform"), 1284));
  }
  // The sine of universe 5 really moves between the two.
  EXPECT_NE(levelsOf(third.at(5)[0]), levelsOf(first.at(5)[0]));

  // An epoch still ahead counts as no time at all.
  runtime->setSimulationEpochMicros(demoMicros() + 60'000'000);
  advanceMs(50);
  EXPECT_EQ(levelsOf(byUniverse(pass()).at(5)[0]), expectedLevels(generators[0].at("waveform"), 0));
  runtime->setSimulationEpochMicros(std::nullopt);
  EXPECT_FALSE(runtime->simulationEpoch());
}

TEST_F(GeneratorFixture, WhilePausedNothingIsSentButTheServersSocketsArePolled) {
  start(shippedScene());
  access->setPaused(true);
  // A device sends the server a datagram.
  DemoUdpSocketFactory deviceSockets(access->hub(), access->deviceLinks()[0]);
  DemoUdpSocket& device = deviceSockets.createSocket();
  device.open(6454);
  const std::vector<uint8_t> hello = {1, 2, 3};
  ASSERT_TRUE(device.sendPacket(runtimeIp("10.42.0.1"), 6454, hello));

  received.clear();
  runtime->tickDmxGenerators();
  ASSERT_EQ(received.size(), 1u);  // handed over by the tick itself
  EXPECT_EQ(received[0].bytes, hello);
  EXPECT_EQ(received[0].source, runtimeIp("10.42.0.10"));
  advanceMs(500);
  EXPECT_EQ(pass().size(), 0u);
  for (const DmxGeneratorRecord& generator : access->generators()) EXPECT_EQ(generator.sequence, 0);

  access->setPaused(false);
  EXPECT_EQ(pass().size(), 5u);
}

TEST_F(GeneratorFixture, AGeneratorWithoutWaveformFailsThePassAfterTheOnesBeforeIt) {
  start(patchedScene(remove("/dmxGenerators/2/waveform")));
  EXPECT_THROW(runtime->tickDmxGenerators(), nlohmann::json::out_of_range);
  received.clear();
  access->serverSockets().pollSockets();
  EXPECT_EQ(byUniverse(received).size(), 2u);  // universes 5 and 17
  // The pass counts as done; the next one, 50 ms on, tries again.
  EXPECT_NO_THROW(runtime->tickDmxGenerators());
  advanceMs(50);
  EXPECT_THROW(runtime->tickDmxGenerators(), nlohmann::json::out_of_range);
}

}  // namespace
