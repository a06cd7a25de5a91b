/*
 * Drives the manager that stores unified devices and finds them by UUID, IPv4 address, RDM UID or
 * CID, and checks that indexes, port links and capacity stay consistent as devices come, change
 * and go. Tests offer a temporary device and then work on the pointer a lookup returns, because
 * the manager keeps its own copy. Engine doubles registered with the manager carry time-outs and
 * clearing to their tables, and a table calls back to detach a record before erasing it. That
 * callback sets the lock order, table first and manager second, so one engine probes the manager's
 * lock from a second thread. The last tests fill the model to its capacity, or drop one record,
 * and follow which devices go.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "TestSupport.h"
#include "UnifiedDeviceManager.h"

namespace {

using mx::test::CapturedLogLines;
using testing_support::FakeProtocolManager;
using testing_support::makeCid;
using testing_support::makeUuid;
using testing_support::NamedRecord;
using Protocol = UnifiedDevice::Protocol;
using Port = UnifiedDevice::PortInformation;

const IPv4 kIpA = IPv4::fromOctets(10, 0, 0, 1);
const IPv4 kIpB = IPv4::fromOctets(10, 0, 0, 2);
const RdmUid kUidA(0x7a70, 1);

// A `uuid` of 0 yields the all-zero UUID, which counts as having none; the other keys are absent
// when left at their defaults.
UnifiedDeviceId makeId(uint8_t uuid, IPv4 ip = {}, RdmUid uid = {}, AcnCid cid = {}) {
  return UnifiedDeviceId(uuid == 0 ? Uuid{} : makeUuid(uuid), ip, uid, cid);
}

// Returns the manager's own copy, or nullptr when the manager refuses the device. The copy is
// looked up by UUID if the id has one and by IPv4 address otherwise, so an id without a UUID needs
// an address of its own.
UnifiedDevice* addStored(UnifiedDeviceManager& manager, const UnifiedDeviceId& id) {
  if (!manager.addDevice(UnifiedDevice(id))) return nullptr;
  return id.hasUuid() ? manager.findByUuid(id.getUuid()) : manager.findByIp(id.getIp());
}

// The two stored devices cover different keys: `a` has a UUID, an IPv4 address and an RDM UID,
// while `b` has a UUID and a CID but no address.
class UnifiedDeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = addStored(manager, makeId(1, kIpA, kUidA));
    b = addStored(manager, makeId(2, {}, {}, makeCid(2)));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
  }

  // Declared before the manager, so the capture is constructed first and destroyed last, and it
  // covers the manager's whole life.
  CapturedLogLines log;
  UnifiedDeviceManager manager;
  UnifiedDevice* a = nullptr;
  UnifiedDevice* b = nullptr;
};

TEST_F(UnifiedDeviceManagerTest, AddRefusesATakenKey) {
  // A taken UUID, RDM UID or CID blocks the newcomer. A taken IPv4 address blocks it only when it
  // brings no CID, so two devices with different CIDs can share one address.
  struct Case {
    const char* what;
    UnifiedDeviceId id;
    bool added;
    std::string message;
  } cases[] = {
      {"same UUID", makeId(1), false,
       "Trying to add device with existing UUID 01000000-0000-0000-0000-000000000000"},
      {"same IPv4, no CID", makeId(3, kIpA), false,
       "Trying to add device with existing IP 10.0.0.1"},
      {"same IPv4 with a CID", makeId(3, kIpA, {}, makeCid(3)), true, ""},
      {"same RDM UID", makeId(3, {}, kUidA), false,
       "Trying to add device with existing RDM UID 7a70:1"},
      {"same CID", makeId(3, {}, {}, makeCid(2)), false,
       "Trying to add device with existing CID CID{2000-00-00-00-000000}"},
      {"no UUID", makeId(0, kIpB), true, ""},
      {"all keys new", makeId(3, kIpB, RdmUid(1, 1), makeCid(3)), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new manager for each case keeps an accepted device from occupying keys that a later case
    // offers as new.
    UnifiedDeviceManager fresh;
    addStored(fresh, makeId(1, kIpA, kUidA));
    addStored(fresh, makeId(2, {}, {}, makeCid(2)));
    // Discards the lines logged while the two starting devices were added, so exactly one message
    // is left to compare, whether the offer is accepted or refused.
    log.take();

    EXPECT_EQ(fresh.addDevice(UnifiedDevice(c.id)), c.added);
    EXPECT_EQ(fresh.deviceCount(), c.added ? 3u : 2u);
    const auto messages = log.messagesOf("UnifiedDeviceManager::addDevice");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front(),
              c.added ? "Adding new UnifiedDevice with ID " + c.id.toString() : c.message);
  }
}

TEST_F(UnifiedDeviceManagerTest, EachKeyFindsTheStoredCopy) {
  UnifiedDevice offered(makeId(3, kIpB, RdmUid(5, 6), makeCid(3)));
  ASSERT_TRUE(manager.addDevice(offered));
  UnifiedDevice* stored = manager.findByUuid(makeUuid(3));
  ASSERT_NE(stored, nullptr);
  // The offered object stays the caller's; the four lookups below must agree on one separate copy.
  EXPECT_NE(stored, &offered);
  EXPECT_EQ(manager.findByIp(kIpB), stored);
  EXPECT_EQ(manager.findByRdmUid(RdmUid(5, 6)), stored);
  EXPECT_EQ(manager.findByCid(makeCid(3)), stored);

  EXPECT_EQ(manager.findByIp(kIpA), a);
  EXPECT_EQ(manager.findByRdmUid(kUidA), a);
  EXPECT_EQ(manager.findByCid(makeCid(2)), b);
  EXPECT_EQ(manager.findByUuid(makeUuid(9)), nullptr);
  // `a` was stored without a CID, yet the zero CID finds nothing: an absent CID is not indexed,
  // unlike the absent UUID below.
  EXPECT_EQ(manager.findByCid(zeroCid()), nullptr);

  // A device without UUID is indexed under the all-zero UUID.
  UnifiedDevice* noUuid = addStored(manager, makeId(0, IPv4::fromOctets(10, 0, 0, 9)));
  ASSERT_NE(noUuid, nullptr);
  EXPECT_EQ(manager.findByUuid(Uuid{}), noUuid);

  const auto byIp = manager.devicesByIp();
  ASSERT_EQ(byIp.size(), 3u);
  EXPECT_EQ(byIp.begin()->second, a);
  EXPECT_EQ(manager.getAllDevices().size(), 4u);
}

TEST_F(UnifiedDeviceManagerTest, StoredCopyOwnsItsPortsAndPointsOnlyAtStoredDevices) {
  UnifiedDevice offered(makeId(3));
  UnifiedDevice temporaryOfA(a->getId());  // a stand-in for a, not stored
  UnifiedDevice temporaryUnknown(makeId(8));
  // The ports start out owned by the temporary `offered` and differ only in their target: a stored
  // device, a temporary with the identity of a stored one, and a temporary whose UUID 8 nobody
  // has.
  Port toStored("", true, Protocol::ARTNET, 0, {}, nullptr, &offered);
  toStored.setTargetDevice(b);
  Port toStandIn = toStored;
  toStandIn.setTargetDevice(&temporaryOfA);
  Port toUnknown = toStored;
  toUnknown.setTargetDevice(&temporaryUnknown);
  offered.addPort(0, toStored);
  offered.addPort(1, toStandIn);
  offered.addPort(2, toUnknown);

  ASSERT_TRUE(manager.addDevice(offered));
  UnifiedDevice* stored = manager.findByUuid(makeUuid(3));
  // The fixture's manager outlives `offered`, so a port that kept its old owner would point at a
  // destroyed object.
  for (const auto& entry : stored->getPorts()) EXPECT_EQ(entry.second.getOwner(), stored);
  EXPECT_EQ(stored->getPort(0)->getTargetDevice(), b);
  // The target was `temporaryOfA`; its identity matches `a`, so the stored port is redirected to
  // `a` itself.
  EXPECT_EQ(stored->getPort(1)->getTargetDevice(), a);
  // No stored device matches UUID 8, so the link is dropped rather than left pointing at a local
  // of this test.
  EXPECT_EQ(stored->getPort(2)->getTargetDevice(), nullptr);
  EXPECT_TRUE(stored->getPort(2)->isEmpty());
}

TEST_F(UnifiedDeviceManagerTest, ReindexFollowsIdentityChanges) {
  NamedRecord rdm, artnet;
  a->addDevice(Protocol::RDM, &rdm);
  a->addDevice(Protocol::DMX, &rdm);

  // Without a network protocol the new address is not indexed.
  a->setIp(kIpB);
  // The call succeeds and removes the old key even though RDM and DMX do not qualify the device
  // for the address index. Afterwards neither address finds it.
  EXPECT_TRUE(manager.setDeviceIp(a, kIpA, kIpB));
  EXPECT_EQ(manager.findByIp(kIpA), nullptr);
  EXPECT_EQ(manager.findByIp(kIpB), nullptr);

  a->addDevice(Protocol::ARTNET, &artnet);
  // The old key is already gone from the index, which does not stop the new one from being entered
  // now that the device speaks Art-Net.
  EXPECT_TRUE(manager.setDeviceIp(a, kIpA, kIpB));
  EXPECT_EQ(manager.findByIp(kIpB), a);
  // Moving an address onto itself must leave a single entry, neither losing it nor doubling it.
  EXPECT_TRUE(manager.setDeviceIp(a, kIpB, kIpB));
  EXPECT_EQ(manager.devicesByIp().size(), 1u);
  EXPECT_FALSE(manager.setDeviceIp(nullptr, kIpA, kIpB));

  EXPECT_TRUE(manager.setDeviceRdmUid(a, kUidA, RdmUid(9, 9)));
  EXPECT_EQ(manager.findByRdmUid(kUidA), nullptr);
  EXPECT_EQ(manager.findByRdmUid(RdmUid(9, 9)), a);
  // An empty new key still removes the old entry, but the result is false because nothing was
  // indexed in its place. The CID below follows the same rule.
  EXPECT_FALSE(manager.setDeviceRdmUid(a, RdmUid(9, 9), RdmUid()));
  EXPECT_EQ(manager.findByRdmUid(RdmUid(9, 9)), nullptr);

  EXPECT_TRUE(manager.setDeviceCid(b, makeCid(2), makeCid(7)));
  EXPECT_EQ(manager.findByCid(makeCid(2)), nullptr);
  EXPECT_EQ(manager.findByCid(makeCid(7)), b);
  EXPECT_FALSE(manager.setDeviceCid(b, makeCid(7), zeroCid()));
  EXPECT_EQ(manager.findByCid(makeCid(7)), nullptr);
}

TEST_F(UnifiedDeviceManagerTest, ReassignUuidMovesTheIndexEntryAndRewritesPortTargets) {
  // This port names its target by id and gets the manager to resolve it, instead of holding a
  // device pointer. Such ports depend on the UUID staying current.
  Port byUuid("", true, Protocol::ARTNET, 0, a->getId(), &manager);
  manager.getRootDevice()->addPort(0, byUuid);
  b->addPort(3, byUuid);

  log.take();
  // Reassigning a UUID to itself succeeds without doing or logging anything.
  EXPECT_TRUE(manager.reassignUuid(makeUuid(1), makeUuid(1)));
  EXPECT_TRUE(log.records().empty());

  // Both refusals leave the index as it was: UUID 9 belongs to nobody, and UUID 2 already belongs
  // to `b`.
  EXPECT_FALSE(manager.reassignUuid(makeUuid(9), makeUuid(5)));
  EXPECT_FALSE(manager.reassignUuid(makeUuid(1), makeUuid(2)));
  EXPECT_EQ(log.messagesOf("UnifiedDeviceManager::reassignUuid"),
            (std::vector<std::string>{
                "reassignUuid: no device with UUID 09000000-0000-0000-0000-000000000000",
                "reassignUuid: UUID 02000000-0000-0000-0000-000000000000 is already taken"}));

  log.take();
  ASSERT_TRUE(manager.reassignUuid(makeUuid(1), makeUuid(5)));
  EXPECT_EQ(manager.findByUuid(makeUuid(1)), nullptr);
  EXPECT_EQ(manager.findByUuid(makeUuid(5)), a);
  EXPECT_EQ(a->getId().getUuid(), makeUuid(5));
  // The root's port 0 and port 3 of `b` are the two rewritten targets in the log line. Had they
  // kept UUID 1, the lookup would find no device.
  EXPECT_EQ(manager.getRootDevice()->getPort(0)->getTargetDevice(), a);
  EXPECT_EQ(b->getPort(3)->getTargetDevice(), a);
  EXPECT_EQ(log.messagesOf("UnifiedDeviceManager::reassignUuid"),
            std::vector<std::string>{"reassignUuid: 01000000-0000-0000-0000-000000000000 -> "
                                     "05000000-0000-0000-0000-000000000000 (2 port targets "
                                     "rewritten)"});
}

TEST_F(UnifiedDeviceManagerTest, RemoveKeepsTheChildrenAndEmptiesThePortsThatLedToTheDevice) {
  UnifiedDevice* c1 = addStored(manager, makeId(3));
  UnifiedDevice* c2 = addStored(manager, makeId(4));
  ASSERT_TRUE(manager.getRootDevice()->addChild(0, a));
  ASSERT_TRUE(a->addChild(1, c1));
  ASSERT_TRUE(a->addChild(2, c2));
  // Unlike the root's port, this one leads to `a` from a device that is not its parent, so removal
  // has to search beyond the parent's ports.
  b->addPort(5, Port("", true, Protocol::ARTNET, 0, a->getId(), &manager));

  ASSERT_TRUE(manager.removeDevice(nullptr, a));
  EXPECT_EQ(manager.deviceCount(), 3u);
  EXPECT_EQ(manager.findByUuid(makeUuid(1)), nullptr);
  EXPECT_EQ(manager.findByIp(kIpA), nullptr);
  EXPECT_EQ(manager.findByRdmUid(kUidA), nullptr);
  // The children stay stored and indexed but lose their parent link, which would otherwise point
  // at the removed device. With `b` they make up the three devices counted above.
  EXPECT_EQ(c1->getParent(), nullptr);
  EXPECT_EQ(c2->getParent(), nullptr);
  EXPECT_EQ(manager.findByUuid(makeUuid(3)), c1);
  EXPECT_TRUE(manager.getRootDevice()->getPort(0)->isEmpty());
  EXPECT_TRUE(manager.getRootDevice()->getChildren().empty());
  EXPECT_TRUE(b->getPort(5)->isEmpty());
  // The target id goes too, not just the pointer; a leftover UUID could link the port to a later
  // device with the same UUID.
  EXPECT_FALSE(b->getPort(5)->getTarget().hasUuid());

  UnifiedDevice notStored(makeId(7));
  // Removal is refused for a device the manager does not store, for null and for the root, which
  // belongs to the manager permanently.
  EXPECT_FALSE(manager.removeDevice(nullptr, &notStored));
  EXPECT_FALSE(manager.removeDevice(nullptr, nullptr));
  EXPECT_FALSE(manager.removeDevice(nullptr, manager.getRootDevice()));
}

TEST_F(UnifiedDeviceManagerTest, ClearForgetsEveryDeviceAndClearsEveryEngine) {
  FakeProtocolManager artnet(IProtocolManager::ArtNetIndex, "ArtNet", &manager);
  FakeProtocolManager rdm(IProtocolManager::RdmIndex, "RDM", &manager);
  manager.addProtocolManager(&artnet);
  manager.addProtocolManager(&rdm);
  NamedRecord controller("Marlix");
  manager.getRootDevice()->addDevice(Protocol::ARTNET, &controller);
  // Adding a child gives the root a port, so the port count of 0 after clearing shows that the
  // port was really dropped.
  manager.getRootDevice()->addChild(0, a);

  manager.clear();
  EXPECT_EQ(manager.deviceCount(), 0u);
  EXPECT_EQ(manager.findByUuid(makeUuid(1)), nullptr);
  EXPECT_EQ(manager.findByCid(makeCid(2)), nullptr);
  EXPECT_TRUE(manager.devicesByIp().empty());
  EXPECT_EQ(manager.getRootDevice()->getPortCount(), 0u);
  // The root itself survives clearing and keeps its record; only its links to other devices go.
  EXPECT_EQ(manager.getRootDevice()->getDeviceInfo(Protocol::ARTNET), &controller);
  EXPECT_EQ(artnet.clearCalls, 1);
  EXPECT_EQ(rdm.clearCalls, 1);
  EXPECT_EQ(rdm.changeCounter, 1u);

  // The same UUID, address and RDM UID are accepted again, which would fail if an index had kept a
  // stale entry.
  EXPECT_TRUE(manager.addDevice(UnifiedDevice(makeId(1, kIpA, kUidA))));
}

TEST(UnifiedDeviceManagerEngines, ProtocolIndexesMapToTheModelsProtocols) {
  // Indexes 0 to 6 each have their own protocol; an index outside that range, such as 9 or -1,
  // falls back to Art-Net.
  const std::pair<int, Protocol> cases[] = {
      {0, Protocol::ARTNET}, {1, Protocol::RDM},    {2, Protocol::LLRP},
      {3, Protocol::SACN},   {4, Protocol::RDMNET}, {5, Protocol::TOLVEX},
      {6, Protocol::SIGNET}, {9, Protocol::ARTNET}, {-1, Protocol::ARTNET},
  };
  for (const auto& [index, protocol] : cases) {
    EXPECT_EQ(UnifiedDeviceManager::protocolForIndex(index), protocol) << index;
  }

  UnifiedDeviceManager manager;
  FakeProtocolManager odd(9, "Odd");
  FakeProtocolManager tolvex(IProtocolManager::TolvexIndex, "Tolvex");
  EXPECT_FALSE(manager.addProtocolManager(nullptr));
  EXPECT_TRUE(manager.addProtocolManager(&odd));
  EXPECT_TRUE(manager.addProtocolManager(&tolvex));
  // A repeated registration is accepted and adds another entry, so one time-out check reaches this
  // engine twice and `odd` once.
  EXPECT_TRUE(manager.addProtocolManager(&tolvex));
  EXPECT_EQ(manager.getProtocolManager(Protocol::ARTNET), &odd);
  EXPECT_EQ(manager.getProtocolManager(Protocol::TOLVEX), &tolvex);
  EXPECT_EQ(manager.getProtocolManager(Protocol::RDM), nullptr);

  manager.checkDevicesForTimeouts(1234);
  EXPECT_EQ(odd.timeoutCalls, 1);
  EXPECT_EQ(tolvex.timeoutCalls, 2);
  EXPECT_EQ(tolvex.lastNow, 1234);
}

// Whether another thread can take the manager's lock now. A probe that stays blocked
// finishes once the lock is released; `pending` keeps it until then.
bool lockIsFree(UnifiedDeviceManager& manager, std::vector<std::future<void>>& pending) {
  // The attempt must come from another thread, because the question is whether somebody other than
  // the caller could get the lock.
  auto probe = std::async(std::launch::async, [&manager] { manager.withLock([] {}); });
  // A free lock answers almost at once; the ten seconds are an upper limit that is only used up
  // when the lock is held.
  const bool free = probe.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The destructor of a future from `std::async` waits for its task. Destroying it here while the
  // caller's thread holds the lock would deadlock, so it is handed to a list that lives longer.
  pending.push_back(std::move(probe));
  return free;
}

// An engine that takes its own table lock in every call, as the real ones may: called under
// the manager's lock, it would invert the lock order.
class LockProbingEngine : public FakeProtocolManager {
 public:
  explicit LockProbingEngine(UnifiedDeviceManager& manager)
      : FakeProtocolManager(IProtocolManager::RdmIndex, "RDM", &manager), manager_(manager) {}

  // As in the other overrides, the probe runs before the base class does its work, so it sees the
  // lock exactly as the manager left it when calling.
  int protocolIndex() const override {
    probe("protocolIndex");
    return FakeProtocolManager::protocolIndex();
  }
  std::string name() const override {
    probe("name");
    return FakeProtocolManager::name();
  }
  void removeTimeoutedDevices(int64_t now) override {
    probe("removeTimeoutedDevices");
    FakeProtocolManager::removeTimeoutedDevices(now);
  }
  void clearDevices() override {
    probe("clearDevices");
    FakeProtocolManager::clearDevices();
  }

  // Mutable because `name` and `protocolIndex` are const and still have to record their probes.
  mutable std::vector<std::string> calledUnderLock;
  mutable int calls = 0;

 private:
  void probe(const std::string& operation) const {
    ++calls;
    if (!lockIsFree(manager_, pending_)) calledUnderLock.push_back(operation);
  }

  UnifiedDeviceManager& manager_;
  mutable std::vector<std::future<void>> pending_;
};

TEST(UnifiedDeviceManagerEngines, EnginesAreNeverCalledUnderTheManagersLock) {
  UnifiedDeviceManager manager;
  // Declared after the manager and so destroyed before it. Its destructor waits for blocked
  // probes, and those still need the manager's lock.
  LockProbingEngine engine(manager);
  EXPECT_TRUE(manager.addProtocolManager(&engine));
  EXPECT_EQ(manager.getProtocolManager(Protocol::RDM), &engine);
  manager.checkDevicesForTimeouts(1234);
  manager.clear();
  // An engine that was never called would leave the list below empty as well; the minimum count
  // shows that the probes really ran.
  EXPECT_GE(engine.calls, 3);
  EXPECT_EQ(engine.calledUnderLock, std::vector<std::string>{});
}

TEST(UnifiedDeviceManagerEngines, ATableDetachesItsRecordBeforeErasingIt) {
  UnifiedDeviceManager manager;
  FakeProtocolManager rdm(IProtocolManager::RdmIndex, "RDM", &manager, 1'000'000);
  manager.addProtocolManager(&rdm);
  const RdmUid uid(0x7a70, 0x2a);

  ASSERT_TRUE(manager.addDevice(UnifiedDevice(UnifiedDeviceId(makeUuid(1), {}, uid, {}))));
  UnifiedDevice* device = manager.findByRdmUid(uid);
  // The record is last seen at 100 with a time-out of 1,000,000. At 10,000,000 it has been silent
  // for 9,999,900, well past the limit, so the mode alone decides whether it goes.
  NamedRecord* record = rdm.getOrCreate(uid, 100);
  device->addDevice(Protocol::RDM, record);
  // The same record hangs on two devices, so detaching has to clear it from both before the table
  // frees it.
  manager.getRootDevice()->addDevice(Protocol::RDM, record);

  // Passive engines keep their devices however old they are.
  rdm.setMode(ProtocolMode::Passive);
  manager.checkDevicesForTimeouts(10'000'000);
  EXPECT_EQ(device->getDeviceInfo(Protocol::RDM), record);

  rdm.setMode(ProtocolMode::Active);
  manager.checkDevicesForTimeouts(10'000'000);
  EXPECT_EQ(rdm.getRemoteDevice(uid), nullptr);
  EXPECT_FALSE(device->hasProtocol(Protocol::RDM));
  EXPECT_FALSE(manager.getRootDevice()->hasProtocol(Protocol::RDM));
  // Nothing holds the record any more, so a second detach reports 0 devices.
  EXPECT_EQ(manager.detachDeviceInfo(record), 0u);
}

}  // namespace

namespace {

// Outside traffic decides how many devices the engines offer: the model stops at its
// capacity, says so once, and takes devices again once some have gone.
TEST(UnifiedDeviceManagerCapacity, AFullModelRefusesDevicesAndTakesThemAgainAfterRemovals) {
  UnifiedDeviceManager manager;
  CapturedLogLines log;
  const auto id = [](uint32_t n) {
    return UnifiedDeviceId(UnifiedDeviceId::generateUuid(),
                           IPv4(IPv4::fromOctets(10, 1, 0, 0).value() + n), RdmUid{}, AcnCid{});
  };
  const size_t capacity = UnifiedDeviceManager::kUnifiedDeviceCapacity;
  // With the capacity of 256 this makes 356 offers. The last 100 are refused, yet the log may name
  // the full table only once.
  for (uint32_t n = 0; n < capacity + 100; ++n) manager.addDevice(UnifiedDevice(id(n)));
  EXPECT_EQ(manager.deviceCount(), capacity);
  EXPECT_EQ(log.linesWith("Unified device table full (256 devices)").size(), 1u);
  UnifiedDevice* first = manager.findByIp(IPv4::fromOctets(10, 1, 0, 0));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(manager.removeDevice(nullptr, first));
  EXPECT_TRUE(manager.addDevice(UnifiedDevice(id(10'000))));
  // One removal frees one place, and the device just added has taken it.
  EXPECT_FALSE(manager.addDevice(UnifiedDevice(id(10'001))));
}

// Engines keep timed-out records, so a model filled by devices that have all gone quiet would
// stay full. Once a tick a full model frees the place of the leaf silent longest; answering,
// never-heard and partly answering devices, and devices with children, keep theirs. A device
// no record holds any more (its engine dropped the record) counts as silent since ever.
TEST(UnifiedDeviceManagerCapacity, AFullModelFreesThePlaceOfTheDeviceSilentLongest) {
  UnifiedDeviceManager manager;
  const size_t capacity = UnifiedDeviceManager::kUnifiedDeviceCapacity;
  const auto ip = [](uint32_t n) { return IPv4(IPv4::fromOctets(10, 1, 0, 0).value() + n); };
  const auto idAt = [&](uint32_t n) {
    return UnifiedDeviceId(UnifiedDeviceId::generateUuid(), ip(n), RdmUid{}, AcnCid{});
  };
  // One record for each device of the full model, plus spare ones for the newcomers that take
  // freed places.
  std::vector<util::DeviceInfoBase> records(capacity + 8);
  std::vector<UnifiedDevice*> devices;
  for (uint32_t n = 0; n < capacity; ++n) {
    records[n].state = util::DeviceInfoBase::Answering;
    // Later devices were heard later, so among silent devices a lower number means longer silence
    // unless a test line overrides it.
    records[n].lastSeen = 1'000 + n;
    devices.push_back(addStored(manager, idAt(n)));
    ASSERT_NE(devices.back(), nullptr);
    devices.back()->addDevice(Protocol::ARTNET, &records[n]);
  }
  ASSERT_EQ(manager.deviceCount(), capacity);
  EXPECT_FALSE(manager.makeRoomWhenFull()) << "every device still answers";
  EXPECT_EQ(manager.deviceCount(), capacity);

  // Silent, oldest first: 0 has a child, 1 is also heard over LLRP, 2 was never heard over
  // one of its protocols; 3 (the child, older than its parent) and 4 are plain leaves; 5
  // lost its only record.
  for (uint32_t n = 0; n <= 4; ++n) records[n].state = util::DeviceInfoBase::Silent;
  // The result of 1 confirms that device 5 was the only holder, which leaves it with no record at
  // all.
  ASSERT_EQ(manager.detachDeviceInfo(&records[5]), 1u);
  records[3].lastSeen = 10;
  records[4].lastSeen = 20;
  devices[0]->addChild(1, devices[3]);
  util::DeviceInfoBase answering, neverHeard;
  answering.state = util::DeviceInfoBase::Answering;
  devices[1]->addDevice(Protocol::LLRP, &answering);
  devices[2]->addDevice(Protocol::LLRP, &neverHeard);

  CapturedLogLines log;
  // Calls the manager until it finds nothing more to remove and returns the numbers of the
  // original devices in the order they went. Each round fills the freed place again, since a model
  // with room would end the loop.
  const auto removalOrder = [&] {
    std::vector<uint32_t> order;
    while (manager.makeRoomWhenFull()) {
      // The call does not tell which device went, so the addresses are searched for one that has
      // disappeared and is not yet in `order`.
      for (uint32_t n = 0; n < capacity; ++n) {
        if (manager.findByIp(ip(n)) != nullptr) continue;
        if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
      }
      EXPECT_EQ(manager.deviceCount(), capacity - 1);
      EXPECT_FALSE(manager.makeRoomWhenFull()) << "a model with room removes nothing";
      // A newcomer refused while the model was full takes the place at its next try.
      const uint32_t newcomer = capacity + uint32_t(order.size());
      EXPECT_TRUE(manager.addDevice(UnifiedDevice(idAt(newcomer))));
      EXPECT_FALSE(manager.addDevice(UnifiedDevice(idAt(newcomer + 100)))) << "one place only";
      UnifiedDevice* taken = manager.findByIp(ip(newcomer));
      if (taken == nullptr) break;
      // A newcomer without a record would count as silent since ever, like device 5, and would be
      // the next to go.
      records[newcomer].state = util::DeviceInfoBase::Answering;
      taken->addDevice(Protocol::ARTNET, &records[newcomer]);
    }
    return order;
  };
  // Device 5 has no record and goes first, then 3 (last seen at 10) and 4 (at 20). Device 0, last
  // seen at 1,000, becomes a leaf only once its child 3 is gone, so it comes last.
  EXPECT_EQ(removalOrder(), (std::vector<uint32_t>{5, 3, 4, 0}));
  EXPECT_EQ(manager.deviceCount(), capacity);
  EXPECT_NE(manager.findByIp(ip(1)), nullptr);
  EXPECT_NE(manager.findByIp(ip(2)), nullptr);
  EXPECT_EQ(log.linesWith("silent longest, removed to make room").size(), 1u) << "rate-limited";
}

// What only one record made known goes with it: the device that holds nothing else (RDM
// records aside) and the RDM-only devices under it; other devices only lose the record.
TEST(UnifiedDeviceManagerForget, ForgetsTheDevicesOnlyTheRecordMadeKnown) {
  UnifiedDeviceManager manager;
  util::DeviceInfoBase node, rdm, childRdm, llrp;
  const auto add = [&](uint8_t n, IPv4 ip, RdmUid uid = {}) {
    return addStored(manager, makeId(n, ip, uid));
  };
  UnifiedDevice* gateway = add(1, kIpA);
  gateway->addDevice(Protocol::ARTNET, &node);
  gateway->addDevice(Protocol::RDM, &rdm);
  UnifiedDevice* child = add(2, {}, RdmUid(0x7a70, 2));
  child->addDevice(Protocol::RDM, &childRdm);
  UnifiedDevice* reachable = add(3, {}, RdmUid(0x7a70, 3));
  reachable->addDevice(Protocol::RDM, &childRdm);
  reachable->addDevice(Protocol::LLRP, &llrp);
  gateway->addChild(1, child);
  gateway->addChild(2, reachable);
  // Holds the same `node` record as the gateway but is also known over LLRP, so it must outlive
  // that record.
  UnifiedDevice* shared = add(4, kIpB);
  shared->addDevice(Protocol::ARTNET, &node);
  shared->addDevice(Protocol::LLRP, &llrp);

  // The two are the gateway, left with only an RDM record, and `child`, known over RDM alone.
  // `reachable` also sits under the gateway but stays because of its LLRP record.
  EXPECT_EQ(manager.forgetDevicesOf(&node), 2u);
  EXPECT_EQ(manager.findByIp(kIpA), nullptr);
  EXPECT_EQ(manager.findByRdmUid(RdmUid(0x7a70, 2)), nullptr);
  ASSERT_NE(manager.findByRdmUid(RdmUid(0x7a70, 3)), nullptr);
  ASSERT_NE(manager.findByIp(kIpB), nullptr);
  EXPECT_FALSE(manager.findByIp(kIpB)->hasProtocol(Protocol::ARTNET));
  EXPECT_EQ(manager.deviceCount(), 2u);
}

}  // namespace
