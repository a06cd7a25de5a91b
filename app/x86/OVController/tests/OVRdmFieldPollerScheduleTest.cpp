// The field poller's choice of the next request and its transport, on an injected time line:
// priorities, the 50 ms gap, one request in flight, transports that may carry a PID, sensors
// and burst mode. The poll manager's side is played by RdmPollManagerPlay.h.

#include <gtest/gtest.h>

#include "RdmPollScenario.h"
#include "RdmTestSupport.h"

namespace {

using namespace poll_scenario;

// The index of a sensor key is the sensor number, counted from 0, so a device with two sensors has
// the keys 0 and 1.
PollKey sensorValue(uint32_t n) { return {SENSOR_VALUE, n}; }
PollKey sensorDefinition(uint32_t n) { return {SENSOR_DEFINITION, n}; }

// The next request's entry is of normal priority.
Call nextIsNormalPriority() {
  // Asks for the next request without reporting it as sent, then finds its priority through the
  // entry with the same PID and index. The ASSERT lines leave the lambda before an empty optional
  // is read.
  return check("next is of priority 1", [](Line& r) {
    const auto got = r.p().nextRequestWithSensors(r.now);
    ASSERT_TRUE(got);
    const auto config = r.p().entryConfig({got->pid, got->index});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->priority, 1) << describe(got);
  });
}

// Each row is a name and a list of steps played in order, with waits in milliseconds. A lower
// priority number goes first: 0 for discovery entries, 1 for normal ones. Entries of equal
// priority have no promised order, which is why the discovery steps accept any of the three PIDs,
// while rows that need a fixed order give their two entries the priorities 0 and 1.
TEST(OVRdmFieldPollerSchedule, PrioritiesGapAndOneRequestInFlight) {
  // The limits are tested on both sides. For the gap, 10 + 39 = 49 ms after the send nothing is
  // offered, and 1 ms later the second request goes. For the time-out, the request is still
  // waiting at 1999 ms; at 2000 ms the call that asks for the next request marks it as timed out
  // and offers the other entry at once. An answer ends the request in flight only if its transport
  // matches too, yet an answer that does not match still marks its own entry as answered.
  play({
      {"discovery entries before normal ones, in any order among themselves",
       {configured(), sendAndAckOneOf({DEVICE_INFO, SLOT_INFO, LIST_INTERFACES}),
        sendAndAckOneOf({DEVICE_INFO, SLOT_INFO, LIST_INTERFACES}),
        sendAndAckOneOf({DEVICE_INFO, SLOT_INFO, LIST_INTERFACES}), nextIsNormalPriority()}},
      {"nothing is due without a transport, nor over one that is not active",
       {configured(), available(ART, false), nothing(), wait(3'600'000), nothing(),
        available(ART, true), active(ART, false), nothing(), active(ART, true),
        sendAndAckOneOf({DEVICE_INFO, SLOT_INFO, LIST_INTERFACES})}},
      {"at least 50 ms between two requests of the device",
       {addStatic(DEVICE_INFO, 60, 0), addStatic(MANUFACTURER_LABEL, 60, 1), send(art(DEVICE_INFO)),
        ack(ART, DEVICE_INFO), wait(10), nothing(), wait(39), nothing(), wait(1),
        send(art(MANUFACTURER_LABEL))}},
      {"a request in flight holds the device until its deadline, then times out",
       {addDynamic(DEVICE_LABEL, 60, 0), addDynamic(DMX_START_ADDRESS, 60, 1),
        send(art(DEVICE_LABEL)), inFlight(art(DEVICE_LABEL), 2000), wait(1999), nothing(),
        status(kDeviceLabel, PollEntryStatus::Waiting), wait(1), send(art(DMX_START_ADDRESS)),
        status(kDeviceLabel, PollEntryStatus::TimedOut), inFlight(art(DMX_START_ADDRESS))}},
      {"the request time-out comes from the configuration",
       {make(kUid, 500), addDynamic(DEVICE_LABEL, 60, 0), send(art(DEVICE_LABEL)),
        inFlight(art(DEVICE_LABEL), 500), wait(500), nothing(), inFlight(std::nullopt),
        status(kDeviceLabel, PollEntryStatus::TimedOut)}},
      {"a time-out of 0 gives 2000 ms",
       {make(kUid, 0), addDynamic(DEVICE_LABEL, 60, 0), send(art(DEVICE_LABEL)),
        inFlight(art(DEVICE_LABEL), 2000)}},
      {"a second send replaces the request in flight; the first answer still counts",
       {addDynamic(DEVICE_LABEL, 60, 0), addDynamic(DMX_START_ADDRESS, 60, 1),
        sent(art(DEVICE_LABEL)), wait(60), sent(llrp(DMX_START_ADDRESS)),
        logged("protocol.rdm.request_replaced", {{"uid", "4d43:100"},
                                                 {"oldPid", "DEVICE_LABEL"},
                                                 {"oldTransport", "Art-RDM"},
                                                 {"newPid", "DMX_START_ADDRESS"},
                                                 {"newTransport", "LLRP"}}),
        ack(ART, DEVICE_LABEL), status(kDeviceLabel, PollEntryStatus::Answered),
        inFlight(llrp(DMX_START_ADDRESS))}},
      {"an answer over another transport does not end the request in flight",
       {addDynamic(DEVICE_LABEL, 60, 0), send(art(DEVICE_LABEL)), ack(LLRP, DEVICE_LABEL),
        inFlight(art(DEVICE_LABEL)), ack(ART, DEVICE_LABEL), inFlight(std::nullopt)}},
  });
}

// Which transport each kind of entry goes over when only some are available.
TEST(OVRdmFieldPollerSchedule, LlrpOnlyForPidsItCanGetAndSigNetForTheRest) {
  // One PID and what is expected of it: add makes the entry, and llrpCarries tells whether LLRP
  // may be chosen for it. The rows for all three sets of transports are built from these.
  struct Case {
    const char* name;
    Call add;
    // Written in its LLRP form; the loop below keeps the PID and index and replaces the transport
    // where another one is expected.
    PollRequest asked;
    bool llrpCarries;
  };
  // The two interface PIDs are registered with index 1, so they also show that the index of the
  // entry reaches the request. The PIDs marked false are expected to stay off LLRP even when it is
  // the only transport, rather than be tried there.
  const std::vector<Case> cases = {
      {"DEVICE_INFO", addStatic(DEVICE_INFO, 60, 0), llrp(DEVICE_INFO), true},
      {"DEVICE_LABEL", addDynamic(DEVICE_LABEL, 60, 1), llrp(DEVICE_LABEL), true},
      {"DNS_HOSTNAME", addDynamic(DNS_HOSTNAME, 60, 1), llrp(DNS_HOSTNAME), true},
      {"IDENTIFY_DEVICE", addDynamic(IDENTIFY_DEVICE, 60, 1), llrp(IDENTIFY_DEVICE), true},
      {"INTERFACE_LABEL", registerStatic(INTERFACE_LABEL, 1, 15), llrp(INTERFACE_LABEL, 1), true},
      {"IPV4_CURRENT_ADDRESS", registerDynamic(IPV4_CURRENT_ADDRESS, 1, 60),
       llrp(IPV4_CURRENT_ADDRESS, 1), true},
      {"FACTORY_DEFAULTS (GET 0)", addStatic(FACTORY_DEFAULTS, 60, 1), llrp(FACTORY_DEFAULTS),
       false},
      {"RESET_DEVICE (GET 0)", addStatic(RESET_DEVICE, 60, 1), llrp(RESET_DEVICE), false},
      {"DMX_START_ADDRESS (not listed)", addDynamic(DMX_START_ADDRESS, 60, 1),
       llrp(DMX_START_ADDRESS), false},
      {"SOFTWARE_VERSION_LABEL (not listed)", addStatic(SOFTWARE_VERSION_LABEL, 60, 1),
       llrp(SOFTWARE_VERSION_LABEL), false},
      {"LAMP_HOURS (not listed)", addDynamic(LAMP_HOURS, 60, 1), llrp(LAMP_HOURS), false},
  };
  std::vector<Scenario> rows;
  // Each case gives three rows, which together pin the order of choice: Art-RDM whenever it is
  // available, then LLRP if it can get the PID, then Sig-Net. DEVICE_LABEL thus goes over LLRP
  // when Art-RDM is gone, while LAMP_HOURS goes over Sig-Net, or nowhere if LLRP is alone.
  for (const Case& c : cases) {
    const PollRequest overLlrp = c.asked;
    const PollRequest overSignet{SIGNET, c.asked.pid, c.asked.index};
    // Art-RDM is available from the start of a scenario, so it has to be withdrawn before another
    // transport can be chosen.
    rows.push_back({std::string(c.name) + " with LLRP alone",
                    {available(ART, false), available(LLRP, true), c.add,
                     c.llrpCarries ? send(overLlrp) : nothing()}});
    rows.push_back({std::string(c.name) + " with LLRP and Sig-Net",
                    {available(ART, false), available(LLRP, true), available(SIGNET, true), c.add,
                     send(c.llrpCarries ? overLlrp : overSignet)}});
    // Art-RDM is left as it is here and must win even for the PIDs that LLRP could carry.
    rows.push_back({std::string(c.name) + " with every transport",
                    {available(LLRP, true), available(SIGNET, true), c.add,
                     send(PollRequest{ART, c.asked.pid, c.asked.index})}});
  }
  play(rows);
}

// A transport can be available and yet not active, which is the passive state. It then carries
// nothing unless passive polling is allowed for it or a refresh is forced, and even then only
// sensor PIDs. The label entries are added so that something else is due and must be held back.
TEST(OVRdmFieldPollerSchedule, PassiveTransportsCarryOnlySensorPids) {
  // In the forced refresh row both definitions are answered while Art-RDM is still active, so only
  // the two values remain. Making it passive stops them, refresh(true) lets both through, and
  // reading the second one clears the force. The wait of 30 s then makes the values due again by
  // their interval, and nothing may go, which shows that the passive transport has closed again.
  play({
      {"passive Art-Net with passive polling allowed: sensor reads only",
       {sensorPolling(30, true), addDynamic(DEVICE_LABEL, 60, 1),
        addStatic(MANUFACTURER_LABEL, 60, 1), deviceInfo(0, 1, 0), active(ART, false),
        passiveAllowed(ART, true),
        drain({"Art-RDM SENSOR_DEFINITION[0]", "Art-RDM SENSOR_VALUE[0]"}), wait(30'000),
        send(art(SENSOR_VALUE, 0))}},
      {"passive Art-Net without permission: nothing",
       {sensorPolling(30, true), addDynamic(DEVICE_LABEL, 60, 1), deviceInfo(0, 1, 0),
        active(ART, false), nothing()}},
      {"a forced refresh may use the passive transport until its sensors are read",
       {sensorPolling(30, true), deviceInfo(0, 2, 0), ack(ART, SENSOR_DEFINITION, 0),
        ack(ART, SENSOR_DEFINITION, 1), active(ART, false), nothing(), refresh(true),
        drain({"Art-RDM SENSOR_VALUE[0]", "Art-RDM SENSOR_VALUE[1]"}),
        check("force cleared", [](Line& r) { EXPECT_FALSE(r.p().sensorRefreshForced()); }),
        wait(30'000), nothing()}},
      {"a refresh without force does not open the passive transport",
       {sensorPolling(30, true), deviceInfo(0, 1, 0), active(ART, false), refresh(false),
        nothing()}},
      {"passive LLRP with passive polling allowed, Art-RDM gone",
       {sensorPolling(30, true), addDynamic(DEVICE_LABEL, 60, 1), deviceInfo(0, 1, 0),
        available(ART, false), available(LLRP, true), active(LLRP, false),
        passiveAllowed(LLRP, true),
        // LLRP carries no sensor PID, so nothing goes at all.
        nothing()}},
      {"a flag of an unknown transport changes nothing",
       {addDynamic(DEVICE_LABEL, 60, 1), active(RdmTransport(3), false),
        available(RdmTransport(3), false), passiveAllowed(RdmTransport(3), true),
        send(art(DEVICE_LABEL))}},
  });
}

// Sensor entries do not exist until DEVICE_INFO reports a sensor count above 0. Each sensor then
// gets a static definition entry and a dynamic value entry, so two sensors give four entries. The
// first row also shows that a later count of 3 adds no entry for the third sensor, while the
// second row shows that a first count of 0 does not block a later registration.
TEST(OVRdmFieldPollerSchedule, SensorsRegistrationRefreshDisabledPollingAndDeferral) {
  // With polling disabled the value interval becomes 86'400 s, one day, and values go out only
  // after a refresh; definitions are still read once. In the row with the delayed read, the
  // ACK_TIMER of 700 ms leads to a QUEUED_MESSAGE request. That request counts as a sensor request
  // because it fetches a sensor's answer, so a refusal must drop the pending fetch and put off the
  // sensor's own entry as well.
  play({
      {"sensor entries come with DEVICE_INFO and follow the sensor setting",
       {sensorPolling(30, true), entries(0), deviceInfo(0, 2, 0),
        entry(sensorDefinition(0), false, 15), entry(sensorDefinition(1), false, 15),
        entry(sensorValue(0), true, 30), entry(sensorValue(1), true, 30), entries(4),
        sensorPolling(10, true), entry(sensorValue(1), true, 10), sensorPolling(10, false),
        entry(sensorValue(0), true, 86400), deviceInfo(0, 3, 0), noEntry(sensorValue(2))}},
      {"a device without sensors registers them once it reports some",
       {sensorPolling(30, true), deviceInfo(0, 0, 0), entries(0), deviceInfo(0, 1, 0),
        entry(sensorValue(0), true, 30)}},
      {"polling disabled: definitions once, values only for a manual refresh",
       {sensorPolling(30, false), deviceInfo(0, 2, 0),
        drain({"Art-RDM SENSOR_DEFINITION[0]", "Art-RDM SENSOR_DEFINITION[1]"}), wait(3'600'000),
        nothing(), refresh(false), drain({"Art-RDM SENSOR_VALUE[0]", "Art-RDM SENSOR_VALUE[1]"}),
        wait(3'600'000), nothing()}},
      {"a refresh makes a value due at once, also after a NACK",
       {sensorPolling(30, true), deviceInfo(0, 1, 0), ack(ART, SENSOR_DEFINITION, 0),
        send(art(SENSOR_VALUE, 0)), nack(ART, SENSOR_VALUE, 0),
        status(sensorValue(0), PollEntryStatus::Finished, true), wait(60'000), nothing(),
        refresh(false), send(art(SENSOR_VALUE, 0))}},
      {"a refresh before DEVICE_INFO does nothing",
       {sensorPolling(30, false), refresh(true), entries(0),
        check("nothing requested",
              [](Line& r) {
                // A forced refresh ends when its listed sensors are dealt with, so the flag must
                // not be set while there is no sensor to list.
                EXPECT_TRUE(r.p().requestedSensors().empty());
                EXPECT_FALSE(r.p().sensorRefreshForced());
              })}},
      {"the authoriser refuses: the sensor waits one interval and the others go on",
       {sensorPolling(30, true), deviceInfo(0, 1, 0), addStatic(MANUFACTURER_LABEL, 60, 1),
        ack(ART, SENSOR_DEFINITION, 0), ack(ART, MANUFACTURER_LABEL), refresh(true),
        sensorRequest(art(SENSOR_VALUE, 0), true), sensorRequest(art(DEVICE_LABEL), false),
        next(art(SENSOR_VALUE, 0)), defer(art(SENSOR_VALUE, 0)), dueIn(sensorValue(0), 30'000),
        check("refresh forgotten",
              [](Line& r) {
                // A listed sensor is due at once whatever its interval, so if the refusal left it
                // in the list, the same read would be offered again straight away instead of 30 s
                // later.
                EXPECT_TRUE(r.p().requestedSensors().empty());
                EXPECT_FALSE(r.p().sensorRefreshForced());
              }),
        next(std::nullopt, false), nothing(), wait(30'000), send(art(SENSOR_VALUE, 0))}},
      {"the authoriser refuses the fetch of a delayed sensor read",
       {sensorPolling(30, false), deviceInfo(0, 1, 0), ack(ART, SENSOR_DEFINITION, 0),
        refresh(false), send(art(SENSOR_VALUE, 0)), ackTimer(ART, SENSOR_VALUE, 700, 0), wait(700),
        next(art(QUEUED_MESSAGE)), sensorRequest(art(QUEUED_MESSAGE), true),
        next(std::nullopt, false), defer(art(QUEUED_MESSAGE)), pendingPoll(std::nullopt),
        dueIn(sensorValue(0), 86'400'000), nothing()}},
      {"deferring a request that is no sensor read changes nothing",
       {addDynamic(DEVICE_LABEL, 60, 1), defer(art(DEVICE_LABEL)), send(art(DEVICE_LABEL))}},
      {"a timed-out sensor value leaves the refresh list",
       {sensorPolling(30, false), deviceInfo(0, 1, 0), ack(ART, SENSOR_DEFINITION, 0),
        refresh(true), send(art(SENSOR_VALUE, 0)), wait(2000), nothing(),
        check("refresh forgotten",
              [](Line& r) {
                // A time-out settles the refresh just as an answer does. Sensor 0 was the only one
                // listed, so the force ends with it, and with polling disabled the following hour
                // stays silent.
                EXPECT_TRUE(r.p().requestedSensors().empty());
                EXPECT_FALSE(r.p().sensorRefreshForced());
              }),
        wait(3'600'000), nothing()}},
  });
}

// A burst polls the critical PIDs, among them DEVICE_INFO and DEVICE_LABEL, every 3 s. It ends
// when every critical PID that has an entry is answered, or at the third ACK_TIMER answer, where
// those over Sig-Net do not count.
TEST(OVRdmFieldPollerSchedule, BurstMode) {
  // The due time is fixed when a request is sent, so the end of a burst does not move it:
  // DEVICE_LABEL, sent during the burst, stays due 3000 ms later, and only its next send puts it
  // 60'000 ms ahead. Several rows add DEVICE_LABEL and never answer it. It holds the burst open
  // there; without it the burst could end at the first answer, as in the row where no critical PID
  // has an entry.
  play({
      {"critical PIDs use 3 s during a burst, which ends once they are answered",
       {addStatic(DEVICE_INFO, 60, 0), addDynamic(DEVICE_LABEL, 60, 1), burst(),
        logged("protocol.rdm.burst_mode_start", {{"uid", "4d43:100"}}), send(art(DEVICE_INFO)),
        dueIn(kDeviceInfo, 3000), ack(ART, DEVICE_INFO), burstActive(true), wait(50),
        send(art(DEVICE_LABEL)), dueIn(kDeviceLabel, 3000), ack(ART, DEVICE_LABEL),
        dueIn(kDeviceLabel, 3000), burstActive(false),
        logged("protocol.rdm.burst_mode_end",
               {{"uid", "4d43:100"}, {"reason", "critical_complete"}}),
        logged("protocol.rdm.burst_mode_end", {{"uid", "4d43:100"}, {"ackTimers", "0"}}),
        wait(3000), send(art(DEVICE_LABEL)), dueIn(kDeviceLabel, 60'000)}},
      {"other PIDs keep their interval during a burst",
       {addDynamic(DMX_START_ADDRESS, 60, 1), addDynamic(DEVICE_LABEL, 60, 1), burst(),
        ack(ART, DMX_START_ADDRESS), dueIn(kStartAddress, 60'000), burstActive(true)}},
      {"a critical PID without an entry does not hold the burst open",
       {addDynamic(DMX_START_ADDRESS, 60, 1), burst(), send(art(DMX_START_ADDRESS)),
        ack(ART, DMX_START_ADDRESS), burstActive(false)}},
      {"three ACK_TIMER answers end a burst",
       {addDynamic(DMX_START_ADDRESS, 60, 1), addDynamic(DEVICE_LABEL, 60, 1), burst(),
        ackTimer(ART, DMX_START_ADDRESS, 700), ackTimer(ART, DMX_START_ADDRESS, 700),
        burstActive(true), ackTimer(ART, DMX_START_ADDRESS, 700), burstActive(false),
        logged("protocol.rdm.ack_timer", {{"uid", "4d43:100"}, {"count", "3"}}),
        logged("protocol.rdm.burst_mode_end", {{"ackTimers", "3"}}), burst(),
        check("a new burst counts again", [](Line& r) { EXPECT_EQ(r.p().burstAckTimers(), 0); })}},
      {"Sig-Net ACK_TIMER answers are not counted",
       {addDynamic(DMX_START_ADDRESS, 60, 1), addDynamic(DEVICE_LABEL, 60, 1), burst(),
        ackTimer(SIGNET, DMX_START_ADDRESS, 700), ackTimer(SIGNET, DMX_START_ADDRESS, 700),
        ackTimer(SIGNET, DMX_START_ADDRESS, 700), burstActive(true)}},
  });
}

// ---- the poll manager's side, as the play does it ----

TEST(OVRdmFieldPollerPollManager, TheConfiguredTableHas22EntriesWithTheirSplitAndPriorities) {
  // A configuration left at its defaults enables the whole table.
  OVConfig config;
  OVRdmFieldPoller poller(kUid, config);
  poll_play::initializePoller(poller, config);
  EXPECT_EQ(poller.entryCount(), 22u);
  size_t dynamicCount = 0;
  // The loop compares the poller with the same table it was loaded from, so it finds errors in
  // loading but not a changed table. The fixed totals, 22 entries of which 10 are dynamic, cover
  // that.
  for (const auto& entry : poll_play::kConfiguredPids) {
    SCOPED_TRACE(pidName(entry.pid));
    const auto stored = poller.entryConfig({entry.pid, std::nullopt});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->dynamic, entry.dynamic);
    EXPECT_EQ(stored->intervalS, 60);
    const bool discovery =
        entry.pid == DEVICE_INFO || entry.pid == SLOT_INFO || entry.pid == LIST_INTERFACES;
    EXPECT_EQ(stored->priority, discovery ? 0 : 1);
    // Adds 1 for a dynamic entry and 0 for a static one.
    dynamicCount += stored->dynamic;
  }
  EXPECT_EQ(dynamicCount, 10u);

  // PIDs are configured by name, and a key that is not given keeps its default. Disabling
  // DEVICE_LABEL removes its entry altogether, so 22 becomes 21, while the other two only change
  // their kind or interval.
  OVConfig tuned;
  rdm_test::loadConfig(tuned, R"({"protocols":{"rdm":{"polling":{"pids":{
      "DEVICE_LABEL":{"enabled":false},
      "LAMP_HOURS":{"type":"static","interval_s":600},
      "SOFTWARE_VERSION_LABEL":{"type":"dynamic"}}}}}})");
  OVRdmFieldPoller second(kUid, tuned);
  poll_play::initializePoller(second, tuned);
  EXPECT_EQ(second.entryCount(), 21u);
  EXPECT_FALSE(second.entryConfig({DEVICE_LABEL, std::nullopt}));
  EXPECT_FALSE(second.entryConfig({LAMP_HOURS, std::nullopt})->dynamic);
  EXPECT_EQ(second.entryConfig({LAMP_HOURS, std::nullopt})->intervalS, 600);
  EXPECT_TRUE(second.entryConfig({SOFTWARE_VERSION_LABEL, std::nullopt})->dynamic);
}

// Sends every collected request and answers it with an ACK, 50 ms apart, until nothing is
// due; `check` sees each request first.
void answerEverything(poll_play::PollManagerPlay& manager, int64_t& now,
                      const std::function<void(const PollRequest&)>& check) {
  // Each round moves the caller's clock on by 50 ms, the smallest gap between two requests, so an
  // empty round means that nothing is due and not that the gap is still running. The limit of 100
  // rounds, 5 s of the time line, stops a request that stays due in spite of its ACK.
  for (int i = 0; i < 100; ++i, now += 50 * kNanosPerMs) {
    const auto requests = manager.collectRequests(now);
    if (requests.empty()) return;
    // The manager holds one device here and a device has one request at a time. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(requests.size(), 1u);
    const PollRequest& r = requests[0].second;
    check(r);
    OVRdmFieldPoller& poller = *manager.find(requests[0].first);
    poller.onRequestSent(r.transport, r.pid, now, r.index);
    poller.onResponseReceived(r.transport, r.pid, PollResponseType::Ack, now, {}, r.index);
    // The ACK alone carries no content, so the parsed answer is handed over separately. It reports
    // one sensor, which registers the sensor entries, and these can then come due within the same
    // run.
    if (r.pid == DEVICE_INFO) poller.onDeviceInfoReceived(0, 1, 0);
  }
  ADD_FAILURE() << "still due after 100 requests";
}

// One poller goes through four stages on one clock, and each stage relies on what the one before
// left: the LLRP stage registers the sensor but cannot read it, the passive stage reads it for the
// first time, and the last stage waits until it is due again.
TEST(OVRdmFieldPollerPollManager, EnsurePollerAndTheTickFlags) {
  OVConfig config;
  mx::test::CapturedLogLines log;
  poll_play::PollManagerPlay manager(config);
  // Set before there is any poller, so the manager has to keep the option and pass it on to
  // pollers it makes later.
  manager.setSensorPollingInterval({20, true});
  int64_t now = kStart;

  // A device first reported over LLRP only: made, loaded, bursting, polled over LLRP alone.
  OVRdmFieldPoller& poller = manager.ensurePoller(kUid, false, true, std::nullopt, now);
  EXPECT_EQ(poller.entryCount(), 22u);
  EXPECT_TRUE(poller.burstModeActive());
  // Filled by the check during the run, to prove afterwards that DEVICE_INFO was really asked for
  // and the run was not simply empty.
  std::set<uint16_t> overLlrp;
  answerEverything(manager, now, [&](const PollRequest& r) {
    EXPECT_EQ(r.transport, LLRP) << describe(r);
    EXPECT_TRUE(OVRdmFieldPoller::llrpCanGet(r.pid)) << describe(r);
    overLlrp.insert(r.pid);
  });
  EXPECT_EQ(overLlrp.count(DEVICE_INFO), 1u);
  EXPECT_EQ(poller.entryConfig(sensorValue(0))->intervalS, 20) << "the manager's sensor option";

  // Reported again over Art-RDM: the same poller, with DEVICE_INFO due at once again.
  EXPECT_EQ(int(poller.entryState(kDeviceInfo)->status), int(PollEntryStatus::Finished));
  // The addresses are compared because a second poller for the same UID would lose the entry
  // states, and references such as the one held here would no longer mean the poller in use.
  EXPECT_EQ(&manager.ensurePoller(kUid, true, true, std::nullopt, now), &poller);
  EXPECT_EQ(int(poller.entryState(kDeviceInfo)->status), int(PollEntryStatus::New));
  // A due time of 0 lies before every time used here, so the entry is due at the next look.
  EXPECT_EQ(poller.entryState(kDeviceInfo)->nextDue, 0);
  const int64_t burstStart = now;

  // A tick with Art-Net passive, LLRP disabled and passive polling allowed: sensor PIDs only,
  // over Art-RDM; the burst has ended after 10 s.
  poll_play::ProtocolModes modes;
  modes.artNet = ProtocolMode::Passive;
  modes.llrp = ProtocolMode::Disabled;
  modes.allowPassiveTransport = true;
  // One second past the 10 s limit of a burst, which also gives the whole number 11 expected in
  // the log line.
  now = burstStart + 11'000 * kNanosPerMs;
  manager.tick(modes, now);
  EXPECT_FALSE(poller.burstModeActive());
  EXPECT_EQ(log.linesWith("controller.poll.burst_mode_end").size(), 1u);
  EXPECT_EQ(log.linesWith("\"elapsedS\":\"11\"").size(), 1u);
  // A multiset keeps repeats, so a sensor PID read twice would make the comparison fail.
  std::multiset<uint16_t> sensorReads;
  answerEverything(manager, now, [&](const PollRequest& r) {
    EXPECT_EQ(r.transport, ART) << describe(r);
    sensorReads.insert(r.pid);
  });
  EXPECT_EQ(sensorReads, (std::multiset<uint16_t>{SENSOR_DEFINITION, SENSOR_VALUE}));

  // Art-Net active again and an authoriser that throws: the sensor read is refused once and
  // waits one sensor interval from the refusal; everything else is read.
  modes.artNet = ProtocolMode::Active;
  manager.tick(modes, now);
  std::vector<int64_t> askedAt;
  // The clock is captured by reference, so each entry is the time of that very question while
  // answerEverything moves the clock on. The exception has to be taken as a refusal and must not
  // leave collectRequests.
  manager.setSensorAuthoriser([&](const RdmUid&) -> bool {
    askedAt.push_back(now);
    throw std::runtime_error("authoriser down");
  });
  // As long as the sensor interval of 20 s, so the value read in the passive stage is due again.
  now += 20'000 * kNanosPerMs;
  answerEverything(manager, now,
                   [&](const PollRequest& r) { EXPECT_NE(r.pid, SENSOR_VALUE) << describe(r); });
  // The refusal puts the sensor off by 20 s, and a run lasts at most 5 s, so a second question
  // would mean that the deferral had no effect.
  ASSERT_EQ(askedAt.size(), 1u);
  // Counted from the moment of the question, which may be some 50 ms rounds after the clock was
  // moved on.
  EXPECT_EQ(poller.entryState(sensorValue(0))->nextDue, askedAt[0] + 20'000 * kNanosPerMs);
}

// An ACK or ACK_OVERFLOW carries its index at the start of its data, with a width that depends on
// the PID. The data of an ACK_TIMER or NACK holds an estimate or a reason instead, so there the
// index has to come from the request in flight.
TEST(OVRdmFieldPollerPollManager, AnswerFramesMapToKindDelayIndexAndMessageCount) {
  using rdm_test::makeAnswer;
  struct Case {
    const char* name;
    RdmFrame frame;
    std::optional<InFlightPollRequest> inFlight;
    PollResponseType type;
    std::optional<uint32_t> delay;
    std::optional<uint32_t> index;
  };
  // The third value is the index: sensor 3 is being read.
  const InFlightPollRequest sensor3{ART, SENSOR_VALUE, 3, 0};
  // Indexes are big-endian: the bytes 01 02 give 0x0102, and 00 00 01 07 give 0x107. Two bytes
  // where four are needed give no index rather than a partial one. An estimate counts tenths of a
  // second and 200 ms are added: 5 gives 500 + 200 = 700 ms, 1 gives 300 ms. In the NACK row the
  // data 0, 6 is the reason, and reading it as an index would name sensor 0 instead of 3.
  const std::vector<Case> cases = {
      {"ACK of a sensor value: the sensor number",
       makeAnswer(SENSOR_VALUE, {3, 0, 1, 0, 0, 0, 2, 0, 3}), std::nullopt, PollResponseType::Ack,
       std::nullopt, 3},
      {"ACK of a slot description: two bytes", makeAnswer(SLOT_DESCRIPTION, {0x01, 0x02, 'x'}),
       std::nullopt, PollResponseType::Ack, std::nullopt, 0x0102},
      {"ACK of an interface label: four bytes", makeAnswer(INTERFACE_LABEL, {0, 0, 1, 7, 'e'}),
       std::nullopt, PollResponseType::Ack, std::nullopt, 0x107},
      {"ACK too short for its index", makeAnswer(IPV4_CURRENT_ADDRESS, {0, 1}), std::nullopt,
       PollResponseType::Ack, std::nullopt, std::nullopt},
      {"ACK of a PID without index", makeAnswer(DEVICE_LABEL, {'a', 'b'}), std::nullopt,
       PollResponseType::Ack, std::nullopt, std::nullopt},
      {"ACK_OVERFLOW",
       makeAnswer(DMX_PERSONALITY_DESCRIPTION, {2, 0, 5}, RESPONSE_TYPE_ACK_OVERFLOW), std::nullopt,
       PollResponseType::AckOverflow, std::nullopt, 2},
      {"ACK_TIMER estimate 5 is 700 ms",
       makeAnswer(DMX_START_ADDRESS, {0, 5}, RESPONSE_TYPE_ACK_TIMER), std::nullopt,
       PollResponseType::AckTimer, 700, std::nullopt},
      {"ACK_TIMER without estimate", makeAnswer(DMX_START_ADDRESS, {}, RESPONSE_TYPE_ACK_TIMER),
       std::nullopt, PollResponseType::AckTimer, std::nullopt, std::nullopt},
      {"ACK_TIMER of a sensor: the index of the request in flight",
       makeAnswer(SENSOR_VALUE, {0, 1}, RESPONSE_TYPE_ACK_TIMER), sensor3,
       PollResponseType::AckTimer, 300, 3},
      {"NACK of a sensor: the index of the request in flight, not the reason",
       makeAnswer(SENSOR_VALUE, {0, 6}, RESPONSE_TYPE_NACK_REASON), sensor3, PollResponseType::Nack,
       std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = poll_play::pollAnswerOf(c.frame, c.inFlight);
    ASSERT_TRUE(answer);
    // Compared as int so that a failure prints plain numbers.
    EXPECT_EQ(int(answer->type), int(c.type));
    EXPECT_EQ(answer->delayMs, c.delay);
    EXPECT_EQ(answer->index, c.index);
    EXPECT_EQ(answer->source, rdm_test::kDevice);
  }
  RdmFrame queued = makeAnswer(DEVICE_LABEL, {'a'});
  queued[RDM_OFFSET_MESSAGE_COUNT] = 4;
  // The checksum covers the message count, so it has to be made again after that byte is changed.
  appendRdmChecksum(queued);
  EXPECT_EQ(poll_play::pollAnswerOf(queued, std::nullopt)->messageCount, 4);
  // A response type that is none of the known kinds must give no answer at all instead of being
  // taken for one of them.
  RdmFrame unknown = makeAnswer(DEVICE_LABEL, {}, 0x07);
  EXPECT_FALSE(poll_play::pollAnswerOf(unknown, std::nullopt));
}

}  // namespace
