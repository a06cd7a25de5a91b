/*
 * Exercises the manager's table of devices and records on a fake clock with queued HTTP requests.
 * A test usually adds devices, calls tick() to start reads, finishes them with answerAll(), and
 * ticks again so that the manager takes in the results. Time moves only when a test advances it,
 * which allows checks exactly at a limit and one step past it. The last tests use a slow
 * destruction hook and real sleeps to see on which thread a released device is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TolvexManagerFixture.h"
#include "UnifiedDeviceManager.h"

// The manager's device table: adding, removing and moving devices, the time-out of silent
// devices, the IP-change table, the engine interface, and what happens to devices and records
// the manager lets go.

namespace {

using tolvex::EndpointDemandPriority;
using tolvex::HttpResult;
using tolvex::TolvexConnectionState;
using tolvex::TolvexDevice;
using tolvex::TolvexDeviceInfo;
using tolvex::TolvexEndpoint;
using tolvex::TolvexManager;
using tolvex::test::TolvexManagerFixture;

using ManagerTable = TolvexManagerFixture;

TEST_F(ManagerTable, ASecondAddAtTheSameIpLeavesTheFirstDevice) {
  TolvexDevice* first = manager.addDevice("10.0.0.1", 80, "");
  ASSERT_NE(first, nullptr);
  // Port and path differ from the first call, so the checks below would notice if the refused add
  // had overwritten either.
  EXPECT_EQ(manager.addDevice("10.0.0.1", 8080, "/web-api"), nullptr);

  EXPECT_EQ(manager.getDevice("10.0.0.1"), first);
  EXPECT_EQ(first->port(), 80);
  EXPECT_EQ(first->basePath(), "");
  EXPECT_EQ(first->timeoutMs(), TolvexManager::kInitialTimeoutMs);
  const TolvexDeviceInfo* record = manager.getDeviceInfo("10.0.0.1");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->connectionState, TolvexConnectionState::Unknown);
  // Adding already counts as being seen, so the time-out of a device that never answers runs from
  // the moment it was added.
  EXPECT_EQ(record->lastSeenUs, time.systemUs);
}

TEST_F(ManagerTable, NewDevicesTakeTheConfiguredTimeLimit) {
  // The limit is set before the device is added, because this test covers the value a device
  // receives on creation.
  manager.timeoutMs = 32000;
  EXPECT_EQ(manager.addDevice("10.0.0.1", 80, "")->timeoutMs(), 32000);
}

TEST_F(ManagerTable, RemovingAndAddingAgainGivesAFreshRecord) {
  manager.addDevice("10.0.0.1", 80, "");
  manager.requestEndpoints("10.0.0.1", {TolvexEndpoint::Settings}, EndpointDemandPriority::Normal);
  // Each answer takes effect on the following tick: the second tick takes in the index and starts
  // the settings read, and the third stores the settings and leaves the record connected.
  manager.tick();  // index
  answerAll();
  manager.tick();  // settings
  answerAll();
  manager.tick();
  ASSERT_TRUE(manager.getDeviceInfo("10.0.0.1")->settings.has_value());
  ASSERT_EQ(manager.getDeviceInfo("10.0.0.1")->connectionState, TolvexConnectionState::Connected);

  EXPECT_TRUE(manager.removeDevice("10.0.0.1"));
  EXPECT_FALSE(manager.removeDevice("10.0.0.1"));
  EXPECT_FALSE(manager.hasDevice("10.0.0.1"));
  EXPECT_EQ(manager.getDeviceInfo("10.0.0.1"), nullptr);
  // Demand goes with the device, so a node added later at the same IP does not inherit reads
  // nobody asked for.
  EXPECT_EQ(
      manager.demandCount("10.0.0.1", TolvexEndpoint::Settings, EndpointDemandPriority::Normal), 0);

  // Moving the clock makes the new record's lastSeenUs differ from the old one, so a record that
  // was kept by mistake would be noticed.
  time.advanceSeconds(1);
  ASSERT_NE(manager.addDevice("10.0.0.1", 80, ""), nullptr);
  const TolvexDeviceInfo* record = manager.getDeviceInfo("10.0.0.1");
  EXPECT_EQ(record->connectionState, TolvexConnectionState::Unknown);
  EXPECT_FALSE(record->settings.has_value());
  EXPECT_EQ(record->lastSeenUs, time.systemUs);
}

// Every way a device leaves the table: it is cancelled at once (its open requests are
// dropped) and its record is announced before it is erased.
TEST_F(ManagerTable, EveryEraseCancelsTheDeviceAndAnnouncesItsRecordFirst) {
  struct Case {
    const char* name;
    std::function<void(TolvexManager&)> erase;
    std::vector<std::string> erasedIps;  // records announced, in order
    std::vector<std::string> cancelledIps;
  };
  const std::vector<Case> cases = {
      {"removeDevice",
       [](TolvexManager& m) { m.removeDevice("10.0.0.1"); },
       {"10.0.0.1"},
       {"10.0.0.1"}},
      {"clearDevices",
       [](TolvexManager& m) { m.clearDevices(); },
       {"10.0.0.1", "10.0.0.2"},
       {"10.0.0.1", "10.0.0.2"}},
      {"moveDeviceToIp onto an occupied IP",
       [](TolvexManager& m) { m.moveDeviceToIp("10.0.0.1", "10.0.0.2"); },
       {"10.0.0.2"},
       {"10.0.0.2"}},
      {"transferEndpointDemand",
       [](TolvexManager& m) { m.transferEndpointDemand("10.0.0.1", "10.0.0.2"); },
       {"10.0.0.1"},
       {"10.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own hub, so requests dropped by an earlier case are not counted again.
    tolvex::test::QueuedHttpHub caseHub;
    tolvex::test::ScopedQueuedHttpClientFactory caseFactory(caseHub);
    TolvexManager local(time.clock());
    local.addDevice("10.0.0.1", 80, "");
    local.addDevice("10.0.0.2", 80, "");
    // The addresses are noted before anything is erased, so the callback can tell which record it
    // was given by its pointer alone.
    std::map<const TolvexDeviceInfo*, std::string> ipOfRecord = {
        {local.getDeviceInfo("10.0.0.1"), "10.0.0.1"},
        {local.getDeviceInfo("10.0.0.2"), "10.0.0.2"}};
    std::vector<std::string> announced;
    local.setDeviceInfoErasingCallback([&](TolvexDeviceInfo& record) {
      // The record is still in the table while it is announced.
      EXPECT_EQ(local.getDeviceInfo(ipOfRecord[&record]), &record);
      announced.push_back(ipOfRecord[&record]);
    });
    local.tick();  // one index read each, left open
    ASSERT_EQ(caseHub.openUrls().size(), 2u);

    c.erase(local);
    EXPECT_EQ(announced, c.erasedIps);
    std::vector<std::string> cancelled;
    // A dropped request stays in the hub's list with its state, which shows which devices were
    // cancelled. No tick runs after the erase, so the cancelling must have happened inside the
    // call.
    for (const auto& request : caseHub.requests()) {
      if (request.state == tolvex::test::RequestState::Dropped) {
        cancelled.push_back(request.url.substr(7, request.url.find('/', 7) - 7));
      }
    }
    EXPECT_EQ(cancelled, c.cancelledIps);
    // The callback refers to locals declared after the manager, which are destroyed before it.
    // Clearing it keeps the manager's destructor from calling into them.
    local.setDeviceInfoErasingCallback(nullptr);
  }
}

TEST_F(ManagerTable, MovingOntoAnOccupiedIpCarriesTheWholeState) {
  manager.addDevice("10.0.0.1", 80, "");
  manager.addDevice("10.0.0.2", 80, "");
  TolvexDevice* moving = manager.getDevice("10.0.0.1");
  TolvexDeviceInfo* movingRecord = manager.getDeviceInfo("10.0.0.1");
  manager.tick();  // both index reads open: 10.0.0.1 is in flight
  manager.setRefreshPaused("10.0.0.1", true);
  manager.holdRefresh("10.0.0.1", 5000);
  manager.requestEndpoints("10.0.0.1", {TolvexEndpoint::Cues}, EndpointDemandPriority::Active);
  manager.requestEndpoints("10.0.0.1", {TolvexEndpoint::Settings}, EndpointDemandPriority::Normal);
  manager.holdRefresh("10.0.0.1", 5000);
  // The occupant gets a demand of its own, so the test can tell replacing the state at the target
  // IP from merging the two.
  manager.requestEndpoints("10.0.0.2", {TolvexEndpoint::Presets}, EndpointDemandPriority::Normal);
  std::vector<std::pair<std::string, std::string>> moves;
  manager.setDeviceMovedCallback(
      [&](const std::string& from, const std::string& to) { moves.emplace_back(from, to); });

  ASSERT_TRUE(manager.moveDeviceToIp("10.0.0.1", "10.0.0.2"));

  EXPECT_FALSE(manager.hasDevice("10.0.0.1"));
  // The same device and record objects live on under the new key, so pointers to them stay valid
  // across a move. Only the occupant's objects are let go.
  EXPECT_EQ(manager.getDevice("10.0.0.2"), moving);
  EXPECT_EQ(moving->ip(), "10.0.0.2");
  EXPECT_EQ(moving->buildUrl("/index.json"), "http://10.0.0.2/index.json");
  EXPECT_EQ(manager.getDeviceInfo("10.0.0.2"), movingRecord);
  EXPECT_EQ(manager.getDeviceInfo("10.0.0.1"), nullptr);
  EXPECT_EQ(movingRecord->ipv4, 0x0A000002u);
  EXPECT_EQ(movingRecord->connectionState, TolvexConnectionState::Unknown);
  // The index read opened before the move no longer counts as in flight, so it cannot block reads
  // at the new address.
  EXPECT_FALSE(manager.isRefreshInFlight("10.0.0.2"));
  EXPECT_EQ(manager.demandCount("10.0.0.2", TolvexEndpoint::Cues, EndpointDemandPriority::Active),
            1);
  EXPECT_TRUE(manager.isPendingEndpoint("10.0.0.2", TolvexEndpoint::Settings));
  EXPECT_FALSE(manager.isPendingEndpoint("10.0.0.2", TolvexEndpoint::Presets));
  EXPECT_EQ(
      manager.demandCount("10.0.0.2", TolvexEndpoint::Presets, EndpointDemandPriority::Normal), 0);
  EXPECT_EQ(moves, (std::vector<std::pair<std::string, std::string>>{{"10.0.0.1", "10.0.0.2"}}));

  // Paused and held as 10.0.0.1 was: nothing is read until both end.
  newRequests();
  manager.tick();
  EXPECT_TRUE(newRequests().empty());
  // Ending the pause is not enough, because the 5000 ms hold came along as well. After 4.9 s
  // nothing may be read; at exactly 5.0 s the hold is over.
  manager.setRefreshPaused("10.0.0.2", false);
  time.advanceSeconds(4.9);
  manager.tick();
  EXPECT_TRUE(newRequests().empty());
  time.advanceSeconds(0.1);
  manager.tick();  // the index stamp moved along, so the index is not due yet
  EXPECT_EQ(newRequests(), std::vector<std::string>{url("10.0.0.2", "/Cues.json")});
}

TEST_F(ManagerTable, MovesThatAreRefusedOrLeaveTheAddressUnknown) {
  manager.addDevice("10.0.0.1", 80, "");
  // Refused are a move onto itself, an empty source, an empty target and a source that is not in
  // the table. The device stays where it was.
  EXPECT_FALSE(manager.moveDeviceToIp("10.0.0.1", "10.0.0.1"));
  EXPECT_FALSE(manager.moveDeviceToIp("", "10.0.0.2"));
  EXPECT_FALSE(manager.moveDeviceToIp("10.0.0.1", ""));
  EXPECT_FALSE(manager.moveDeviceToIp("10.0.0.9", "10.0.0.2"));
  EXPECT_TRUE(manager.hasDevice("10.0.0.1"));

  // The target need not be an IPv4 address. The move succeeds, but ipv4 becomes 0 when the text
  // cannot be converted, as with "node-b" or an octet of 256.
  ASSERT_TRUE(manager.moveDeviceToIp("10.0.0.1", "node-b"));
  EXPECT_EQ(manager.getDeviceInfo("node-b")->ipv4, 0u);
  ASSERT_TRUE(manager.moveDeviceToIp("node-b", "10.0.0.256"));
  EXPECT_EQ(manager.getDeviceInfo("10.0.0.256")->ipv4, 0u);
}

// With the 32 s limit: silent exactly 32,000,000 us is still fine, one more microsecond marks
// the device once; passive mode and never-seen records are left alone.
TEST_F(ManagerTable, TimeOutBoundary) {
  struct Case {
    const char* name;
    ProtocolMode mode;
    int64_t silentUs;
    bool neverSeen;
    bool marked;
  };
  // Only passive mode stops the marking; a disabled manager still marks silent devices.
  const std::vector<Case> cases = {
      {"at the limit", ProtocolMode::Active, 32'000'000, false, false},
      {"one microsecond past", ProtocolMode::Active, 32'000'001, false, true},
      {"passive", ProtocolMode::Passive, 99'000'000, false, false},
      {"disabled still marks", ProtocolMode::Disabled, 32'000'001, false, true},
      {"never seen", ProtocolMode::Active, 99'000'000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TolvexManager local(time.clock());
    local.timeoutMs = 32000;
    local.setMode(c.mode);
    local.addDevice("10.0.0.1", 80, "");
    TolvexDeviceInfo* record = local.getDeviceInfo("10.0.0.1");
    // A lastSeenUs of 0 stands for "never seen", so no silence is computed from it, however late
    // the clock is.
    if (c.neverSeen) record->lastSeenUs = 0;
    // Drops the log lines written while setting up, so the count below covers the time-out alone.
    log.take();

    local.removeTimeoutedDevices(time.systemUs + c.silentUs);
    // The second call at the same time must add no record, because the device is already marked as
    // disconnected.
    local.removeTimeoutedDevices(time.systemUs + c.silentUs);

    EXPECT_EQ(record->connectionState == TolvexConnectionState::Disconnected, c.marked);
    const auto records = tolvex::test::takeRecords(log, "protocol.tolvex.poll");
    ASSERT_EQ(records.size(), c.marked ? 1u : 0u);
    if (c.marked) {
      EXPECT_EQ(records[0].severity, OVLogging::Severity::warning);
      EXPECT_EQ(records[0].message, "Tolvex device timed out");
      EXPECT_EQ(records[0].meta("device"), "10.0.0.1");
      // The silence of 32,000,001 us is logged in whole seconds, so it reads the same as the
      // limit.
      EXPECT_EQ(records[0].meta("elapsedSeconds"), "32");
      EXPECT_EQ(records[0].meta("timeoutSeconds"), "32");
    }
  }
}

TEST_F(ManagerTable, ADeviceThatAnswersAgainIsConnectedAndTimesOutAgainLater) {
  manager.timeoutMs = 32000;
  // With an interval of 10 the index is due again at both later steps, 33 s and then 32 s further
  // on, so each of those ticks starts a read.
  manager.refreshIntervals[TolvexEndpoint::Index] = 10;
  manager.addDevice("10.0.0.1", 80, "");
  TolvexDeviceInfo* record = manager.getDeviceInfo("10.0.0.1");
  log.take();
  time.advanceSeconds(33);
  manager.tick();  // marks it and starts an index read
  EXPECT_EQ(record->connectionState, TolvexConnectionState::Disconnected);
  EXPECT_EQ(tolvex::test::takeRecords(log, "protocol.tolvex.poll").size(), 1u);

  answerAll();
  manager.tick();
  EXPECT_EQ(record->connectionState, TolvexConnectionState::Connected);
  // The answer is stamped when the tick takes it in. The next 32 s limit therefore counts from
  // this point and not from when the device was added.
  EXPECT_EQ(record->lastSuccessUs, time.systemUs);

  time.advanceSeconds(32);
  manager.tick();  // index read started, the device is still within its limit
  EXPECT_EQ(record->connectionState, TolvexConnectionState::Connected);
  // One microsecond past the limit. The read started by the tick before is still unanswered, and
  // an open read does not count as a sign of life.
  time.advanceSeconds(0.000001);
  manager.tick();
  EXPECT_EQ(record->connectionState, TolvexConnectionState::Disconnected);
  EXPECT_EQ(tolvex::test::takeRecords(log, "protocol.tolvex.poll").size(), 1u);
}

TEST_F(ManagerTable, IpChangesLastRegistrationWinsAndExpiresAtEquality) {
  log.take();
  manager.registerIpChange("10.0.0.7", "10.0.0.9");
  manager.registerIpChange("10.0.0.8", "10.0.0.9");
  const auto records = tolvex::test::takeRecords(log, "protocol.tolvex.device_found");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].severity, OVLogging::Severity::info);
  EXPECT_EQ(records[1].message, "Tolvex device IP change registered");
  EXPECT_EQ(records[1].meta("oldIp"), "10.0.0.8");
  EXPECT_EQ(records[1].meta("newIp"), "10.0.0.9");

  EXPECT_EQ(manager.takeIpChange("10.0.0.9"), std::optional<std::string>("10.0.0.8"));
  // Taking an entry removes it, so an IP change is handed out once.
  EXPECT_EQ(manager.takeIpChange("10.0.0.9"), std::nullopt);
  EXPECT_EQ(manager.takeIpChange("10.0.0.1"), std::nullopt);

  manager.registerIpChange("10.0.0.7", "10.0.0.9");
  // Stops one nanosecond before the entry's lifetime ends, where expireIpChanges() must keep it.
  // The second entry is registered at this moment and so has nearly its full lifetime left when
  // the first one expires.
  time.advanceNanos(TolvexManager::kIpChangeLifetimeNs - 1);
  manager.expireIpChanges();
  manager.registerIpChange("10.0.0.6", "10.0.0.5");
  time.advanceNanos(1);
  manager.tick();  // the first entry's expiry equals the clock now
  EXPECT_EQ(manager.takeIpChange("10.0.0.9"), std::nullopt);
  EXPECT_EQ(manager.takeIpChange("10.0.0.5"), std::optional<std::string>("10.0.0.6"));
}

TEST_F(ManagerTable, ClearKeepsIpChangesCallbacksIntervalsAndMode) {
  manager.setMode(ProtocolMode::Passive);
  manager.refreshIntervals[TolvexEndpoint::Cues] = 7;
  manager.registerIpChange("10.0.0.1", "10.0.0.2");
  int moved = 0;
  manager.setDeviceMovedCallback([&](const std::string&, const std::string&) { ++moved; });
  manager.addDevice("10.0.0.1", 80, "");
  manager.requestEndpoints("10.0.0.1", {TolvexEndpoint::Cues}, EndpointDemandPriority::Normal);

  manager.clearDevices();

  EXPECT_FALSE(manager.hasDevice("10.0.0.1"));
  EXPECT_EQ(manager.getDeviceInfo("10.0.0.1"), nullptr);
  EXPECT_FALSE(manager.isPendingEndpoint("10.0.0.1", TolvexEndpoint::Cues));
  EXPECT_EQ(manager.getMode(), ProtocolMode::Passive);
  EXPECT_EQ(manager.refreshIntervals[TolvexEndpoint::Cues], 7);
  // A different device is added and moved to show that the moved callback is still installed after
  // the clear.
  manager.addDevice("10.0.0.3", 80, "");
  manager.moveDeviceToIp("10.0.0.3", "10.0.0.4");
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(manager.takeIpChange("10.0.0.2"), std::optional<std::string>("10.0.0.1"));
}

TEST_F(ManagerTable, EngineInterfaceAnswers) {
  // The calls go through the base interface, as an engine that does not know the concrete type
  // would make them.
  IUnifiedDeviceProtocolManager& engine = manager;
  EXPECT_EQ(engine.protocolIndex(), 5);
  EXPECT_EQ(engine.name(), "Tolvex");
  EXPECT_TRUE(engine.getDeviceLinks().empty());
  EXPECT_FALSE(engine.reservedFlag());
  EXPECT_EQ(engine.getMode(), ProtocolMode::Active);
  engine.setMode(ProtocolMode::Disabled);
  EXPECT_EQ(engine.getMode(), ProtocolMode::Disabled);
  // Two numberings meet here: the manager's protocol index is 5, while the enum value of TOLVEX is
  // 7. protocolForIndex maps one to the other, so neither number may be used in place of the
  // other.
  EXPECT_EQ(UnifiedDeviceManager::protocolForIndex(engine.protocolIndex()),
            UnifiedDevice::Protocol::TOLVEX);
  EXPECT_EQ(static_cast<int>(UnifiedDevice::Protocol::TOLVEX), 7);
}

TEST_F(ManagerTable, TheIpChangedCallbackGetsWhatItIsNotifiedOf) {
  std::vector<std::string> seen;
  manager.notifyDeviceIpChanged(Uuid{}, "a", "b");  // nothing installed: skipped
  manager.setDeviceIpChangedCallback(
      [&](const Uuid& uuid, const std::string& from, const std::string& to) {
        seen.push_back(std::to_string(uuid[0]) + " " + from + " " + to);
      });
  Uuid uuid{};
  // A value that is not zero shows that the UUID itself arrives. The callback prints this element
  // as a number, hence "42".
  uuid[0] = 42;
  manager.notifyDeviceIpChanged(uuid, "10.0.0.1", "10.0.0.2");
  EXPECT_EQ(seen, std::vector<std::string>{"42 10.0.0.1 10.0.0.2"});
}

// A device's destruction waits for its client's workers; whoever lets the device go must not.
class SlowDestruction : public TolvexManagerFixture {
 protected:
  SlowDestruction() {
    // The sleep comes before the flag is set, so a call that ran the destruction itself would
    // return with destroyed already true. The thread id is stored first, so a test that sees the
    // flag also reads the right thread.
    hub.setDestroyHook([this] {
      destroyedOn = std::this_thread::get_id();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      destroyed = true;
    });
  }
  // Both are atomic because the hook may write them on one thread while the test reads them on
  // another.
  std::atomic<std::thread::id> destroyedOn{};
  std::atomic<bool> destroyed{false};
};

TEST_F(SlowDestruction, RemoveReturnsAtOnceAndTheDeviceGoesElsewhere) {
  manager.addDevice("10.0.0.1", 80, "");
  // An open read makes this the harder case: the device is let go while a request is still under
  // way.
  manager.tick();  // its index read stays open
  EXPECT_TRUE(manager.removeDevice("10.0.0.1"));
  EXPECT_FALSE(destroyed);  // the slow destruction did not run inside the call
  // Polls for up to 200 times 5 ms, about one second, which leaves room for the hook's 300 ms and
  // ends early once it is done.
  for (int i = 0; i < 200 && !destroyed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(destroyed);
  EXPECT_NE(destroyedOn.load(), std::this_thread::get_id());
}

TEST_F(SlowDestruction, ADeviceLetGoInsideACompletionIsNotDestroyedOnTheTick) {
  manager.addDevice("10.0.0.1", 80, "");
  // The callback removes the very device whose index result is being delivered. The manager must
  // keep that device alive until the callback has returned, and must not destroy it on the ticking
  // thread afterwards.
  manager.setIndexRefreshedCallback([&](const TolvexDevice&, const tolvex::DeviceIndex&,
                                        TolvexDeviceInfo&) { manager.removeDevice("10.0.0.1"); });
  manager.tick();
  answerAll();
  manager.tick();
  // The tick that ran the callback has returned, so a destruction on this thread would already
  // have set the flag.
  EXPECT_FALSE(destroyed);  // not destroyed inside the tick
  EXPECT_FALSE(manager.hasDevice("10.0.0.1"));
  for (int i = 0; i < 200 && !destroyed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(destroyed);
  // Compares with the test's own thread, which is the one that called tick().
  EXPECT_NE(destroyedOn.load(), std::this_thread::get_id());
}

}  // namespace
