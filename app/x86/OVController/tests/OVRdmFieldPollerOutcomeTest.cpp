// What the field poller makes of answers and time-outs, on an injected time line: static and
// dynamic entries, DEVICE_INFO's pause, moves to LLRP and Sig-Net, the retry spread and the
// back-off, ACK_TIMER and the queued-message fetch, follow-up entries and the device's
// transport state. Log records are read as the JSON lines of the log file.

#include <gtest/gtest.h>

#include "RdmPollScenario.h"

namespace {

using namespace poll_scenario;

// A poll key is a PID plus an optional index, and std::nullopt names the entry without an index.
// An indexed key such as {SLOT_DESCRIPTION, 5} is an entry of its own, with its own status and due
// time, so a step that checks an unindexed PID has to pass one of these keys exactly.
const PollKey kManufacturer{MANUFACTURER_LABEL, std::nullopt};
const PollKey kListInterfaces{LIST_INTERFACES, std::nullopt};
// Used by the degraded rows of the transport table. DNS_HOSTNAME is added there only after the
// device has already changed state, so it has no time-outs of its own, and its due times show the
// stretched interval alone: 60 s becomes 180 s and 100 s becomes 300 s.
const PollKey kHostname{DNS_HOSTNAME, std::nullopt};

// The retry offsets of kUid (4d43:00000100) with the default 2000 ms time-out:
// (0x100 + 0x4D43 + PID) mod 2000 + 50.
constexpr int64_t kLabelRetryMs = 215;    // PID 0x0082
// Worked through: 256 + 19779 + 130 = 20165, mod 2000 is 165, plus 50 gives 215 for the label;
// with PID 240 the sum is 20275, which gives 275 + 50 = 325. Both values hold only for kUid and
// the 2000 ms time-out. The address value is also expected after a failed QUEUED_MESSAGE fetch,
// because the delayed request's PID sets the offset, not the PID of the fetch.
constexpr int64_t kAddressRetryMs = 325;  // PID 0x00F0

// Each row is a name and a list of steps played in order on one time line. The wait of 86'400'000
// ms is a full day: a finished entry must stay silent far beyond its 60 s interval, and a NACK
// ends even a dynamic entry that way. In the sensor row the NACK hits SENSOR_VALUE 1, so both the
// first drain and the one 30 s later yield sensor 0 alone. Answers for unknown keys must not
// create entries, which entries(1) checks, and an answer for DEVICE_LABEL index 4 must not count
// for the unindexed DEVICE_LABEL, which is still sent afterwards.
TEST(OVRdmFieldPollerOutcome, StaticEntriesAndNacks) {
  play({
      {"a static entry is finished after one answer",
       {addStatic(MANUFACTURER_LABEL, 60, 1), send(art(MANUFACTURER_LABEL)),
        status(kManufacturer, PollEntryStatus::Waiting, false), ack(ART, MANUFACTURER_LABEL),
        status(kManufacturer, PollEntryStatus::Finished, true), wait(86'400'000), nothing()}},
      {"an ACK_OVERFLOW over Art-RDM counts as an ACK",
       {addStatic(MANUFACTURER_LABEL, 60, 1), send(art(MANUFACTURER_LABEL)),
        overflow(ART, MANUFACTURER_LABEL), status(kManufacturer, PollEntryStatus::Finished, true),
        inFlight(std::nullopt)}},
      {"an ACK_OVERFLOW over LLRP counts as an ACK",
       {available(ART, false), available(LLRP, true), addDynamic(DEVICE_LABEL, 60, 1),
        send(llrp(DEVICE_LABEL)), overflow(LLRP, DEVICE_LABEL),
        status(kDeviceLabel, PollEntryStatus::Answered), dueIn(kDeviceLabel, 60'000)}},
      {"a NACK retires a dynamic PID for good and leaves the transport state alone",
       {available(LLRP, true), addDynamic(DEVICE_LABEL, 60, 1), send(art(DEVICE_LABEL)),
        nack(ART, DEVICE_LABEL), status(kDeviceLabel, PollEntryStatus::Finished, true),
        inFlight(std::nullopt), transportState(TransportState::Normal), wait(86'400'000),
        nothing()}},
      {"a NACK for one sensor value ends that sensor only",
       {sensorPolling(30, true), deviceInfo(0, 2, 0), ack(ART, SENSOR_DEFINITION, 0),
        ack(ART, SENSOR_DEFINITION, 1), nack(ART, SENSOR_VALUE, 1),
        drain({"Art-RDM SENSOR_VALUE[0]"}), wait(30'000), drain({"Art-RDM SENSOR_VALUE[0]"})}},
      {"answers for keys the tables do not hold change nothing",
       {addDynamic(DEVICE_LABEL, 60, 1), ack(ART, STATUS_MESSAGES), nack(ART, DMX_START_ADDRESS),
        ack(ART, DEVICE_LABEL, 4), timeout(ART, SLOT_DESCRIPTION, 3), entries(1),
        send(art(DEVICE_LABEL))}},
      {"a time-out of a key the tables do not hold only ends the request in flight",
       {addDynamic(DEVICE_LABEL, 60, 1), sent(art(LAMP_STATE)), timeout(ART, LAMP_STATE),
        inFlight(std::nullopt), transportState(TransportState::Normal), send(art(DEVICE_LABEL))}},
  });
}

// A time-out of DEVICE_INFO on Art-RDM leads to a 5 minute pause (300'000 ms) even with LLRP and
// Sig-Net available; the other transports serve it only while Art-RDM is away. The nothing() after
// wait(2000) is not idle: that poll is where the expired request is noticed, so status, log and
// due time are checked after it. Only a change from unavailable to available makes the entry due
// again. Repeating available(ART, true) while Art-RDM is already there leaves a finished entry
// finished, whereas off and on again resets it to New and also cuts a running pause short.
TEST(OVRdmFieldPollerOutcome, DeviceInfoStaysOnArtRdm) {
  play({
      {"DEVICE_INFO pauses 300 s on Art-RDM instead of moving to LLRP",
       {addStatic(DEVICE_INFO, 60, 0), available(LLRP, true), available(SIGNET, true),
        send(art(DEVICE_INFO)), wait(2000), nothing(),
        status(kDeviceInfo, PollEntryStatus::TimedOut),
        logged("protocol.rdm.pid_failed",
               {{"uid", "4d43:100"}, {"pid", "DEVICE_INFO"}, {"index", "-"}, {"backoffMin", "5"}}),
        dueIn(kDeviceInfo, 300'000), wait(299'999), nothing(), wait(1), send(art(DEVICE_INFO))}},
      {"DEVICE_INFO is due at once when Art-RDM becomes available, even when finished",
       {addStatic(DEVICE_INFO, 60, 0), send(art(DEVICE_INFO)), ack(ART, DEVICE_INFO),
        status(kDeviceInfo, PollEntryStatus::Finished, true), available(ART, true), wait(50),
        nothing(), available(ART, false), nothing(), available(ART, true),
        status(kDeviceInfo, PollEntryStatus::New, false), send(art(DEVICE_INFO))}},
      {"DEVICE_INFO in its pause is due at once when Art-RDM comes back",
       {addStatic(DEVICE_INFO, 60, 0), send(art(DEVICE_INFO)), timeout(ART, DEVICE_INFO),
        dueIn(kDeviceInfo, 300'000), available(ART, false), available(ART, true), wait(50),
        send(art(DEVICE_INFO))}},
      {"without Art-RDM, DEVICE_INFO goes over LLRP and moves on to Sig-Net",
       {addStatic(DEVICE_INFO, 60, 0), available(ART, false), available(LLRP, true),
        available(SIGNET, true), send(llrp(DEVICE_INFO)), wait(2000), nothing(),
        dueIn(kDeviceInfo, 50), wait(50), send(signet(DEVICE_INFO))}},
  });
}

// Each time-out marks the transport as failed for that entry, and the next usable one is tried 50
// ms later. When none is left the entry pauses for 300 s and the marks are cleared, so the round
// starts at Art-RDM again. A PID that LLRP cannot read skips that step and pauses at once if
// Sig-Net is absent. Indexed entries differ: the third unanswered send finishes them, here after 3
// x 2 s of time-outs and 2 x 300 s of pauses, 606 s in all. Two static Art-RDM time-outs with LLRP
// available must not start the device-wide fallback, though two dynamic ones would.
TEST(OVRdmFieldPollerOutcome, StaticEntriesMoveToAnotherTransportThenPause) {
  play({
      {"a static label moves to LLRP 50 ms after its Art-RDM time-out",
       {addStatic(MANUFACTURER_LABEL, 60, 1), available(LLRP, true), send(art(MANUFACTURER_LABEL)),
        wait(2000), nothing(), dueIn(kManufacturer, 50), wait(49), nothing(), wait(1),
        send(llrp(MANUFACTURER_LABEL)), wait(2000), nothing(),
        logged("protocol.rdm.pid_failed", {{"pid", "MANUFACTURER_LABEL"}, {"backoffMin", "5"}}),
        dueIn(kManufacturer, 300'000), wait(300'000),
        // The pause cleared the failure flags: Art-RDM first again, then LLRP again.
        send(art(MANUFACTURER_LABEL)), timeout(ART, MANUFACTURER_LABEL), dueIn(kManufacturer, 50),
        wait(50), send(llrp(MANUFACTURER_LABEL))}},
      {"Art-RDM, then LLRP, then Sig-Net, then the pause",
       {addStatic(MANUFACTURER_LABEL, 60, 1), available(LLRP, true), available(SIGNET, true),
        send(art(MANUFACTURER_LABEL)), timeout(ART, MANUFACTURER_LABEL), wait(50),
        send(llrp(MANUFACTURER_LABEL)), timeout(LLRP, MANUFACTURER_LABEL), wait(50),
        send(signet(MANUFACTURER_LABEL)), timeout(SIGNET, MANUFACTURER_LABEL),
        dueIn(kManufacturer, 300'000)}},
      {"a static PID that LLRP cannot read pauses at once",
       {addStatic(SOFTWARE_VERSION_LABEL, 60, 1), available(LLRP, true),
        send(art(SOFTWARE_VERSION_LABEL)), timeout(ART, SOFTWARE_VERSION_LABEL),
        dueIn({SOFTWARE_VERSION_LABEL, std::nullopt}, 300'000)}},
      {"static time-outs leave the device's transport state alone",
       {addStatic(MANUFACTURER_LABEL, 60, 1), addStatic(DEVICE_MODEL_DESCRIPTION, 60, 1),
        available(LLRP, true), timeout(ART, MANUFACTURER_LABEL),
        timeout(ART, DEVICE_MODEL_DESCRIPTION), transportState(TransportState::Normal)}},
      {"an indexed static entry is given up after three unanswered sends",
       {registerStatic(SLOT_DESCRIPTION, 5, 15), send(art(SLOT_DESCRIPTION, 5)), wait(2000),
        nothing(), wait(300'000), send(art(SLOT_DESCRIPTION, 5)), wait(2000), nothing(),
        wait(300'000), send(art(SLOT_DESCRIPTION, 5)), wait(2000), nothing(),
        logged("protocol.rdm.pid_failed", {{"pid", "SLOT_DESCRIPTION"}, {"index", "5"}}),
        status({SLOT_DESCRIPTION, 5}, PollEntryStatus::Finished, true), wait(300'000), nothing()}},
  });
}

// Failures are counted per entry. The first and second time-out each schedule a retry after the
// spread delay, counted from the time-out; from the third on the entry backs off for three
// intervals, 3 x 60 s = 180 s, and pid_failed is logged. The fourth time-out still gives 180 s,
// and only an answer clears the count, after which the 215 ms delay returns. In the last row
// make() starts over with another device, so its entry has to be added again. The final 199 comes
// from the shorter time-out: 65649 mod 500 is 149, plus 50.
TEST(OVRdmFieldPollerOutcome, DynamicTimeoutsSpreadThenBackOff) {
  play({
      {"two retries after the same spread delay, then three intervals",
       {addDynamic(DEVICE_LABEL, 60, 1), send(art(DEVICE_LABEL)), wait(2000), nothing(),
        status(kDeviceLabel, PollEntryStatus::TimedOut), dueIn(kDeviceLabel, kLabelRetryMs),
        wait(kLabelRetryMs), send(art(DEVICE_LABEL)), wait(2000), nothing(),
        dueIn(kDeviceLabel, kLabelRetryMs), notLogged("protocol.rdm.pid_failed"),
        wait(kLabelRetryMs), send(art(DEVICE_LABEL)), wait(2000), nothing(),
        logged("protocol.rdm.pid_failed", {{"uid", "4d43:100"},
                                           {"pid", "DEVICE_LABEL"},
                                           {"index", "-"},
                                           {"transport", "Art-RDM"},
                                           {"backoffS", "180"}}),
        dueIn(kDeviceLabel, 180'000), wait(180'000), send(art(DEVICE_LABEL)), wait(2000), nothing(),
        dueIn(kDeviceLabel, 180'000), wait(180'000), send(art(DEVICE_LABEL)),
        ack(ART, DEVICE_LABEL), dueIn(kDeviceLabel, 60'000), wait(60'000), send(art(DEVICE_LABEL)),
        timeout(ART, DEVICE_LABEL),
        // The answer reset the failures: a spread retry again.
        dueIn(kDeviceLabel, kLabelRetryMs)}},
      {"unanswered and not timed out, a dynamic entry is due one interval after its send",
       {addDynamic(DEVICE_LABEL, 60, 1), send(art(DEVICE_LABEL)), dueIn(kDeviceLabel, 60'000)}},
      {"the offset depends on device and PID, in 32-bit arithmetic",
       {addDynamic(DEVICE_LABEL, 60, 1), addDynamic(DMX_START_ADDRESS, 60, 1),
        timeout(ART, DEVICE_LABEL), dueIn(kDeviceLabel, kLabelRetryMs),
        timeout(ART, DMX_START_ADDRESS), dueIn(kStartAddress, kAddressRetryMs),
        make(RdmUid(0xFFFF, 0xFFFFFFF0)), addDynamic(DEVICE_LABEL, 60, 1),
        timeout(ART, DEVICE_LABEL),
        // 0xFFFFFFF0 + 0xFFFF + 0x82 wraps to 65649; mod 2000 is 1649.
        dueIn(kDeviceLabel, 1699), make(RdmUid(0xFFFF, 0xFFFFFFF0), 500),
        addDynamic(DEVICE_LABEL, 60, 1), timeout(ART, DEVICE_LABEL), dueIn(kDeviceLabel, 199)}},
  });
}

// Over Art-RDM and LLRP an ACK_TIMER takes the request out of flight and leaves a pending fetch:
// after the promised delay QUEUED_MESSAGE goes out on the same transport, and no other request
// leaves before it. The fetch ends when PID and index of the delayed request are answered or the
// queue is empty; other answers with messages left repeat it, though not within 50 ms. A NACK or
// time-out of the fetch counts as a time-out of the delayed request. Sig-Net has no fetch: the
// request stays in flight for delay plus time-out, 700 + 2000 = 2700 ms, or 2000 + 2000 = 4000
// without a delay.
TEST(OVRdmFieldPollerOutcome, AckTimerAndTheQueuedMessageFetch) {
  play({
      {"ACK_TIMER of 700 ms over Art-RDM: QUEUED_MESSAGE 700 ms later",
       {addDynamic(DMX_START_ADDRESS, 60, 1), send(art(DMX_START_ADDRESS)),
        ackTimer(ART, DMX_START_ADDRESS, 700), inFlight(std::nullopt),
        pendingPoll(art(DMX_START_ADDRESS)), status(kStartAddress, PollEntryStatus::Waiting),
        dueIn(kStartAddress, 700),
        logged("protocol.rdm.ack_timer", {{"uid", "4d43:100"},
                                          {"pid", "DMX_START_ADDRESS"},
                                          {"transport", "Art-RDM"},
                                          {"delayMs", "700"}}),
        wait(699), nothing(), wait(1), send(art(QUEUED_MESSAGE)),
        inFlight(art(QUEUED_MESSAGE), 2000),
        // The queued answer carries the delayed request's PID.
        ack(ART, DMX_START_ADDRESS), inFlight(std::nullopt), pendingPoll(std::nullopt),
        status(kStartAddress, PollEntryStatus::Answered), dueIn(kStartAddress, 60'000)}},
      {"over LLRP the fetch goes over LLRP",
       {available(ART, false), available(LLRP, true), addDynamic(DEVICE_LABEL, 60, 1),
        send(llrp(DEVICE_LABEL)), ackTimer(LLRP, DEVICE_LABEL, 500), wait(500),
        send(llrp(QUEUED_MESSAGE)), ack(LLRP, DEVICE_LABEL), pendingPoll(std::nullopt)}},
      {"while a fetch is pending only the fetch leaves",
       {addDynamic(DMX_START_ADDRESS, 60, 1), addDynamic(DEVICE_LABEL, 60, 1),
        ack(ART, DEVICE_LABEL), send(art(DMX_START_ADDRESS)), ackTimer(ART, DMX_START_ADDRESS, 700),
        wait(60'000), send(art(QUEUED_MESSAGE))}},
      {"the promised answer ends the fetch, whatever the message count",
       {addDynamic(DMX_START_ADDRESS, 60, 1), send(art(DMX_START_ADDRESS)),
        ackTimer(ART, DMX_START_ADDRESS, 700), wait(700), send(art(QUEUED_MESSAGE)),
        ack(ART, DMX_START_ADDRESS, std::nullopt, 2), pendingPoll(std::nullopt)}},
      {"more messages queued: fetched again at once; an empty queue ends the fetch",
       {addDynamic(DMX_START_ADDRESS, 60, 1), send(art(DMX_START_ADDRESS)),
        ackTimer(ART, DMX_START_ADDRESS, 700), wait(700), send(art(QUEUED_MESSAGE)),
        ack(ART, LAMP_STATE, std::nullopt, 1), pendingPoll(art(DMX_START_ADDRESS)), wait(49),
        nothing(), wait(1), send(art(QUEUED_MESSAGE)), ack(ART, STATUS_MESSAGES, std::nullopt, 0),
        pendingPoll(std::nullopt),
        // The promised answer never came: the delayed read is due again.
        wait(50), send(art(DMX_START_ADDRESS))}},
      {"an answer of another registered PID with messages left brings the fetch forward",
       {addDynamic(DMX_START_ADDRESS, 60, 1), addDynamic(DEVICE_LABEL, 60, 1),
        ack(ART, DEVICE_LABEL), send(art(DMX_START_ADDRESS)),
        ackTimer(ART, DMX_START_ADDRESS, 5000), wait(100), ack(ART, DEVICE_LABEL, std::nullopt, 3),
        status(kDeviceLabel, PollEntryStatus::Answered), send(art(QUEUED_MESSAGE)),
        ack(ART, DEVICE_LABEL, std::nullopt, 0), pendingPoll(std::nullopt)}},
      {"the same PID answered for another index with messages left keeps the fetch",
       {sensorPolling(30, true), deviceInfo(0, 2, 0), ack(ART, SENSOR_DEFINITION, 0),
        ack(ART, SENSOR_DEFINITION, 1), ack(ART, SENSOR_VALUE, 1), send(art(SENSOR_VALUE, 0)),
        ackTimer(ART, SENSOR_VALUE, 700, 0), wait(700), send(art(QUEUED_MESSAGE)),
        ack(ART, SENSOR_VALUE, 1, 1), pendingPoll(art(SENSOR_VALUE, 0)), wait(50),
        send(art(QUEUED_MESSAGE)), ack(ART, SENSOR_VALUE, 0, 0), pendingPoll(std::nullopt)}},
      {"an ACK_TIMER answer to the fetch moves it",
       {addDynamic(DMX_START_ADDRESS, 60, 1), send(art(DMX_START_ADDRESS)),
        ackTimer(ART, DMX_START_ADDRESS, 700), wait(700), send(art(QUEUED_MESSAGE)),
        ackTimer(ART, QUEUED_MESSAGE, 400), inFlight(std::nullopt), wait(399), nothing(), wait(1),
        send(art(QUEUED_MESSAGE))}},
      {"an unanswered fetch times out the delayed request",
       {addDynamic(DMX_START_ADDRESS, 60, 1), send(art(DMX_START_ADDRESS)),
        ackTimer(ART, DMX_START_ADDRESS, 700), wait(700), send(art(QUEUED_MESSAGE)), wait(2000),
        nothing(), pendingPoll(std::nullopt), inFlight(std::nullopt),
        status(kStartAddress, PollEntryStatus::TimedOut), dueIn(kStartAddress, kAddressRetryMs)}},
      {"a NACK of the fetch times out the delayed request",
       {addDynamic(DMX_START_ADDRESS, 60, 1), send(art(DMX_START_ADDRESS)),
        ackTimer(ART, DMX_START_ADDRESS, 700), wait(700), send(art(QUEUED_MESSAGE)),
        nack(ART, QUEUED_MESSAGE), pendingPoll(std::nullopt), inFlight(std::nullopt),
        status(kStartAddress, PollEntryStatus::TimedOut), dueIn(kStartAddress, kAddressRetryMs)}},
      {"an ACK_TIMER without a delay counts as an ACK",
       {addDynamic(DMX_START_ADDRESS, 60, 1), send(art(DMX_START_ADDRESS)),
        ackTimer(ART, DMX_START_ADDRESS, std::nullopt), pendingPoll(std::nullopt),
        status(kStartAddress, PollEntryStatus::Answered), dueIn(kStartAddress, 60'000)}},
      {"Sig-Net keeps the request in flight with the promised time added",
       {available(ART, false), available(SIGNET, true), addDynamic(DMX_START_ADDRESS, 60, 1),
        send(signet(DMX_START_ADDRESS)), ackTimer(SIGNET, DMX_START_ADDRESS, 700),
        inFlight(signet(DMX_START_ADDRESS), 2700), pendingPoll(std::nullopt),
        status(kStartAddress, PollEntryStatus::Waiting), dueIn(kStartAddress, 2700),
        logged("protocol.rdm.ack_timer",
               {{"pid", "DMX_START_ADDRESS"}, {"transport", "Sig-Net"}, {"delayMs", "700"}}),
        wait(2000), nothing(), ackTimer(SIGNET, DMX_START_ADDRESS, std::nullopt),
        // No delay given: the request time-out stands in for it.
        inFlight(signet(DMX_START_ADDRESS), 4000),
        logged("protocol.rdm.ack_timer", {{"delayMs", "2000"}}),
        overflow(SIGNET, DMX_START_ADDRESS), inFlight(signet(DMX_START_ADDRESS), 2000),
        ack(SIGNET, DMX_START_ADDRESS), inFlight(std::nullopt),
        status(kStartAddress, PollEntryStatus::Answered)}},
      {"a Sig-Net ACK_TIMER for another request is only logged",
       {available(ART, false), available(SIGNET, true), addDynamic(DMX_START_ADDRESS, 60, 1),
        addDynamic(DEVICE_LABEL, 60, 1), ack(SIGNET, DEVICE_LABEL), send(signet(DMX_START_ADDRESS)),
        ackTimer(SIGNET, DEVICE_LABEL, 700), inFlight(signet(DMX_START_ADDRESS), 2000),
        status(kDeviceLabel, PollEntryStatus::Answered), overflow(SIGNET, DEVICE_LABEL),
        inFlight(signet(DMX_START_ADDRESS), 2000)}},
      {"a sensor read delayed over a passive transport is fetched over it",
       {sensorPolling(30, true), deviceInfo(0, 1, 0), active(ART, false), passiveAllowed(ART, true),
        ack(ART, SENSOR_DEFINITION, 0), send(art(SENSOR_VALUE, 0)),
        ackTimer(ART, SENSOR_VALUE, 700, 0), wait(700), send(art(QUEUED_MESSAGE)),
        ack(ART, SENSOR_VALUE, 0), pendingPoll(std::nullopt)}},
      {"a fetch waits while its transport is gone",
       {available(LLRP, true), addDynamic(DMX_START_ADDRESS, 60, 1), send(art(DMX_START_ADDRESS)),
        ackTimer(ART, DMX_START_ADDRESS, 700), available(ART, false), wait(700), nothing(),
        available(ART, true), send(art(QUEUED_MESSAGE))}},
  });
}

// Some answers register further reads, and they do so once per kind: a second DEVICE_INFO with 5
// personalities adds nothing to the first 3, and a later interface list replaces the stored ids
// without new entries. Personalities count from 1, slot entries use the slot offset, and two
// interfaces give 2 x 4 = 8 entries. When LIST_INTERFACES fails three times, interface 1 is
// assumed, making 4 + 1 = 5 entries. Even an empty list counts as received and blocks that
// fallback. markLog() comes before the fourth try because the fallback record is already in the
// log and notLogged would otherwise find it.
TEST(OVRdmFieldPollerOutcome, FollowUpEntries) {
  play({
      {"personalities 1 to n, once",
       {deviceInfo(3, 0, 2),
        logged("protocol.rdm.device_info",
               {{"personalities", "3"}, {"sensors", "0"}, {"subdevices", "2"}}),
        entry({DMX_PERSONALITY_DESCRIPTION, 1}, false, 15),
        entry({DMX_PERSONALITY_DESCRIPTION, 3}, false, 15),
        noEntry({DMX_PERSONALITY_DESCRIPTION, 0}), noEntry({DMX_PERSONALITY_DESCRIPTION, 4}),
        entries(3), deviceInfo(5, 0, 0), noEntry({DMX_PERSONALITY_DESCRIPTION, 4})}},
      {"four reads per network interface, once; later lists are only stored",
       {interfaces({1, 7}), logged("protocol.rdm.list_interfaces", {{"count", "2"}}),
        entry({INTERFACE_LABEL, 7}, false, 15),
        entry({INTERFACE_HARDWARE_ADDRESS_TYPE1, 1}, false, 15),
        entry({IPV4_CURRENT_ADDRESS, 7}, true, 60), entry({IPV4_DHCP_MODE, 1}, true, 60),
        entries(8), interfaces({9}), noEntry({INTERFACE_LABEL, 9}),
        check("the new list is kept",
              [](Line& r) { EXPECT_EQ(r.p().interfaceIds(), std::vector<uint32_t>{9}); })}},
      {"one slot description per slot offset, at most 46, once",
       {slots({0, 1, 5}), logged("protocol.rdm.slot_info", {{"slots", "3"}}),
        entry({SLOT_DESCRIPTION, 5}, false, 15), entries(3), slots({7}),
        noEntry({SLOT_DESCRIPTION, 7})}},
      {"a slot list longer than 46 registers the first 46",
       {check("slots 0..59",
              [](Line& r) {
                // Sixty offsets are 14 more than the limit of 46, so the cut falls inside the list
                // and both sides of it can be checked: 45 is the last offset with an entry, 46 the
                // first without.
                std::vector<uint16_t> offsets(60);
                // Value and position are the same here, so the index of an entry tells which part
                // of the list was kept. The first 46 values are 0 to 45.
                for (uint16_t i = 0; i < 60; ++i) offsets[i] = i;
                // All offsets go in with one call, because a later list registers nothing, as the
                // row above shows with slots({7}). Splitting the list over two calls would test
                // the once-only rule instead of the limit.
                r.p().onSlotInfoReceived(offsets);
              }),
        entries(46), entry({SLOT_DESCRIPTION, 45}, false, 15), noEntry({SLOT_DESCRIPTION, 46})}},
      {"registering an existing key changes its configuration and keeps its state",
       {registerStatic(SLOT_DESCRIPTION, 5, 15), send(art(SLOT_DESCRIPTION, 5)),
        registerDynamic(SLOT_DESCRIPTION, 5, 90), entry({SLOT_DESCRIPTION, 5}, true, 90),
        status({SLOT_DESCRIPTION, 5}, PollEntryStatus::Waiting)}},
      {"LIST_INTERFACES unanswered after three sends: interface 1 is assumed, once",
       {addStatic(LIST_INTERFACES, 60, 0),
        send(art(LIST_INTERFACES)),
        wait(2000),
        nothing(),
        wait(300'000),
        send(art(LIST_INTERFACES)),
        wait(2000),
        nothing(),
        notLogged("protocol.rdm.list_interfaces"),
        noEntry({INTERFACE_LABEL, 1}),
        wait(300'000),
        send(art(LIST_INTERFACES)),
        wait(2000),
        check("the time-out is reported and an assumed interface's read is due",
              [](Line& r) {
                // This poll does two things: it notices that the third LIST_INTERFACES send has
                // expired, which registers the reads for interface 1, and it returns the next
                // request to send. It has to run before the log and entry checks below. The poller
                // is asked directly instead of through send(), since several reads become due
                // together and the row does not fix which of them comes first.
                const auto got = r.p().nextRequestWithSensors(r.now);
                // The lines below read through got, so an empty result has to stop here.
                // ASSERT_TRUE leaves only this lambda, not the whole row.
                ASSERT_TRUE(got);
                // Each of the four assumed reads carries index 1, so this holds whichever of them
                // is chosen, and describe(got) names the choice when it fails.
                EXPECT_EQ(got->index, 1u) << describe(got);
                // LIST_INTERFACES has just timed out and waits 300 s for its next try, so it must
                // not come straight back in place of an interface read.
                EXPECT_NE(got->pid, LIST_INTERFACES);
              }),
        logged("protocol.rdm.list_interfaces", {{"uid", "4d43:100"}}, "fallback"),
        entry({INTERFACE_LABEL, 1}, false, 15),
        entry({INTERFACE_HARDWARE_ADDRESS_TYPE1, 1}, false, 15),
        entry({IPV4_CURRENT_ADDRESS, 1}, true, 60),
        entry({IPV4_DHCP_MODE, 1}, true, 60),
        entries(5),
        markLog(),
        wait(300'000),
        check("LIST_INTERFACES is tried again",
              [](Line& r) {
                // The interface reads and LIST_INTERFACES are all due; send LIST_INTERFACES.
                r.p().onRequestSent(ART, LIST_INTERFACES, r.now, std::nullopt);
                // Send and time-out are reported at the same instant, which makes this the fourth
                // unanswered try without moving the clock. The fallback has already run, so there
                // must be no new record and still 5 entries: LIST_INTERFACES and the four reads of
                // interface 1.
                r.p().onTimeout(ART, LIST_INTERFACES, r.now, std::nullopt);
              }),
        notLogged("protocol.rdm.list_interfaces"),
        entries(5)}},
      {"a received interface list prevents the fallback",
       {addStatic(LIST_INTERFACES, 60, 0), interfaces({}), sent(art(LIST_INTERFACES)),
        timeout(ART, LIST_INTERFACES), sent(art(LIST_INTERFACES)), timeout(ART, LIST_INTERFACES),
        sent(art(LIST_INTERFACES)), timeout(ART, LIST_INTERFACES), entries(1)}},
  });
}

// The device-wide state, row by row of its table.
TEST(OVRdmFieldPollerOutcome, TransportStateTable) {
  // Two Art-RDM time-outs of dynamic entries with LLRP available.
  const std::vector<Call> toFallback = {available(LLRP, true), addDynamic(DEVICE_LABEL, 300, 0),
                                        addDynamic(IDENTIFY_DEVICE, 60, 1),
                                        timeout(ART, DEVICE_LABEL), timeout(ART, IDENTIFY_DEVICE)};
  // Joins a shared opening with the steps of one row. Both lists are taken by value, so toFallback
  // stays unchanged and every row that uses it starts from the same state: LLRP fallback, begun at
  // the row's start time, with DEVICE_LABEL (300 s) and IDENTIFY_DEVICE (60 s) each holding one
  // Art-RDM time-out and a spread retry.
  auto after = [](std::vector<Call> first, std::vector<Call> then) {
    // The opening has to stay in front, since the steps of the row assume that the device has
    // already left the normal state.
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  // Two counters drive the state. Two Art-RDM time-outs of dynamic entries start LLRP fallback if
  // LLRP is available; three LLRP time-outs, counted only during fallback, lead to degraded, where
  // intervals triple. An LLRP answer clears only the LLRP count, while an Art-RDM ACK returns the
  // device to normal. In the last row the NACK retires IDENTIFY_DEVICE and DEVICE_LABEL's 300 s
  // become 900 s, so neither disturbs the wait; DNS_HOSTNAME, at 3 x 100 s = 300 s, falls due
  // exactly when the probe is allowed and therefore goes over Art-RDM.
  play({
      {"normal -> LLRP fallback: two Art-RDM time-outs, LLRP available",
       {available(LLRP, true), addDynamic(DEVICE_LABEL, 60, 0), addDynamic(IDENTIFY_DEVICE, 60, 1),
        addStatic(MANUFACTURER_LABEL, 60, 1), ack(ART, MANUFACTURER_LABEL), send(art(DEVICE_LABEL)),
        wait(2000), send(art(IDENTIFY_DEVICE)), transportState(TransportState::Normal),
        notLogged("protocol.rdm.llrp_fallback"), wait(2000),
        // The second time-out is reported; DEVICE_LABEL's retry is due, over LLRP now.
        send(llrp(DEVICE_LABEL)), transportState(TransportState::LlrpFallback),
        logged("protocol.rdm.llrp_fallback", {{"uid", "4d43:100"}, {"artNetTimeouts", "2"}}),
        check("fallback started at the time-out",
              [](Line& r) { EXPECT_EQ(r.p().fallbackStart(), r.now); })}},
      {"static entries keep Art-RDM in LLRP fallback",
       after(toFallback, {addStatic(MANUFACTURER_LABEL, 60, 0), send(art(MANUFACTURER_LABEL))})},
      {"dynamic entries LLRP cannot carry go over Sig-Net in LLRP fallback, else Art-RDM",
       after(toFallback,
             {addDynamic(DMX_START_ADDRESS, 60, 0),
              check("Art-RDM without Sig-Net",
                    [](Line& r) { EXPECT_EQ(r.p().selectTransport(kStartAddress, r.now), ART); }),
              available(SIGNET, true), send(signet(DMX_START_ADDRESS))})},
      {"no fallback without LLRP; the count stays until LLRP comes",
       {addDynamic(DEVICE_LABEL, 60, 0), timeout(ART, DEVICE_LABEL), timeout(ART, DEVICE_LABEL),
        timeout(ART, DEVICE_LABEL), transportState(TransportState::Normal),
        notLogged("protocol.rdm.llrp_fallback"), available(LLRP, true), timeout(ART, DEVICE_LABEL),
        transportState(TransportState::LlrpFallback)}},
      {"LLRP fallback -> degraded: three LLRP time-outs",
       after(
           toFallback,
           {timeout(LLRP, DEVICE_LABEL), timeout(LLRP, DEVICE_LABEL),
            transportState(TransportState::LlrpFallback), notLogged("protocol.rdm.device_degraded"),
            timeout(LLRP, DEVICE_LABEL), transportState(TransportState::Degraded),
            logged("protocol.rdm.device_degraded", {{"uid", "4d43:100"}, {"llrpFailures", "3"}})})},
      {"any answer resets the LLRP failure count",
       after(toFallback,
             {timeout(LLRP, DEVICE_LABEL), timeout(LLRP, DEVICE_LABEL), ack(LLRP, IDENTIFY_DEVICE),
              timeout(LLRP, DEVICE_LABEL), timeout(LLRP, DEVICE_LABEL),
              transportState(TransportState::LlrpFallback)})},
      {"LLRP time-outs in state normal are not counted",
       {available(LLRP, true), addDynamic(DEVICE_LABEL, 60, 0), timeout(LLRP, DEVICE_LABEL),
        timeout(LLRP, DEVICE_LABEL), timeout(LLRP, DEVICE_LABEL), timeout(ART, DEVICE_LABEL),
        timeout(ART, DEVICE_LABEL), timeout(LLRP, DEVICE_LABEL),
        transportState(TransportState::LlrpFallback)}},
      {"degraded: a 60 s entry is polled every 180 s",
       after(toFallback,
             {timeout(LLRP, DEVICE_LABEL), timeout(LLRP, DEVICE_LABEL), timeout(LLRP, DEVICE_LABEL),
              addDynamic(DNS_HOSTNAME, 60, 0), send(llrp(DNS_HOSTNAME)), dueIn(kHostname, 180'000),
              ack(LLRP, DNS_HOSTNAME), dueIn(kHostname, 180'000),
              transportState(TransportState::Degraded), wait(179'999),
              check("not yet", [](Line& r) { EXPECT_FALSE(r.p().isDue(LLRP, kHostname, r.now)); }),
              wait(1),
              check("due", [](Line& r) { EXPECT_TRUE(r.p().isDue(LLRP, kHostname, r.now)); })})},
      {"LLRP fallback -> normal: an Art-RDM ACK; an LLRP ACK does not",
       after(toFallback,
             {ack(LLRP, IDENTIFY_DEVICE), transportState(TransportState::LlrpFallback),
              notLogged("protocol.rdm.device_recovered"), ack(ART, IDENTIFY_DEVICE),
              transportState(TransportState::Normal),
              logged("protocol.rdm.device_recovered", {{"uid", "4d43:100"}}),
              check("Art-RDM count cleared", [](Line& r) { EXPECT_EQ(r.p().artNetTimeouts(), 0); }),
              timeout(ART, IDENTIFY_DEVICE), transportState(TransportState::Normal)})},
      {"degraded -> normal: an Art-RDM ACK",
       after(toFallback, {timeout(LLRP, DEVICE_LABEL), timeout(LLRP, DEVICE_LABEL),
                          timeout(LLRP, DEVICE_LABEL), transportState(TransportState::Degraded),
                          ack(ART, IDENTIFY_DEVICE), transportState(TransportState::Normal),
                          logged("protocol.rdm.device_recovered", {{"uid", "4d43:100"}})})},
      {"300 s after the fallback start Art-RDM is probed; its time-out restarts the wait",
       after(toFallback,
             {ack(LLRP, IDENTIFY_DEVICE), wait(kLabelRetryMs), send(llrp(DEVICE_LABEL)),
              ack(LLRP, DEVICE_LABEL), dueIn(kDeviceLabel, 300'000),
              check("still LLRP before the wait is over",
                    [](Line& r) {
                      // The clock is moved by hand so that the transport choice can be asked for
                      // without sending anything. Fallback began 215 ms earlier, so this looks at
                      // 299'215 ms after its start, just short of the 300'000 ms after which
                      // Art-RDM is probed. The time line counts in nanoseconds, hence the factor.
                      r.now += 299'000 * kNanosPerMs;
                      // DEVICE_LABEL is not due yet at this moment. selectTransport only answers
                      // which transport would be used, so the check does not depend on a request
                      // being ready.
                      EXPECT_EQ(r.p().selectTransport(kDeviceLabel, r.now), LLRP);
                      // The clock goes back to where it was, so that the wait(300'000) that
                      // follows ends at 300'215 ms: past the probe wait and exactly at
                      // DEVICE_LABEL's due time, which makes that entry the probe.
                      r.now -= 299'000 * kNanosPerMs;
                    }),
              wait(300'000), send(art(DEVICE_LABEL)), wait(2000),
              // The probe's time-out is reported; IDENTIFY_DEVICE, due again, stays on LLRP.
              send(llrp(IDENTIFY_DEVICE)), ack(LLRP, IDENTIFY_DEVICE),
              check("the wait restarts",
                    [](Line& r) {
                      // The probe's time-out was noticed by the poll that sent IDENTIFY_DEVICE,
                      // and the clock has not moved since, so the new start equals the current
                      // time. With the old start more than 302 s would have passed, and later
                      // reads would keep going to Art-RDM.
                      EXPECT_EQ(r.p().fallbackStart(), r.now);
                      // Only the one probe went over Art-RDM. With the wait restarted,
                      // DEVICE_LABEL belongs to LLRP again, and its retry 215 ms later leaves
                      // there.
                      EXPECT_EQ(r.p().selectTransport(kDeviceLabel, r.now), LLRP);
                    }),
              wait(kLabelRetryMs), send(llrp(DEVICE_LABEL))})},
      {"the probe answered over Art-RDM recovers the device",
       after(toFallback, {ack(LLRP, IDENTIFY_DEVICE), ack(LLRP, DEVICE_LABEL), wait(300'000),
                          send(art(DEVICE_LABEL)), ack(ART, DEVICE_LABEL),
                          transportState(TransportState::Normal)})},
      {"after 300 s in degraded state the probe too goes over Art-RDM",
       after(toFallback,
             {timeout(LLRP, IDENTIFY_DEVICE), timeout(LLRP, IDENTIFY_DEVICE),
              timeout(LLRP, IDENTIFY_DEVICE), transportState(TransportState::Degraded),
              nack(LLRP, IDENTIFY_DEVICE), ack(LLRP, DEVICE_LABEL),
              addDynamic(DNS_HOSTNAME, 100, 1), ack(LLRP, DNS_HOSTNAME), dueIn(kHostname, 300'000),
              wait(299'999), nothing(), wait(1), send(art(DNS_HOSTNAME))})},
  });
}

}  // namespace
