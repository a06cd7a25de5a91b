#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ArtNetDeviceInfo.h"
#include "RdmDevice.h"
#include "StringFunctions.h"
#include "TolvexManagerFixture.h"
#include "TolvexUnifiedDeviceBridge.h"
#include "UnifiedDeviceManager.h"

// The bridge from index reads to unified devices: its text helpers, the MAC rules, how it
// finds the device of a node that changed address, re-keying, demand transfer, and that no
// unified device keeps pointing at a record the manager erased.

namespace {

using tolvex::EndpointDemandPriority;
using tolvex::HttpResult;
using tolvex::TolvexDeviceInfo;
using tolvex::TolvexEndpoint;
using tolvex::test::DeviceRecord;
using tolvex::test::TolvexManagerFixture;
using Protocol = UnifiedDevice::Protocol;

const std::string kNodeIpA = "10.0.0.1";
const std::string kNodeIpB = "10.0.0.2";
constexpr const char* kFoundEvent = "protocol.tolvex.device_found";
constexpr const char* kBridgeFunction = "tolvex::TolvexUnifiedDeviceBridge::onDeviceIndexRefreshed";

std::string indexPage(const std::string& mac, const std::string& uid) {
  return R"({"code":200,"data":{"FirmwareVer":"1.4.2","WebVer":"3.0","MACAddress":")" + mac +
         R"(","RDMUID":")" + uid + R"(","OnTime":"2d 01:00:00"}})";
}

TEST(TolvexBridgeText, IpFromText) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"192.168.1.20", 0xC0A80114},
      {"10.0.0.1", 0x0A000001},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"1.2.3", 0},
      {"", 0},
      {"node-b", 0},
      // The four-number pattern read these as other addresses.
      {"1.2.3.256", 0},
      {"1.2.3.4x", 0},
      {"1.2.3.4.5", 0},
      {" 1.2.3.4", 0},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(tolvex::ipFromText(text).value(), value) << text;
  }
}

TEST(TolvexBridgeText, RdmUidFromText) {
  const std::vector<std::pair<std::string, RdmUid>> cases = {
      {"0x1234-56789ABC", RdmUid(0x1234, 0x56789ABC)},
      {"1234:56789abc", RdmUid(0x1234, 0x56789ABC)},
      {"0X7a70:00010203", RdmUid(0x7A70, 0x00010203)},
      {"7a70:1", RdmUid(0x7A70, 1)},
      {"", RdmUid()},
      {"1234", RdmUid()},
      {"zz:12", RdmUid()},
      {"12:", RdmUid()},
      // Wider than the parts: truncating them would name another device.
      {"12345:1", RdmUid()},
      {"1:100000000", RdmUid()},
      {"ffff:ffffffff", RdmUid(0xFFFF, 0xFFFFFFFF)},
  };
  for (const auto& [text, uid] : cases) {
    EXPECT_EQ(tolvex::rdmUidFromText(text), uid) << text;
  }
}

TEST(TolvexBridgeText, MacTexts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"}, {"00:1A:2b:3C:4d:5E", "00:1A:2B:3C:4D:5E"},
      {"AA-BB-CC-DD-EE-FF", std::nullopt},        {"AABBCCDDEEFF", std::nullopt},
      {"00:00:00:00:00:00", std::nullopt},        {"aa:bb:cc:dd:ee:f", std::nullopt},
      {"aa:bb:cc:dd:ee:fg", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& [text, normalized] : cases) {
    EXPECT_EQ(tolvex::normalizeMacText(text), normalized) << text;
  }
  EXPECT_EQ(tolvex::macTextFromBytes({0x00, 0x0a, 0xbc, 0x01, 0xff, 0x10}), "00:0A:BC:01:FF:10");
}

// Art-Net's MAC first, then the first known RDM interface address, then the Tolvex record.
TEST(TolvexBridgeText, MacOfAUnifiedDevice) {
  ArtNetDeviceInfo artnet;
  ArtNetDeviceInfo artnetUnknown;
  artnet.network.mac = MacAddress::fromBytes({1, 2, 3, 4, 5, 6});
  RdmDevice rdm;
  E137_2::Interface unknown;
  E137_2::Interface second;
  second.macAddress = {0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
  rdm.interfaces.add(1u, unknown);
  rdm.interfaces.add(2u, second);
  TolvexDeviceInfo tolvexRecord;
  tolvexRecord.macAddress = "de:ad:be:ef:00:01";
  TolvexDeviceInfo tolvexInvalid;
  tolvexInvalid.macAddress = "de-ad-be-ef-00-01";

  struct Case {
    const char* name;
    std::vector<std::pair<Protocol, util::DeviceInfoBase*>> records;
    std::optional<std::string> mac;
  };
  const std::vector<Case> cases = {
      {"all three",
       {{Protocol::TOLVEX, &tolvexRecord}, {Protocol::RDM, &rdm}, {Protocol::ARTNET, &artnet}},
       "01:02:03:04:05:06"},
      {"Art-Net MAC unknown",
       {{Protocol::ARTNET, &artnetUnknown},
        {Protocol::RDM, &rdm},
        {Protocol::TOLVEX, &tolvexRecord}},
       "0A:0B:0C:0D:0E:0F"},
      {"Tolvex record only", {{Protocol::TOLVEX, &tolvexRecord}}, "DE:AD:BE:EF:00:01"},
      {"invalid Tolvex text", {{Protocol::TOLVEX, &tolvexInvalid}}, std::nullopt},
      {"entry without record", {{Protocol::ARTNET, nullptr}}, std::nullopt},
      {"no records", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    UnifiedDevice device(UnifiedDeviceId(UnifiedDeviceId::generateUuid(), IPv4(), {}, zeroCid()));
    for (const auto& [protocol, record] : c.records) device.addDevice(protocol, record);
    EXPECT_EQ(tolvex::macOfUnifiedDevice(device), c.mac) << c.name;
  }
}

class Bridge : public TolvexManagerFixture {
 protected:
  Bridge() { bridge.setUnifiedDeviceManager(&unified); }

  // Makes sure a device is at `ip`, reads its index page now and delivers the answer.
  void refreshIndex(const std::string& ip, const std::string& body) {
    if (!manager.hasDevice(ip)) manager.addDevice(ip, 80, "");
    manager.requestRefresh(ip, TolvexEndpoint::Index);
    manager.refreshDevices("");
    ASSERT_TRUE(hub.finishUrl("http://" + ip + "/index.json", HttpResult::Success, body));
    manager.dispatchHttpCompletions();
  }
  std::vector<DeviceRecord> bridgeRecords() { return tolvex::test::takeRecords(log, kFoundEvent); }

  UnifiedDevice* deviceAt(const std::string& ip) {
    return unified.findByIp(tolvex::ipFromText(ip));
  }

  // Every Tolvex entry of every unified device is empty or one of the manager's records, and
  // reading through it is safe.
  void expectEveryTolvexEntryLive() {
    std::set<const util::DeviceInfoBase*> live;
    manager.forEachDeviceInfo(
        [&](const std::string&, TolvexDeviceInfo& record) { live.insert(&record); });
    const auto held = unified.lock();
    unified.forEachDevice([&](UnifiedDevice& device) -> bool {
      for (const auto& [protocol, record] : device.getDeviceInfos()) {
        if (protocol != Protocol::TOLVEX || record == nullptr) continue;
        EXPECT_EQ(live.count(record), 1u) << device.getId().toString();
        const auto* tolvexRecord = dynamic_cast<const TolvexDeviceInfo*>(record);
        EXPECT_NE(tolvexRecord, nullptr);
        if (tolvexRecord != nullptr) {
          volatile size_t read = tolvexRecord->macAddress.size() + tolvexRecord->ipv4;
          (void)read;
        }
      }
      return true;
    });
  }

  UnifiedDeviceManager unified;
  tolvex::TolvexUnifiedDeviceBridge bridge{&manager};
};

TEST_F(Bridge, ANewNodeBecomesAUnifiedDeviceAndARepeatedRefreshChangesNothing) {
  time.advanceSeconds(5);
  refreshIndex(kNodeIpA, indexPage("00:1a:2b:3c:4d:5e", "7a70:00010203"));
  const TolvexDeviceInfo* record = manager.getDeviceInfo(kNodeIpA);
  EXPECT_EQ(record->ipv4, 0x0A000001u);
  EXPECT_EQ(record->rdmManufacturerId, 0x7A70);
  EXPECT_EQ(record->rdmDeviceId, 0x00010203u);
  EXPECT_EQ(record->macAddress, "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(record->httpPort, 80);
  EXPECT_EQ(record->basePath, "");
  EXPECT_EQ(record->firmwareVersion, "1.4.2");
  EXPECT_EQ(record->webVersion, "3.0");
  EXPECT_EQ(record->onTime, "2d 01:00:00");
  EXPECT_EQ(record->lastSeenUs, time.systemUs);

  ASSERT_EQ(unified.deviceCount(), 1u);
  UnifiedDevice* device = deviceAt(kNodeIpA);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(unified.findByRdmUid(RdmUid(0x7A70, 0x00010203)), device);
  EXPECT_EQ(device->getDeviceInfo(Protocol::TOLVEX), record);
  EXPECT_EQ(device->getDeviceInfos().size(), 1u);
  EXPECT_TRUE(device->getPorts().empty());
  EXPECT_FALSE(device->hasName());
  EXPECT_TRUE(device->getId().hasUuid());
  EXPECT_TRUE(bridgeRecords().empty());

  log.take();
  for (int i = 0; i < 3; ++i)
    refreshIndex(kNodeIpA, indexPage("00:1a:2b:3c:4d:5e", "7a70:00010203"));
  EXPECT_EQ(unified.deviceCount(), 1u);
  EXPECT_EQ(deviceAt(kNodeIpA), device);
  EXPECT_EQ(device->getDeviceInfos().size(), 1u);
  // Only the device's own read records: the bridge and the unified model log nothing.
  for (const std::string& line : log.take()) {
    EXPECT_NE(line.find("Tolvex HTTP GET successful"), std::string::npos) << line;
  }
}

TEST_F(Bridge, NothingHappensWithoutAUnifiedManagerOrWithAnUnreadableIp) {
  bridge.setUnifiedDeviceManager(nullptr);
  refreshIndex(kNodeIpA, indexPage("00:1a:2b:3c:4d:5e", "7a70:1"));
  EXPECT_EQ(manager.getDeviceInfo(kNodeIpA)->ipv4, 0u);
  EXPECT_EQ(manager.getDeviceInfo(kNodeIpA)->macAddress, "");
  EXPECT_EQ(unified.deviceCount(), 0u);

  bridge.setUnifiedDeviceManager(&unified);
  TolvexDeviceInfo* record = nullptr;
  manager.addDevice("0.0.0.0", 80, "");
  record = manager.getDeviceInfo("0.0.0.0");
  record->firmwareVersion = "old";
  log.take();
  refreshIndex("0.0.0.0", indexPage("00:1a:2b:3c:4d:5e", "7a70:1"));
  EXPECT_EQ(record->firmwareVersion, "old");
  EXPECT_EQ(record->macAddress, "");
  EXPECT_EQ(unified.deviceCount(), 0u);
  const auto records = bridgeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, OVLogging::Severity::warning);
  EXPECT_EQ(records[0].function, kBridgeFunction);
  EXPECT_EQ(records[0].message, "Tolvex: invalid IP address string, skipping device");
  EXPECT_EQ(records[0].meta("ip"), "0.0.0.0");
}

TEST_F(Bridge, MacRules) {
  struct Case {
    const char* name;
    std::string cached;
    std::string fromIndex;
    std::string stored;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {"valid index MAC", "", "aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF", ""},
      {"valid replaces cached", "11:22:33:44:55:66", "aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF", ""},
      {"empty keeps a valid cache", "11:22:33:44:55:66", "", "11:22:33:44:55:66", ""},
      {"empty clears an invalid cache", "11-22-33-44-55-66", "", "", ""},
      {"invalid keeps a valid cache", "11:22:33:44:55:66", "AA-BB-CC-DD-EE-FF", "11:22:33:44:55:66",
       "Tolvex: ignoring invalid MAC from /index.json, keeping cached MAC"},
      {"invalid without a cache", "", "00:00:00:00:00:00", "",
       "Tolvex: ignoring invalid MAC from /index.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.clearDevices();
    unified.clear();
    manager.addDevice(kNodeIpA, 80, "");
    manager.getDeviceInfo(kNodeIpA)->macAddress = c.cached;
    log.take();
    refreshIndex(kNodeIpA, indexPage(c.fromIndex, ""));
    EXPECT_EQ(manager.getDeviceInfo(kNodeIpA)->macAddress, c.stored);
    const auto records = bridgeRecords();
    ASSERT_EQ(records.size(), c.warning.empty() ? 0u : 1u);
    if (c.warning.empty()) continue;
    EXPECT_EQ(records[0].message, c.warning);
    EXPECT_EQ(records[0].function, kBridgeFunction);
    EXPECT_EQ(records[0].meta("device"), kNodeIpA);
    EXPECT_EQ(records[0].meta("mac"), c.fromIndex);
    EXPECT_EQ(records[0].meta("cachedMac"), c.cached.empty() ? "<absent>" : c.cached);
  }
}

// A node that reports from a new address keeps its unified device, which is re-keyed, and
// its demand; what the manager kept at the old address goes.
TEST_F(Bridge, ANodeAtANewAddressIsFoundAgain) {
  struct Case {
    const char* name;
    std::string before;  // index at A
    std::string after;   // index at B
    bool announced;      // registerIpChange(A, B) first
    std::string log;     // the info record, if any
  };
  const std::vector<Case> cases = {
      {"by RDM UID", indexPage("", "7a70:1"), indexPage("", "7a70:1"), false, ""},
      {"by MAC", indexPage("aa:bb:cc:dd:ee:ff", ""), indexPage("AA:BB:CC:DD:EE:FF", ""), false, ""},
      {"by the announced change", indexPage("", ""), indexPage("", ""), true,
       "Tolvex: merged device with previous IP entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.clearDevices();
    unified.clear();
    refreshIndex(kNodeIpA, c.before);
    UnifiedDevice* device = deviceAt(kNodeIpA);
    ASSERT_NE(device, nullptr);
    const Uuid uuid = device->getId().getUuid();
    manager.requestEndpoints(kNodeIpA, {TolvexEndpoint::Cues}, EndpointDemandPriority::Normal);
    manager.requestEndpoints(kNodeIpA, {TolvexEndpoint::Presets}, EndpointDemandPriority::Active);
    std::vector<std::string> changes;
    manager.setDeviceIpChangedCallback(
        [&](const Uuid& changed, const std::string& from, const std::string& to) {
          EXPECT_EQ(changed, uuid);
          changes.push_back(from + ">" + to);
        });
    if (c.announced) manager.registerIpChange(kNodeIpA, kNodeIpB);
    log.take();

    refreshIndex(kNodeIpB, c.after);

    EXPECT_EQ(unified.deviceCount(), 1u);
    EXPECT_EQ(deviceAt(kNodeIpB), device);
    EXPECT_EQ(deviceAt(kNodeIpA), nullptr);
    EXPECT_EQ(device->getId().getIp(), tolvex::ipFromText(kNodeIpB));
    EXPECT_EQ(device->getDeviceInfo(Protocol::TOLVEX), manager.getDeviceInfo(kNodeIpB));
    EXPECT_EQ(device->getDeviceInfos().size(), 1u);
    EXPECT_FALSE(manager.hasDevice(kNodeIpA));
    EXPECT_EQ(manager.getDeviceInfo(kNodeIpA), nullptr);
    EXPECT_EQ(manager.demandCount(kNodeIpB, TolvexEndpoint::Cues, EndpointDemandPriority::Normal),
              1);
    EXPECT_TRUE(manager.isPendingEndpoint(kNodeIpB, TolvexEndpoint::Cues));
    EXPECT_EQ(
        manager.demandCount(kNodeIpB, TolvexEndpoint::Presets, EndpointDemandPriority::Active), 1);
    EXPECT_EQ(changes, std::vector<std::string>{kNodeIpA + ">" + kNodeIpB});
    EXPECT_EQ(manager.takeIpChange(kNodeIpB), std::nullopt);
    const auto records = bridgeRecords();
    ASSERT_EQ(records.size(), c.log.empty() ? 0u : 1u);
    if (!c.log.empty()) {
      EXPECT_EQ(records[0].severity, OVLogging::Severity::info);
      EXPECT_EQ(records[0].message, c.log);
      EXPECT_EQ(records[0].meta("ip"), kNodeIpB);
      EXPECT_EQ(records[0].meta("previousIp"), kNodeIpA);
    }
    expectEveryTolvexEntryLive();
    manager.setDeviceIpChangedCallback(nullptr);
  }
}

TEST_F(Bridge, ADeviceOfAnotherEngineWithTheNodesMacTakesTheTolvexRecord) {
  ArtNetDeviceInfo artnet;
  artnet.network.mac = MacAddress::fromBytes({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  const Uuid uuid = UnifiedDeviceId::generateUuid();
  UnifiedDevice node(UnifiedDeviceId(uuid, IPv4(), {}, zeroCid()));
  node.addDevice(Protocol::ARTNET, &artnet);
  ASSERT_TRUE(unified.addDevice(node));

  refreshIndex(kNodeIpB, indexPage("aa:bb:cc:dd:ee:ff", ""));

  UnifiedDevice* device = unified.findByUuid(uuid);
  EXPECT_EQ(unified.deviceCount(), 1u);
  EXPECT_EQ(deviceAt(kNodeIpB), device);
  EXPECT_EQ(device->getDeviceInfo(Protocol::TOLVEX), manager.getDeviceInfo(kNodeIpB));
  EXPECT_EQ(device->getDeviceInfo(Protocol::ARTNET), &artnet);
  unified.detachDeviceInfo(&artnet);
}

// The view walks the graph from its root: a node heard over its pages alone hangs under the root
// at once, and a device another engine placed (a responder behind a gateway) stays where it is.
TEST_F(Bridge, ANodeHeardOnlyOverItsPagesHangsUnderTheRootAndAPlacedOneStays) {
  refreshIndex(A, indexPage("00:1a:2b:3c:4d:5e", "7a70:00010203"));
  UnifiedDevice* alone = deviceAt(A);
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(alone->getParent(), unified.getRootDevice());
  refreshIndex(A, indexPage("00:1a:2b:3c:4d:5e", "7a70:00010203"));
  size_t under = 0;
  for (const auto& [port, child] : unified.getRootDevice()->getChildren()) under += child == alone;
  EXPECT_EQ(under, 1u) << "a repeated read hangs it once";

  ArtNetDeviceInfo gatewayRecord;
  RdmDevice responder;
  UnifiedDevice* gateway = nullptr;
  UnifiedDevice* placed = nullptr;
  {
    const Uuid gatewayId = UnifiedDeviceId::generateUuid();
    const Uuid responderId = UnifiedDeviceId::generateUuid();
    UnifiedDevice first(UnifiedDeviceId(gatewayId, tolvex::ipFromText("10.0.0.9"), {}, zeroCid()));
    first.addDevice(Protocol::ARTNET, &gatewayRecord);
    ASSERT_TRUE(unified.addDevice(first));
    UnifiedDevice second(UnifiedDeviceId(responderId, IPv4(), RdmUid(0x7A70, 9), zeroCid()));
    second.addDevice(Protocol::RDM, &responder);
    ASSERT_TRUE(unified.addDevice(second));
    gateway = unified.findByUuid(gatewayId);
    placed = unified.findByUuid(responderId);
    ASSERT_TRUE(gateway->addChild(1, placed));
  }
  refreshIndex(B, indexPage("", "7a70:9"));
  EXPECT_EQ(placed->getDeviceInfo(Protocol::TOLVEX), manager.getDeviceInfo(B));
  EXPECT_EQ(placed->getParent(), gateway);
  unified.detachDeviceInfo(&gatewayRecord);
  unified.detachDeviceInfo(&responder);
}

TEST_F(Bridge, AnEmptyUidKeepsTheDevicesUidAndAStaleEntryIsReplaced) {
  refreshIndex(kNodeIpA, indexPage("", "7a70:5"));
  UnifiedDevice* device = deviceAt(kNodeIpA);
  TolvexDeviceInfo older;
  device->setDeviceInfo(Protocol::TOLVEX, &older);

  refreshIndex(kNodeIpA, indexPage("", ""));
  EXPECT_EQ(device->getId().getRdmUid(), RdmUid(0x7A70, 5));
  EXPECT_EQ(unified.findByRdmUid(RdmUid(0x7A70, 5)), device);
  EXPECT_EQ(manager.getDeviceInfo(kNodeIpA)->rdmManufacturerId, 0);
  EXPECT_EQ(manager.getDeviceInfo(kNodeIpA)->rdmDeviceId, 0u);
  EXPECT_EQ(device->getDeviceInfo(Protocol::TOLVEX), manager.getDeviceInfo(kNodeIpA));

  // A new UID re-keys the device.
  refreshIndex(kNodeIpA, indexPage("", "7a70:6"));
  EXPECT_EQ(unified.findByRdmUid(RdmUid(0x7A70, 6)), device);
  EXPECT_EQ(unified.findByRdmUid(RdmUid(0x7A70, 5)), nullptr);
}

TEST_F(Bridge, AMoveReKeysTheUnifiedDevice) {
  refreshIndex(kNodeIpA, indexPage("aa:bb:cc:dd:ee:01", ""));
  UnifiedDevice* device = deviceAt(kNodeIpA);
  ASSERT_TRUE(manager.moveDeviceToIp(kNodeIpA, kNodeIpB));
  EXPECT_EQ(deviceAt(kNodeIpB), device);
  EXPECT_EQ(deviceAt(kNodeIpA), nullptr);
  EXPECT_EQ(device->getId().getIp(), tolvex::ipFromText(kNodeIpB));
  EXPECT_EQ(device->getDeviceInfo(Protocol::TOLVEX), manager.getDeviceInfo(kNodeIpB));
  refreshIndex(kNodeIpB, indexPage("aa:bb:cc:dd:ee:01", ""));
  EXPECT_EQ(unified.deviceCount(), 1u);
  // A move to a text that is no address leaves the unified device where it was.
  ASSERT_TRUE(manager.moveDeviceToIp(kNodeIpB, "node-c"));
  EXPECT_EQ(deviceAt(kNodeIpB), device);
}

// The manager erases records in four places; after each, no unified device points at an
// erased one (AddressSanitizer would also catch a read through a stale entry here).
TEST_F(Bridge, EveryTolvexEntryIsEmptyOrLiveAfterEachErase) {
  const std::vector<std::string> ips = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
  for (size_t i = 0; i < ips.size(); ++i) {
    refreshIndex(ips[i], indexPage("aa:bb:cc:dd:ee:0" + std::to_string(i + 1),
                                   "7a70:" + std::to_string(i + 1)));
  }
  ASSERT_EQ(unified.deviceCount(), 5u);
  expectEveryTolvexEntryLive();

  manager.removeDevice("10.0.0.1");
  EXPECT_EQ(deviceAt("10.0.0.1")->getDeviceInfo(Protocol::TOLVEX), nullptr);
  expectEveryTolvexEntryLive();

  manager.moveDeviceToIp("10.0.0.2", "10.0.0.3");  // onto an occupied address
  expectEveryTolvexEntryLive();

  // 10.0.0.4's node reports from 10.0.0.6: its old device and record go in the transfer.
  refreshIndex("10.0.0.6", indexPage("aa:bb:cc:dd:ee:04", "7a70:4"));
  EXPECT_FALSE(manager.hasDevice("10.0.0.4"));
  expectEveryTolvexEntryLive();

  manager.clearDevices();
  expectEveryTolvexEntryLive();
  unified.forEachDevice([](UnifiedDevice& device) {
    EXPECT_FALSE(device.hasProtocol(Protocol::TOLVEX));
    return true;
  });
}

TEST_F(Bridge, GoingAwayTheBridgeDetachesWhatItAttached) {
  auto local = std::make_unique<tolvex::TolvexUnifiedDeviceBridge>(&manager);
  local->setUnifiedDeviceManager(&unified);
  refreshIndex(kNodeIpA, indexPage("aa:bb:cc:dd:ee:01", ""));
  UnifiedDevice* device = deviceAt(kNodeIpA);
  ASSERT_NE(device->getDeviceInfo(Protocol::TOLVEX), nullptr);
  local.reset();
  EXPECT_FALSE(device->hasProtocol(Protocol::TOLVEX));
  // Its callbacks are gone: later reads attach nothing.
  refreshIndex(kNodeIpB, indexPage("aa:bb:cc:dd:ee:02", ""));
  EXPECT_EQ(unified.deviceCount(), 1u);
}

}  // namespace
