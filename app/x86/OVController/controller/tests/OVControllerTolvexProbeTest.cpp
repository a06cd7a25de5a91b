// The controller's probing of devices other protocols found for Tolvex nodes: the maker of the
// first Art-Net, RDM or LLRP record, the local-subnet test and the registration on port 80.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ArtNetDeviceInfo.h"
#include "CapturedLogLines.h"
#include "ControllerLogRecords.h"
#include "ControllerTestPlatform.h"
#include "OVController.h"
#include "SocketLayerFakes.h"
#include "StringFunctions.h"

namespace {

using Protocol = UnifiedDevice::Protocol;

constexpr uint16_t kHavrel = 0x22A6;    // "Havrel Lighting Inc."
constexpr uint16_t kUnlisted = 0x7FFE;  // no registry row: "Unknown (0x7ffe)"

class ProbeFixedTime : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return 1'700'000'000'000'000; }
};

IPv4 ip(const char* text) { return StringFunctions::parseIpv4(text); }

struct ProbeWorld {
  ProbeFixedTime time;
  fakes::FakeUdpSocketFactory factory;
  std::unique_ptr<OVController> controller;
  std::vector<std::unique_ptr<util::DeviceInfoBase>> records;
  uint8_t next = 1;

  ProbeWorld() {
    controller = std::make_unique<OVController>(
        controller_test::fakePlatform(time, factory, [] { return int64_t(1'000'000'000); }));
  }

  // A unified device at `address` with records of the protocols; an Art-Net record carries
  // the ESTA code, the RDM UID the maker id for the RDM and LLRP records.
  void device(const char* address, std::vector<Protocol> protocols,
              std::optional<uint16_t> esta = std::nullopt, uint16_t rdmMaker = 0) {
    Uuid uuid{};
    uuid[15] = next++;
    UnifiedDevice unified(UnifiedDeviceId(uuid, address ? ip(address) : IPv4(),
                                          RdmUid(rdmMaker, uuid[15]), AcnCid{}));
    for (Protocol protocol : protocols) {
      if (protocol == Protocol::ARTNET) {
        auto node = std::make_unique<ArtNetDeviceInfo>();
        node->estaManufacturer = esta.value_or(0);
        records.push_back(std::move(node));
      } else {
        records.push_back(std::make_unique<util::DeviceInfoBase>());
      }
      unified.addDevice(protocol, records.back().get());
    }
    ASSERT_TRUE(controller->unifiedDevices().addDevice(unified));
  }
  bool registered(const char* address) { return controller->tolvex().hasDevice(address); }
};

TEST(OVControllerTolvexProbeTest, MakerAndSubnetDecideWhichDevicesAreRegistered) {
  fakes::FakeLinkManager links;
  links.addLink("eth-show", ip("192.168.1.5"), ip("255.255.255.0"));
  ProbeWorld w;
  struct Case {
    const char* address;
    std::vector<Protocol> protocols;
    std::optional<uint16_t> esta;
    uint16_t rdmMaker;
    bool registered;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", {Protocol::ARTNET}, kHavrel, 0, true, "family node on the subnet"},
      {"10.0.0.20", {Protocol::ARTNET}, kHavrel, 0, false, "family node off every subnet"},
      {"192.168.1.21", {Protocol::SACN}, std::nullopt, kHavrel, false, "sACN only"},
      {"192.168.1.22",
       {Protocol::ARTNET, Protocol::RDM},
       kUnlisted,
       kHavrel,
       false,
       "the Art-Net record's unknown maker is not passed over for the RDM one"},
      {"192.168.1.23", {Protocol::RDM}, std::nullopt, kHavrel, true, "RDM UID of the family"},
      {"192.168.1.24", {Protocol::LLRP}, std::nullopt, kHavrel, true, "LLRP UID of the family"},
      {"192.168.1.25", {Protocol::RDM}, std::nullopt, 0x7A70, false, "another maker"},
      {nullptr, {Protocol::ARTNET}, kHavrel, 0, false, "no address"},
  };
  for (const Case& c : cases) w.device(c.address, c.protocols, c.esta, c.rdmMaker);

  mx::test::CapturedLogLines log;
  w.controller->probeTolvexForNewIpDevices();
  for (const Case& c : cases) {
    if (c.address != nullptr) {
      EXPECT_EQ(w.registered(c.address), c.registered) << c.why;
    }
  }
  EXPECT_EQ(w.controller->tolvex().getDevice("192.168.1.20")->port(), 80);
  const auto probes = controller_test::eventRecords(log, "protocol.tolvex.probe");
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes[0].field("ip"), "192.168.1.20");

  // Known to the Tolvex manager now: later passes do nothing.
  w.controller->probeTolvexForNewIpDevices();
  EXPECT_EQ(controller_test::eventRecords(log, "protocol.tolvex.probe").size(), 3u);
  // One the manager let go is registered again by the next pass.
  ASSERT_TRUE(w.controller->tolvex().removeDevice("192.168.1.23"));
  w.controller->probeTolvexForNewIpDevices();
  EXPECT_TRUE(w.registered("192.168.1.23"));
}

TEST(OVControllerTolvexProbeTest, LinksWithoutAddressOrMaskNeverQualify) {
  fakes::FakeLinkManager links;
  links.addLink("no-address", ip("0.0.0.0"), ip("255.255.255.0"));
  links.addLink("no-mask", ip("192.168.1.5"), ip("0.0.0.0"));
  ProbeWorld w;
  w.device("0.0.0.7", {Protocol::ARTNET}, kHavrel);
  w.device("192.168.1.20", {Protocol::ARTNET}, kHavrel);
  w.controller->probeTolvexForNewIpDevices();
  EXPECT_FALSE(w.registered("0.0.0.7"));
  EXPECT_FALSE(w.registered("192.168.1.20"));
}

TEST(OVControllerTolvexProbeTest, WithoutLinkManagerEveryFamilyDeviceIsRegisteredUnlessDisabled) {
  ProbeWorld w;
  w.device("10.0.0.20", {Protocol::ARTNET}, kHavrel);
  w.controller->setProtocolMode(uint8_t(Protocol::TOLVEX), ProtocolMode::Disabled);
  EXPECT_FALSE(w.controller->isTolvexEnabled());
  w.controller->probeTolvexForNewIpDevices();
  EXPECT_FALSE(w.registered("10.0.0.20"));

  w.controller->setProtocolMode(uint8_t(Protocol::TOLVEX), ProtocolMode::Active);
  EXPECT_TRUE(w.controller->isTolvexEnabled());
  w.controller->probeTolvexForNewIpDevices();
  EXPECT_TRUE(w.registered("10.0.0.20"));
}

}  // namespace
