#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmTestSupport.h"
#include "SourceTree.h"

// The answers olad's dummy responders gave to our GETs (kept by the olad peer test as
// fixtures/ola-dummy-rdm-answers.pcap: Ethernet, IPv4, UDP, ArtRdm) replayed into an engine.

namespace {

using namespace rdm;

constexpr size_t kPcapHeader = 24;
constexpr size_t kRecordHeader = 16;
constexpr size_t kUdpPayload = 14 + 20 + 8;  // Ethernet, IPv4 without options, UDP
constexpr size_t kArtRdmHeader = 24;

std::vector<std::vector<uint8_t>> artRdmPayloads(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = kPcapHeader; at + kRecordHeader <= bytes.size();) {
    const size_t length =
        bytes[at + 8] | bytes[at + 9] << 8 | bytes[at + 10] << 16 | size_t(bytes[at + 11]) << 24;
    at += kRecordHeader;
    if (at + length > bytes.size() || length <= kUdpPayload + kArtRdmHeader) break;
    out.emplace_back(bytes.begin() + long(at + kUdpPayload), bytes.begin() + long(at + length));
    at += length;
  }
  return out;
}

TEST(RdmOlaFixtureReplayTest, TheKeptAnswersFillSixRecords) {
  const auto packets = artRdmPayloads(
      mx::test::sourceTreePath("lib/rdm/tests/fixtures/ola-dummy-rdm-answers.pcap").string());
  ASSERT_GT(packets.size(), 100u);
  OVConfig config;
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager engine(devices, clock, config);
  for (const auto& packet : packets) {
    ASSERT_EQ(std::string(packet.begin(), packet.begin() + 7), "Art-Net");
    RdmFrame reply;
    RdmDispatchResult result;
    result.response = &reply;
    engine.receiveAnswerWithoutStartCode(std::span(packet).subspan(kArtRdmHeader), result,
                                         RdmTransport::ART_RDM);
    EXPECT_EQ(result.status, RDM_DISPATCH_OK);
  }
  EXPECT_EQ(devices.remoteDeviceCount(), 6u);
  const auto light = devices.copyRemoteDevice(RdmUid(0x7A70, 0xFFFFFF02));
  ASSERT_TRUE(light);
  EXPECT_EQ(light->slotCount, 17);
  EXPECT_EQ(light->dmxFootprint, 17);
  EXPECT_EQ(rdmLabelText(light->slots[0].description), "Intensity Coarse");
  EXPECT_EQ(rdmLabelText(light->personalityDescriptions.at(0).description), "Full");
  const auto sensors = devices.copyRemoteDevice(RdmUid(0x7A70, 0xFFFFFF04));
  ASSERT_TRUE(sensors);
  EXPECT_EQ(sensors->sensors.size(), sensors->sensorCount);
  EXPECT_EQ(std::string(sensors->sensors.findValue(0)->description.data()), "Fake Temperature");
  const auto network = devices.copyRemoteDevice(RdmUid(0x7A70, 0xFFFFFF05));
  ASSERT_TRUE(network);
  ASSERT_EQ(network->interfaces.size(), 2u);
  EXPECT_EQ(network->interfaces.findValue(1)->ipv4Address, 0x0A000014u);  // 10.0.0.20
  EXPECT_EQ(network->interfaces.findValue(1)->prefixLength, 16);
  EXPECT_EQ(std::string(network->dnsHostName.data()), "foo");
}

}  // namespace
