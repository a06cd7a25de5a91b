#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ArtNetRemoteDeviceInfo.h"
#include "CapturedLogLines.h"
#include "SignetDeviceInfo.h"
#include "StableDeviceId.h"
#include "UIDevice.h"

namespace {

namespace model = org::openapitools::server::model;
using Protocol = UnifiedDevice::Protocol;

constexpr Uuid kStableUuid = {0x5c, 0x1a, 0x0f, 0x3e, 0, 0, 0x40, 0,
                              0x80, 0,    0,    0,    0, 0, 0x01, 0x2c};
constexpr const char* kUuidText = "5c1a0f3e-0000-4000-8000-00000000012c";
constexpr const char* kFallbackWarning =
    "StableDeviceId: no stable hardware field, falling back to session UUID";

struct ArtNetRecord {
  MacAddress::Bytes mac{};
  uint16_t esta = 0;
  uint16_t oem = 0;
  bool controllersOwn = false;  // the controller's own node record instead of a table node
};

struct Identity {
  RdmUid rdmUid{};
  AcnCid cid{};
  IPv4 ip{};
  std::optional<ArtNetRecord> artNet{};
  std::optional<signet::Tuid> tuid{};
  bool sacnSource = false;
};

// A unified device and the protocol records it points at, which it must not outlive.
struct Fixture {
  ArtNetRemoteDeviceInfo artNetNode;
  ArtNetLocalDeviceInfo ownNode;
  signet::DeviceInfo signetNode;
  util::DeviceInfoBase sacnSource;
  UnifiedDevice device;

  explicit Fixture(const Identity& identity)
      : device(UnifiedDeviceId(kStableUuid, identity.ip, identity.rdmUid, identity.cid)) {
    if (identity.artNet) {
      const ArtNetRecord& record = *identity.artNet;
      if (record.controllersOwn) {
        ownNode.reply.setMac(MacAddress::fromBytes(record.mac));
        ownNode.reply.setEstaMan(record.esta);
        ownNode.reply.setOem(record.oem);
        device.addDevice(Protocol::ARTNET, &ownNode);
      } else {
        artNetNode.network.mac = MacAddress::fromBytes(record.mac);
        artNetNode.estaManufacturer = record.esta;
        artNetNode.oem = record.oem;
        device.addDevice(Protocol::ARTNET, &artNetNode);
      }
    }
    if (identity.tuid) {
      signetNode.node.tuid = *identity.tuid;
      device.addDevice(Protocol::SIGNET, &signetNode);
    }
    if (identity.sacnSource) device.addDevice(Protocol::SACN, &sacnSource);
  }
};

size_t fallbackWarnings(const mx::test::CapturedLogLines& logs) {
  size_t count = 0;
  for (const OVLogging::Record& record : logs.records()) {
    if (record.message.find(kFallbackWarning) == std::string::npos) continue;
    EXPECT_EQ(record.severity, OVLogging::Severity::warning);
    EXPECT_EQ(nlohmann::json::parse(record.message).value("device_id", ""), kUuidText);
    ++count;
  }
  return count;
}

TEST(StableDeviceId, TheFirstHardwareFieldThatAppliesGivesTheKey) {
  const MacAddress::Bytes mac = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  const signet::Tuid tuid = {0x7F, 0xF0, 0x00, 0x00, 0x01, 0x2C};
  const AcnCid cid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const IPv4 ip = IPv4::fromOctets(192, 168, 1, 10);
  const struct {
    const char* what;
    Identity identity;
    std::string key;
  } cases[] = {
      {"RDM UID before the MAC",
       {.rdmUid = RdmUid(0x7FF0, 0x12C), .ip = ip, .artNet = ArtNetRecord{.mac = mac}},
       "rdm:7FF0:0000012C"},
      {"RDM UID in upper case", {.rdmUid = RdmUid(0xABCD, 0xEF0012)}, "rdm:ABCD:00EF0012"},
      {"RDM UID with a zero manufacturer", {.rdmUid = RdmUid(0, 5)}, "rdm:0000:00000005"},
      {"RDM UID with a zero device id", {.rdmUid = RdmUid(0x7A70, 0)}, "rdm:7A70:00000000"},
      {"RDM UID before the TUID", {.rdmUid = RdmUid(0x1234, 1), .tuid = tuid}, "rdm:1234:00000001"},
      {"TUID big-endian", {.tuid = tuid}, "rdm:7FF0:0000012C"},
      {"TUID byte order", {.tuid = signet::Tuid{1, 2, 3, 4, 5, 0xAB}}, "rdm:0102:030405AB"},
      {"TUID before the MAC",
       {.cid = cid, .ip = ip, .artNet = ArtNetRecord{.mac = mac}, .tuid = tuid},
       "rdm:7FF0:0000012C"},
      {"zero TUID passed over",
       {.ip = ip, .artNet = ArtNetRecord{.mac = mac}, .tuid = signet::Tuid{}},
       "mac:0a1b2c3d4e5f"},
      {"MAC before the CID",
       {.cid = cid, .ip = ip, .artNet = ArtNetRecord{.mac = mac}},
       "mac:0a1b2c3d4e5f"},
      {"MAC of the controller's own node",
       {.ip = ip, .artNet = ArtNetRecord{.mac = mac, .controllersOwn = true}},
       "mac:0a1b2c3d4e5f"},
      {"CID before a zero-MAC Art-Net record",
       {.cid = cid, .ip = ip, .artNet = ArtNetRecord{.esta = 0x7FF0, .oem = 0x0123}},
       "cid:00112233445566778899aabbccddeeff"},
      {"CID alone", {.cid = cid}, "cid:00112233445566778899aabbccddeeff"},
      {"Art-Net codes and address",
       {.ip = ip, .artNet = ArtNetRecord{.esta = 0x7FF0, .oem = 0x0123}},
       "artnet:7FF0:0123:C0A8010A"},
      {"Art-Net codes in upper case",
       {.ip = IPv4::fromOctets(10, 0, 0, 255),
        .artNet = ArtNetRecord{.esta = 0xBEEF, .oem = 0x0A0B}},
       "artnet:BEEF:0A0B:0A0000FF"},
      {"Art-Net codes of the controller's own node",
       {.ip = ip, .artNet = ArtNetRecord{.esta = 0x7FF0, .oem = 0x5D4E, .controllersOwn = true}},
       "artnet:7FF0:5D4E:C0A8010A"},
      {"an sACN source only", {.ip = ip, .sacnSource = true}, kUuidText},
      {"nothing at all", {}, kUuidText},
  };
  for (const auto& c : cases) {
    mx::test::CapturedLogLines logs;
    const auto fixture = std::make_unique<Fixture>(c.identity);
    EXPECT_EQ(StableDeviceId::compute(fixture->device), c.key) << c.what;
    EXPECT_EQ(fallbackWarnings(logs), c.key == kUuidText ? 1u : 0u) << c.what;
  }
}

TEST(StableDeviceId, TheUuidFallbackWarnsOnEveryComputation) {
  mx::test::CapturedLogLines logs;
  const auto fixture = std::make_unique<Fixture>(Identity{});
  StableDeviceId::compute(fixture->device);
  StableDeviceId::compute(fixture->device);
  EXPECT_EQ(fallbackWarnings(logs), 2u);
}

TEST(StableDeviceId, ProtocolNames) {
  const struct {
    Protocol protocol;
    const char* name;
  } cases[] = {
      {Protocol::UNKNOWN, "Unknown"},
      {Protocol::RDM, "RDM"},
      {Protocol::ARTNET, "ArtNet"},
      {Protocol::SACN, "sACN"},
      {Protocol::LLRP, "LLRP"},
      {Protocol::RDMNET, "RDMNet"},
      {Protocol::DMX, "Unknown"},
      {Protocol::TOLVEX, "Unknown"},
      {Protocol::SIGNET, "SigNet"},
      {Protocol::COUNT, "Unknown"},
      {static_cast<Protocol>(200), "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StableDeviceId::protocolName(c.protocol), c.name) << static_cast<int>(c.protocol);
  }
}

TEST(StableDeviceId, TheReadOnlyModelRule) {
  enum class Settings { None, Set, SetThenUnset, BlockUnset };
  const struct {
    const char* modelDescription;
    const char* deviceType;
    Settings settings;
    bool readOnlyBefore;
    std::optional<std::string> modelText;
    bool readOnlyAfter;
  } cases[] = {
      {"Corvantis", "", Settings::None, false, "Corvantis", true},
      {"Cor-vantis", "", Settings::None, false, "Cor-vantis", true},
      {"  cor vantis!", "", Settings::None, false, "  cor vantis!", true},
      {"Cor\xC3\xA9vantis", "", Settings::None, false, "Cor\xC3\xA9vantis", true},
      {"Corvantis2", "", Settings::None, false, "Corvantis2", false},
      {"Corvantisx", "", Settings::None, false, "Corvantisx", false},
      {"Corvanti", "", Settings::None, false, "Corvanti", false},
      {"Spot 300", "Cor-vantis", Settings::Set, false, "Cor-vantis", true},
      {"Corvantis", "Spot 300", Settings::Set, false, "Spot 300", false},
      {"Corvantis", "", Settings::Set, false, "Corvantis", true},
      {"Spot 300", "Corvantis", Settings::SetThenUnset, false, "Spot 300", false},
      {"Spot 300", "Corvantis", Settings::BlockUnset, false, "Spot 300", false},
      {"", "", Settings::None, false, std::nullopt, false},
      {"Spot 300", "", Settings::None, true, "Spot 300", true},
      {"", "", Settings::None, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.modelDescription) + "|" + c.deviceType);
    UIDevice record("d1");
    record.setModelDescription(c.modelDescription);
    record.setReadOnly(c.readOnlyBefore);
    if (c.settings != Settings::None) {
      model::TolvexDeviceSettings settings;
      settings.setDeviceType(c.deviceType);
      model::TolvexInfo info;
      info.setSettings(settings);
      if (c.settings == Settings::SetThenUnset) info.unsetSettings();
      record.setTolvexInfo(info);
      if (c.settings == Settings::BlockUnset) record.unsetTolvexInfo();
    }
    EXPECT_EQ(deviceModelText(record), c.modelText);
    markReadOnlyModel(record);
    EXPECT_EQ(record.getReadOnly(), c.readOnlyAfter);
  }
  EXPECT_EQ(normalizeModelKey("a-B c\x7f\xff"
                              "9_z"),
            "ABC9Z");
}

}  // namespace
