#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "RdmDevice.h"
#include "StructuredLogRecords.h"
#include "UpdaterWorld.h"

namespace {

using namespace network_test;

TEST(NetworkUpdateCycleTest, ChildrenWalkedLastPortFirstEachWithItsDescendants) {
  UpdaterWorld w;
  UnifiedDevice* a = w.add(1, nullptr, 1);
  w.add(2, nullptr, 2);
  w.add(3, nullptr, 3);
  w.add(4, a, 1);
  w.update();
  EXPECT_EQ(w.idsWith("Device discovered"),
            (std::vector<std::string>{uuidText(3), uuidText(2), uuidText(1), uuidText(4)}));
  EXPECT_EQ(w.managers.ticksTaken.load(), 1);
  EXPECT_EQ(w.updater->lastUpdateStartTime(), kCycleStart);
  EXPECT_EQ(w.updater->lastUpdateEndTime(), kCycleStart);
  EXPECT_EQ(w.registry.getDevice(uuidText(4)).value()->getLastSeen(), "2026-05-02T09:00:00Z");
}

TEST(NetworkUpdateCycleTest, ChildUnderTwoParentsIsExtractedOnceAndLoggedAsCycle) {
  UpdaterWorld w;
  mx::test::CapturedLogLines log;
  UnifiedDevice* a = w.add(1, nullptr, 1);
  UnifiedDevice* b = w.add(2, nullptr, 2);
  UnifiedDevice* x = w.add(9, b, 1);
  UpdaterWorld::link(a, 4, x);
  w.add(5, x, 1);
  w.update();
  EXPECT_EQ(w.idsWith("Device discovered"),
            (std::vector<std::string>{uuidText(2), uuidText(9), uuidText(5), uuidText(1)}));
  auto cycles = mx::test::structuredRecords(log, "Cycle detected: device already visited");
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(cycles[0]["device_id"], uuidText(9));
  EXPECT_EQ(cycles[0]["metadata"]["depth"], "1");
}

TEST(NetworkUpdateCycleTest, EmptyRootRemovesAllButTheControllerRow) {
  UpdaterWorld w;
  w.add(1, nullptr, 1);
  w.add(2, nullptr, 2);
  w.update();
  w.managers.unified.clear();
  w.update();
  EXPECT_EQ(w.rowIds(), std::vector<std::string>{"controller"});
  auto gone = w.idsWith("Device disconnected");
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{uuidText(1), uuidText(2)}));
  // Remembered: the next return is a reconnection.
  w.add(1, nullptr, 1);
  w.update();
  EXPECT_EQ(w.idsWith("Device reconnected"), std::vector<std::string>{uuidText(1)});
}

// A host link with its interface name, as the interface list reports it.
class DevicesFoundNamedLink : public OVBasicNetworkLink {
 public:
  explicit DevicesFoundNamedLink(std::string name) : name_(std::move(name)) {}
  std::string getName() const override { return name_; }

 private:
  std::string name_;
};

// Each complete cycle counts the devices heard on each link, children included; a paused cycle
// keeps the last complete count.
TEST(NetworkUpdateCycleTest, DevicesFoundAreCountedByTheLinkTheyWereHeardOn) {
  UpdaterWorld w;
  EXPECT_TRUE(w.make().devicesFoundByLink().empty());
  DevicesFoundNamedLink eth0("eth0");
  DevicesFoundNamedLink eth1("eth1");
  std::vector<std::unique_ptr<RdmDevice>> records;
  auto heardOn = [&](UnifiedDevice* device, OVNetworkLinkInterface* link) {
    records.push_back(std::make_unique<RdmDevice>());
    records.back()->link = link;
    device->addDevice(UnifiedDevice::Protocol::RDM, records.back().get());
  };
  UnifiedDevice* node = w.add(1, nullptr, 1);
  heardOn(node, &eth0);
  for (uint8_t n = 2; n < 9; ++n) heardOn(w.add(n, node, n, RdmUid(0x7ff0, n)), &eth0);
  heardOn(w.add(9, nullptr, 2), &eth1);
  w.add(10, nullptr, 3);  // heard on no link
  w.update();
  EXPECT_EQ(w.updater->devicesFoundByLink(),
            (std::map<std::string, size_t>{{"eth0", 8}, {"eth1", 1}}));

  w.managers.unified.removeDevice(nullptr, w.managers.unified.findByUuid(uuidNumber(9)));
  w.managers.paused = true;
  w.update();
  EXPECT_EQ(w.updater->devicesFoundByLink().at("eth1"), 1u);
  w.managers.paused = false;
  w.update();
  EXPECT_EQ(w.updater->devicesFoundByLink(), (std::map<std::string, size_t>{{"eth0", 8}}));
  w.managers.unified.clear();
}

TEST(NetworkUpdateCycleTest, PausedCycleAddsAndUpdatesButRemovesNothing) {
  UpdaterWorld w;
  UnifiedDevice* a = w.add(1, nullptr, 1);
  w.update();
  w.managers.unified.removeDevice(nullptr, a);
  w.add(2, nullptr, 2);
  UnifiedDevice* orphan = w.add(3, nullptr, 0, RdmUid(0x7ff0, 5));
  static RdmDevice rdm;
  orphan->addDevice(UnifiedDevice::Protocol::RDM, &rdm);
  UpdaterWorld::link(w.managers.unified.getRootDevice(), 7, orphan);
  w.managers.paused = true;
  w.update();
  EXPECT_EQ(w.rowIds(),
            (std::vector<std::string>{uuidText(1), uuidText(2), uuidText(3), "controller"}));
  EXPECT_TRUE(w.idsWith("Device disconnected").empty());
  w.managers.paused = false;
  w.update();
  EXPECT_EQ(w.rowIds(), (std::vector<std::string>{uuidText(2), "controller"}));
}

TEST(NetworkUpdateCycleTest, OrphanedRdmDevicesRemovedOnce) {
  UpdaterWorld w;
  mx::test::CapturedLogLines log;
  static RdmDevice rdmReached;
  static RdmDevice rdmAway;
  // Reached through a port record but without a parent: an orphan that the walk visits.
  UnifiedDevice* reached = w.add(1, nullptr, 0, RdmUid(0x7ff0, 1));
  reached->addDevice(UnifiedDevice::Protocol::RDM, &rdmReached);
  UpdaterWorld::link(w.managers.unified.getRootDevice(), 3, reached);
  w.update();
  EXPECT_EQ(w.idsWith("Device disconnected"), std::vector<std::string>{uuidText(1)});
  EXPECT_EQ(
      mx::test::structuredRecords(log, "Removing orphaned merged RDM device from device registry")
          .size(),
      1u);
  // Not reached at all: the stale removal takes it, the orphan removal skips it.
  UnifiedDevice* away = w.add(2, nullptr, 4, RdmUid(0x7ff0, 2));
  away->addDevice(UnifiedDevice::Protocol::RDM, &rdmAway);
  w.update();
  w.managers.unified.getRootDevice()->removeChild(away);
  w.store.clear();
  w.update();
  // Stale rows first; the reached orphan comes back each cycle and goes again.
  EXPECT_EQ(w.idsWith("Device disconnected"), (std::vector<std::string>{uuidText(2), uuidText(1)}));
}

struct AdoptionWorld : UpdaterWorld {
  mx::test::CapturedLogLines log;
  UnifiedDevice* device = nullptr;
  UnifiedDevice* parent = nullptr;
  const std::string key = "rdm:7ff0:0000012c";

  AdoptionWorld() {
    parent = add(1, nullptr, 1);
    device = add(2, parent, 3, RdmUid(0x7ff0, 0x12c));
    // A patch port aimed at the device by id.
    parent->addPort(9, UnifiedDevice::PortInformation("", true, UnifiedDevice::Protocol::ARTNET, 0,
                                                      device->getId(), nullptr, parent, nullptr));
  }
  std::string stableKey() { return UIDeviceFactory::createFromUnifiedDevice(*device).stableKey; }
  size_t logged(const std::string& text) { return mx::test::structuredRecords(log, text).size(); }
};

TEST(NetworkUpdateCycleTest, AdoptionFromTheMapWhenTheResolverAnswersEmpty) {
  AdoptionWorld w;
  const std::string key = StringFunctions::toLower(w.stableKey());
  (*w.stableIds)[key] = uuidText(40);
  w.resolver = [](const std::string&) { return std::optional<std::string>(""); };
  w.update();
  EXPECT_EQ(w.device->getId().getUuidString(), uuidText(40));
  EXPECT_TRUE(w.registry.hasDevice(uuidText(40)));
  EXPECT_FALSE(w.registry.hasDevice(uuidText(2)));
  // The parent's port follows the device.
  for (uint16_t port : {3, 9}) {
    EXPECT_EQ(w.parent->getPort(port)->getTarget().getUuidString(), uuidText(40)) << port;
  }
  EXPECT_EQ(w.logged("UnifiedDevice adopted canonical device id"), 1u);
  EXPECT_EQ(w.stableIds->at(key), uuidText(40));
}

TEST(NetworkUpdateCycleTest, AdoptionEdgeCases) {
  {
    SCOPED_TRACE("a key mapped to nothing keeps its entry");
    AdoptionWorld w;
    const std::string key = StringFunctions::toLower(w.stableKey());
    (*w.stableIds)[key] = "";
    w.update();
    EXPECT_EQ(w.stableIds->at(key), "");
    EXPECT_TRUE(w.registry.hasDevice(uuidText(2)));
  }
  {
    SCOPED_TRACE("an unknown key maps to the discovered id");
    AdoptionWorld w;
    w.update();
    EXPECT_EQ(w.stableIds->at(StringFunctions::toLower(w.stableKey())), uuidText(2));
  }
  {
    SCOPED_TRACE("own UUID from the resolver is mapped, from the map left as is");
    AdoptionWorld w;
    const std::string key = StringFunctions::toLower(w.stableKey());
    (*w.stableIds)[key] = "something-else";
    w.resolver = [](const std::string&) { return std::optional<std::string>(uuidText(2)); };
    w.update();
    EXPECT_EQ(w.stableIds->at(key), uuidText(2));
    EXPECT_EQ(w.logged("UnifiedDevice adopted canonical device id"), 0u);
  }
  {
    SCOPED_TRACE("not a UUID");
    AdoptionWorld w;
    w.resolver = [key = w.stableKey()](const std::string& asked) {
      return asked == key ? std::optional<std::string>("not-a-uuid") : std::nullopt;
    };
    w.update();
    EXPECT_EQ(w.logged("Resolved device id is not a UUID, keeping discovered id"), 1u);
    EXPECT_TRUE(w.registry.hasDevice(uuidText(2)));
    EXPECT_EQ(w.stableIds->at(StringFunctions::toLower(w.stableKey())), uuidText(2));
  }
  {
    SCOPED_TRACE("refused reassignment: the id is taken");
    AdoptionWorld w;
    const std::string key = StringFunctions::toLower(w.stableKey());
    w.resolver = [key](const std::string& asked) {
      return StringFunctions::toLower(asked) == key ? std::optional<std::string>(uuidText(1))
                                                    : std::nullopt;
    };
    w.update();
    EXPECT_EQ(w.logged("Could not adopt resolved device id, keeping discovered id"), 1u);
    EXPECT_TRUE(w.registry.hasDevice(uuidText(2)));
    EXPECT_EQ(w.device->getId().getUuidString(), uuidText(2));
  }
}

}  // namespace
