#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ArtNetRemoteDeviceInfo.h"
#include "CapturedLogLines.h"
#include "RdmDevice.h"
#include "StructuredLogRecords.h"
#include "UIDeviceJson.h"
#include "UpdaterWorld.h"

namespace {

using namespace network_test;
using Protocol = UnifiedDevice::Protocol;

IPv4 ip(const char* text) { return StringFunctions::parseIpv4(text); }

TEST(ApplyExtractedDevicesTest, SeededIdIsReconnectedAndProtocolsLoggedInFixedOrder) {
  UpdaterWorld w;
  mx::test::CapturedLogLines log;
  auto stored = std::make_shared<UIDevice>(uuidText(1));
  w.registry.seedKnownDevice(stored);
  UnifiedDevice* device = w.add(1, nullptr, 1, RdmUid(0x7ff0, 0x12c), ip("10.0.0.7"));
  RdmDevice rdm;
  ArtNetRemoteDeviceInfo node;
  node.network.ip = ip("10.0.0.7");
  // RDM listed first: the lines still come Art-Net first.
  device->addDevice(Protocol::RDM, &rdm);
  device->addDevice(Protocol::ARTNET, &node);
  w.add(2, nullptr, 2);
  w.update();
  EXPECT_EQ(w.idsWith("Device reconnected"), std::vector<std::string>{uuidText(1)});
  EXPECT_EQ(w.idsWith("Device discovered"), std::vector<std::string>{uuidText(2)});
  std::vector<std::string> lines;
  for (const auto& record : mx::test::structuredRecords(log)) {
    if (record.value("device_id", "") != uuidText(1)) continue;
    const std::string message = record.value("message", "");
    if (message.ends_with(" device discovered") || message.starts_with("Added new")) {
      lines.push_back(message + "|" + record.value("event", ""));
    }
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Added new UIDevice from unified device|",
                                      "Art-Net device discovered|protocol.artnet.device_found",
                                      "RDM device discovered|protocol.rdm.device_found"}));
  w.managers.unified.clear();
}

TEST(ApplyExtractedDevicesTest, SeenStampsAndStableKeysInsertedOnce) {
  UpdaterWorld w;
  w.add(1, nullptr, 1, RdmUid(0x7ff0, 0x12c));
  w.update();
  auto row = *w.registry.getDevice(uuidText(1));
  EXPECT_EQ(row->getLastSeen(), "2026-05-02T09:00:00Z");
  EXPECT_EQ(row->getLastPolled(), "2026-05-02T09:00:00Z");
  const std::string key = StringFunctions::toLower(*stableDeviceKey(*row));
  EXPECT_EQ(w.stableIds->at(key), uuidText(1));
  (*w.stableIds)[key] = uuidText(1);
  w.update();
  EXPECT_EQ(w.stableIds->size(), 1u);
}

struct IpQueryWorld : UpdaterWorld {
  RecordingArtNetSender sender;
  ArtNetRemoteDeviceInfo node;
  UnifiedDevice* device = nullptr;
  IpQueryWorld() {
    device = add(1, nullptr, 1, RdmUid(), ip("10.0.0.7"));
    node.network.ip = ip("10.0.0.7");
    device->addDevice(Protocol::ARTNET, &node);
  }
  ~IpQueryWorld() { managers.unified.clear(); }
};

TEST(ApplyExtractedDevicesTest, ArtNetIpQueryOnceInALifetime) {
  IpQueryWorld w;
  w.make().setArtNetPacketSender(&w.sender);
  w.managers.paused = true;  // still sent while paused
  w.update();
  ASSERT_EQ(w.sender.sent.size(), 1u);
  EXPECT_EQ(w.sender.sent[0].node, ip("10.0.0.7"));
  EXPECT_EQ(w.sender.sent[0].requestId, "");
  const auto& image = w.sender.sent[0].image;
  ASSERT_EQ(image.size(), 34u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data())), "Art-Net");
  EXPECT_EQ(image[8], 0x00);
  EXPECT_EQ(image[9], 0xF8);
  EXPECT_EQ(image[10], 0);
  EXPECT_EQ(image[11], 14);
  for (size_t i = 12; i < image.size(); ++i) EXPECT_EQ(image[i], 0) << i;
  w.managers.paused = false;
  w.update();
  // Gone and back: never again.
  w.managers.unified.getRootDevice()->removeChild(w.device);
  w.update();
  w.managers.unified.getRootDevice()->addChild(1, w.device);
  w.update();
  EXPECT_EQ(w.idsWith("Device reconnected"), std::vector<std::string>{uuidText(1)});
  EXPECT_EQ(w.sender.sent.size(), 1u);
}

// A device known from one datagram only may be forged: it is listed, but nothing is logged,
// queried or remembered for it, and it is forgotten when it goes. Once confirmed it is
// discovered like any other.
TEST(ApplyExtractedDevicesTest, ADeviceOnOneDatagramsWordIsListedButNotLoggedQueriedOrKept) {
  UpdaterWorld w;
  RecordingArtNetSender sender;
  ArtNetRemoteDeviceInfo node;
  node.network.ip = ip("10.0.0.7");
  node.unconfirmed = true;
  UnifiedDevice* device = w.add(1, nullptr, 1, RdmUid(0x7ff0, 0x12c), ip("10.0.0.7"));
  device->addDevice(Protocol::ARTNET, &node);
  w.make().setArtNetPacketSender(&sender);
  w.update();
  ASSERT_TRUE(w.registry.getDevice(uuidText(1)).has_value());
  EXPECT_FALSE((*w.registry.getDevice(uuidText(1)))->confirmed);
  EXPECT_TRUE(w.store.entries().empty());
  EXPECT_TRUE(sender.sent.empty());
  EXPECT_TRUE(w.stableIds->empty());

  w.managers.unified.getRootDevice()->removeChild(device);
  w.update();
  EXPECT_FALSE(w.registry.getDevice(uuidText(1)).has_value());
  EXPECT_TRUE(w.registry.missingDevices().empty());
  EXPECT_TRUE(w.store.entries().empty());

  w.managers.unified.getRootDevice()->addChild(1, device);
  w.update();
  node.unconfirmed = false;
  w.update();
  EXPECT_EQ(w.idsWith("Device discovered"), std::vector<std::string>{uuidText(1)});
  EXPECT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(w.stableIds->size(), 1u);

  // A stored device was confirmed once: one datagram brings it back, its engine record is
  // confirmed with it (so the engine keeps it as silent), and it stays known when that
  // datagram's node goes again.
  w.registry.seedKnownDevice(std::make_shared<UIDevice>(uuidText(2)));
  ArtNetRemoteDeviceInfo stored;
  stored.network.ip = ip("10.0.0.8");
  stored.unconfirmed = true;
  UnifiedDevice* back = w.add(2, nullptr, 2, RdmUid(), ip("10.0.0.8"));
  back->addDevice(Protocol::ARTNET, &stored);
  w.update();
  EXPECT_EQ(w.idsWith("Device reconnected"), std::vector<std::string>{uuidText(2)});
  EXPECT_FALSE(stored.unconfirmed);
  w.managers.unified.getRootDevice()->removeChild(back);
  w.update();
  ASSERT_EQ(w.registry.missingDevices().size(), 1u);
  EXPECT_EQ(w.registry.missingDevices()[0].getId(), uuidText(2));

  // After a rediscovery the same holds for what the view had confirmed, not for the rest.
  w.registry.clear();
  stored.unconfirmed = true;
  ArtNetRemoteDeviceInfo stranger;
  stranger.network.ip = ip("10.0.0.9");
  stranger.unconfirmed = true;
  UnifiedDevice* other = w.add(3, nullptr, 3, RdmUid(), ip("10.0.0.9"));
  other->addDevice(Protocol::ARTNET, &stranger);
  w.managers.unified.getRootDevice()->addChild(2, back);
  w.update();
  EXPECT_FALSE(stored.unconfirmed);
  EXPECT_TRUE((*w.registry.getDevice(uuidText(2)))->confirmed);
  EXPECT_TRUE(stranger.unconfirmed);
  EXPECT_FALSE((*w.registry.getDevice(uuidText(3)))->confirmed);
  w.managers.unified.clear();
}

// Forged sources make rows by the hundred: the per-row records of rows not confirmed go through
// one limiter per kind (20 every 10 s); a confirmed row's records are all written.
TEST(ApplyExtractedDevicesTest, PerRowRecordsOfUnconfirmedRowsAreRateLimited) {
  UpdaterWorld w;
  std::vector<std::unique_ptr<ArtNetRemoteDeviceInfo>> nodes;
  for (uint8_t n = 1; n <= 61; ++n) {
    auto node = std::make_unique<ArtNetRemoteDeviceInfo>();
    node->network.ip = IPv4::fromOctets(10, 0, 1, n);
    node->unconfirmed = n != 61;
    UnifiedDevice* device = w.add(n, nullptr, n, RdmUid(), node->network.ip);
    device->addDevice(Protocol::ARTNET, node.get());
    nodes.push_back(std::move(node));
  }
  mx::test::CapturedLogLines log;
  w.make();
  w.update();
  ASSERT_TRUE(w.registry.getDevice(uuidText(61)).has_value());
  const auto count = [&](const char* message) {
    return mx::test::structuredRecords(log, message).size();
  };
  for (const char* message : {"Added new UIDevice from unified device", "Discovered new device",
                              "Art-Net device discovered"}) {
    EXPECT_EQ(count(message), 21u) << message;
  }
  for (uint8_t n = 1; n <= 61; ++n)
    w.managers.unified.getRootDevice()->removeChild(w.managers.unified.findByUuid(uuidNumber(n)));
  w.update();
  EXPECT_EQ(count("Removing stale UIDevice (no longer in UnifiedDeviceManager)"), 21u);
  w.managers.unified.clear();
}

TEST(ApplyExtractedDevicesTest, ArtNetIpQueryFailureAndNoSender) {
  {
    IpQueryWorld w;
    mx::test::CapturedLogLines log;
    w.sender.fail = true;
    w.make().setArtNetPacketSender(&w.sender);
    w.update();
    w.update();
    EXPECT_EQ(w.sender.sent.size(), 1u);
    auto warnings =
        mx::test::structuredRecords(log, "Failed to send discovery-time Art-Net IP query");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["device_id"], uuidText(1));
  }
  {
    IpQueryWorld w;
    mx::test::CapturedLogLines log;
    w.update();
    EXPECT_TRUE(
        mx::test::structuredRecords(log, "Failed to send discovery-time Art-Net IP query").empty());
    // A later sender still queries the node that was never asked.
    RecordingArtNetSender late;
    w.updater->setArtNetPacketSender(&late);
    w.update();
    EXPECT_EQ(late.sent.size(), 1u);
  }
}

struct TolvexCase {
  const char* name;
  const char* address;  // of the unified device
  const char* manufacturer;
  const char* label;
  bool paused;
  bool probed;
};

TEST(ApplyExtractedDevicesTest, TolvexCandidates) {
  const std::vector<TolvexCase> cases = {
      {"drumlane on the link", "10.0.0.7", "DrumLane Audio", "", false, true},
      {"havrel", "10.0.0.8", "HAVREL", "", false, true},
      {"tolvex in the label", "10.0.0.9", "Acme", "my Tolvex box", false, true},
      {"other subnet", "10.0.1.7", "Drumlane", "", false, false},
      {"no name match", "10.0.0.7", "Acme", "", false, false},
      {"no address", "0.0.0.0", "Drumlane", "", false, false},
      {"paused", "10.0.0.7", "Drumlane", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterWorld w;
    mx::test::CapturedLogLines log;
    DisabledLinks links;
    links.add("10.0.0.2", "255.255.255.0");
    links.add("0.0.0.0", "255.0.0.0");
    links.add("10.0.1.2", "0.0.0.0");
    w.links = &links;
    w.managers.tolvexEnabled = true;
    w.managers.paused = c.paused;
    auto row = std::make_shared<UIDevice>(uuidText(1));
    row->setManufacturerLabel(c.manufacturer);
    row->setRdmDeviceLabel(c.label);
    w.registry.addDevice(row);
    w.add(1, nullptr, 1, RdmUid(), ip(c.address));
    w.update();
    EXPECT_EQ(w.managers.tolvex.hasDevice(c.address), c.probed);
    auto probes =
        mx::test::structuredRecords(log, "Tolvex integration: probing IP for Tolvex REST API");
    EXPECT_EQ(probes.size(), c.probed ? 1u : 0u);
    if (c.probed && !probes.empty()) {
      EXPECT_EQ(probes[0]["device_ip"], c.address);
      EXPECT_EQ(probes[0]["device_id"], uuidText(1));
    }
    // A known address is skipped silently.
    w.update();
    EXPECT_EQ(mx::test::structuredRecords(log, "Tolvex integration: probing IP for Tolvex REST API")
                  .size(),
              probes.size());
  }
}

TEST(ApplyExtractedDevicesTest, TolvexCandidateWithoutLinkManagerAndWhileDisabled) {
  UpdaterWorld w;
  auto row = std::make_shared<UIDevice>(uuidText(1));
  row->setManufacturerLabel("drumlane");
  w.registry.addDevice(row);
  w.add(1, nullptr, 1, RdmUid(), ip("192.168.9.9"));
  w.update();
  EXPECT_FALSE(w.managers.tolvex.hasDevice("192.168.9.9"));
  w.managers.tolvexEnabled = true;
  w.update();
  EXPECT_TRUE(w.managers.tolvex.hasDevice("192.168.9.9"));
}

TEST(ApplyExtractedDevicesTest, DetectedChangesOfADeviceSeenAgain) {
  UpdaterWorld w;
  UnifiedDevice* device = w.add(1, nullptr, 1, RdmUid(0x7ff0, 3), ip("10.0.0.5"));
  w.update();
  device->setIp(ip("10.0.0.9"));
  w.managers.unified.setDeviceIp(device, ip("10.0.0.5"), ip("10.0.0.9"));
  w.update();
  auto changes = w.idsWith("Detected IP change from 10.0.0.5 to 10.0.0.9");
  EXPECT_EQ(changes, std::vector<std::string>{uuidText(1)});
}

}  // namespace
