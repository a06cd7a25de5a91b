/*
 * Builds test rows from small functions that each return a Call, a printable text with a closure
 * over the arguments. Writing a row runs nothing; play later passes each closure the row's Line,
 * which holds the poller, its config, the clock and the captured log, so each call acts on what
 * the earlier ones left behind. Poller calls that need a time get Line::now, which stands still
 * until a call changes it. Loading, settings, choices and answers drive the poller, while
 * expectations read its state or the log and report through gtest.
 */
#pragma once

// Scenario rows for the field poller on an injected time line. A row is a list of calls (the
// poll manager's calls into one poller and the expectations between them); `play` runs each
// row on a fresh poller and names the row and the call of any failure.
//
//   {"the 50 ms gap", {addStatic(DEVICE_INFO, 60, 0), addStatic(DEVICE_LABEL, 60, 1),
//                      send(art(DEVICE_INFO)), ack(ART, DEVICE_INFO), wait(10), nothing(),
//                      wait(40), send(art(DEVICE_LABEL))}},
//
// Time starts at 1000 s; `wait` moves it in milliseconds. Log expectations read the records
// as the JSON lines the log file gets.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CapturedLogLines.h"
#include "JsonLineFormatter.h"
#include "OVConfig.h"
#include "OVRdmFieldPoller.h"
#include "RdmParameterId.h"
#include "RdmPollManagerPlay.h"

namespace poll_scenario {

using namespace rdm;

inline constexpr RdmTransport ART = RdmTransport::ART_RDM;
inline constexpr RdmTransport LLRP = RdmTransport::LLRP;
inline constexpr RdmTransport SIGNET = RdmTransport::SIGNET;
// In nanoseconds, like all times given to the poller; only the row functions speak of
// milliseconds, and intervals are in seconds.
inline constexpr int64_t kStart = 1'000'000'000'000;
inline constexpr int64_t kNanosPerMs = 1'000'000;
inline const RdmUid kUid(0x4D43, 0x00000100);

// The state of one row. `config` is declared before `poller` because the poller is built from it,
// and members are destroyed in reverse order, so the config also outlives it.
struct Line {
  OVConfig config;
  // Held by pointer so that `make` can put another poller in its place while the clock, config and
  // log carry on.
  std::unique_ptr<OVRdmFieldPoller> poller;
  int64_t now = kStart;
  mx::test::CapturedLogLines log;
  // Index of the first record that lines() looks at. It is 0 until markLog moves it, so by default
  // the whole row is searched.
  size_t logFrom = 0;
  std::set<uint16_t> taken;  // PIDs sendAndAckOneOf has taken

  // Only Art-RDM is made available; a row that wants LLRP or Sig-Net has to call `available` for
  // it.
  Line() : poller(std::make_unique<OVRdmFieldPoller>(kUid, config)) {
    poller->setTransportAvailable(ART, true);
  }
  OVRdmFieldPoller& p() { return *poller; }
  // The structured records since the last mark, as the JSON lines of the log file.
  std::vector<nlohmann::json> lines() const {
    // Passes each record through the real formatter and parses the result, so expectations see
    // what a reader of the log file would. Plain, unstructured messages are skipped. Text that is
    // not valid JSON makes parse throw, which fails the test.
    std::vector<nlohmann::json> out;
    const auto records = log.records();
    for (size_t i = logFrom; i < records.size(); ++i) {
      if (!records[i].structured) continue;
      out.push_back(nlohmann::json::parse(OVLogging::JsonLineFormatter::format(records[i])));
    }
    return out;
  }
};

// `text` names the step in failure traces. `run` is executed long after the function that made it
// has returned, so closures hold copies of their arguments, not references.
struct Call {
  std::string text;
  std::function<void(Line&)> run;
};

struct Scenario {
  std::string name;
  std::vector<Call> calls;
};

inline std::string pidName(uint16_t pid) { return rdmParameterName(RDMParameterID(pid)); }

// Expectations compare these texts instead of the structs, so a mismatch prints readably. Index 3
// adds "[3]" and a missing index adds nothing, which keeps index 0 and no index apart.
inline std::string describe(const std::optional<PollRequest>& request) {
  if (!request) return "nothing";
  std::string text = std::string(OVRdmFieldPoller::transportName(request->transport)) + " " +
                     pidName(request->pid);
  if (request->index) text += "[" + std::to_string(*request->index) + "]";
  return text;
}

// The poll keys both the schedule and the outcome tests name most.
inline const PollKey kDeviceInfo{DEVICE_INFO, std::nullopt};
inline const PollKey kDeviceLabel{DEVICE_LABEL, std::nullopt};
inline const PollKey kStartAddress{DMX_START_ADDRESS, std::nullopt};

// Same form as describe() without the transport, since a key does not name one.
inline std::string keyText(const PollKey& key) {
  return pidName(key.pid) + (key.index ? "[" + std::to_string(*key.index) + "]" : "");
}

// A fatal failure ends its row; the next row still runs.
inline void play(const std::vector<Scenario>& scenarios) {
  // Taken from the running test, so play must be called from inside a test body; elsewhere there
  // is no current test info.
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE("row: " + scenario.name);
    // A new Line for each row, so no entry, clock value or log record carries over from the row
    // before.
    Line line;
    for (size_t i = 0; i < scenario.calls.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1) + ": " + scenario.calls[i].text);
      // An ASSERT inside a closure returns from that closure only, so play has to look for fatal
      // failures itself. It checks just the parts this call added: with 2 before and 4 after,
      // parts 2 and 3. Earlier failures thus do not end the row.
      const int before = result->total_part_count();
      scenario.calls[i].run(line);
      bool fatal = false;
      for (int k = before; k < result->total_part_count(); ++k)
        fatal = fatal || result->GetTestPartResult(k).fatally_failed();
      // Later calls rely on the state this one should have reached. A failed EXPECT is not fatal
      // and lets the row go on.
      if (fatal) break;
    }
  }
}

inline PollRequest request(RdmTransport transport, uint16_t pid,
                           std::optional<uint32_t> index = std::nullopt) {
  return PollRequest{transport, pid, index};
}
inline PollRequest art(uint16_t pid, std::optional<uint32_t> index = std::nullopt) {
  return request(ART, pid, index);
}
inline PollRequest llrp(uint16_t pid, std::optional<uint32_t> index = std::nullopt) {
  return request(LLRP, pid, index);
}
inline PollRequest signet(uint16_t pid, std::optional<uint32_t> index = std::nullopt) {
  return request(SIGNET, pid, index);
}

// ---- making and loading ----

// A new poller for `uid` (request time-out `timeoutMs` when given), Art-RDM available.
inline Call make(RdmUid uid, std::optional<int> timeoutMs = std::nullopt) {
  // Replaces the poller, so entries and settings given earlier in the row are gone; it belongs
  // before the add and register calls. The clock and the log stay as they are.
  return {"make", [=](Line& r) {
            if (timeoutMs) {
              std::ostringstream json;
              json << R"({"protocols":{"rdm":{"polling":{"request_timeout_ms":)" << *timeoutMs
                   << "}}}}";
              // The config is loaded from a path, so the JSON goes through a temporary file. The
              // process id in its name keeps test processes running side by side from overwriting
              // each other's file.
              const auto path = std::filesystem::temp_directory_path() /
                                ("mx-poller-config-" + std::to_string(::getpid()) + ".json");
              // The unnamed stream is destroyed at the end of this statement, which flushes and
              // closes the file before it is read back.
              std::ofstream(path) << json.str();
              std::ostringstream out;
              r.config.loadFromFile(path.string(), out);
              std::filesystem::remove(path);
            }
            r.poller = std::make_unique<OVRdmFieldPoller>(uid, r.config);
            r.poller->setTransportAvailable(ART, true);
          }};
}
// Loads the manager's 22-entry table through the row's own config, which may switch entries off or
// change their kind and interval.
inline Call configured() {
  return {"configured table", [](Line& r) { poll_play::initializePoller(r.p(), r.config); }};
}
// The interval is in seconds while `wait` takes milliseconds: an interval of 60 is passed by
// wait(60000). Priority 0 is discovery, 1 normal.
inline Call addStatic(uint16_t pid, int64_t intervalS, uint8_t priority) {
  return {"addStaticPid " + pidName(pid),
          [=](Line& r) { r.p().addStaticPid(pid, intervalS, priority); }};
}
inline Call addDynamic(uint16_t pid, int64_t intervalS, uint8_t priority) {
  return {"addDynamicPid " + pidName(pid),
          [=](Line& r) { r.p().addDynamicPid(pid, intervalS, priority); }};
}
// Adds an entry for one index of a PID, such as a single sensor; unlike addStatic it takes no
// priority.
inline Call registerStatic(uint16_t pid, uint32_t index, int64_t intervalS) {
  return {"registerStaticPid " + keyText({pid, index}),
          [=](Line& r) { r.p().registerStaticPid(pid, index, intervalS); }};
}
inline Call registerDynamic(uint16_t pid, uint32_t index, int64_t intervalS) {
  return {"registerDynamicPid " + keyText({pid, index}),
          [=](Line& r) { r.p().registerDynamicPid(pid, index, intervalS); }};
}

// ---- settings ----

inline Call available(RdmTransport t, bool value) {
  // Whether the device was reported over this transport. The manager sets this in ensurePoller,
  // apart from the two switches below.
  return {
      std::string("available ") + OVRdmFieldPoller::transportName(t) + "=" + (value ? "1" : "0"),
      [=](Line& r) { r.p().setTransportAvailable(t, value); }};
}
// The switch the manager derives on every tick: on when both the transport's mode and the RDM mode
// are active.
inline Call active(RdmTransport t, bool value) {
  return {std::string("active ") + OVRdmFieldPoller::transportName(t) + "=" + (value ? "1" : "0"),
          [=](Line& r) { r.p().setTransportFlag(t, value); }};
}
// The manager turns this on for a transport in passive mode when passive transport is allowed and
// RDM is not disabled; it never does so for Sig-Net.
inline Call passiveAllowed(RdmTransport t, bool value) {
  return {std::string("passiveAllowed ") + OVRdmFieldPoller::transportName(t) + "=" +
              (value ? "1" : "0"),
          [=](Line& r) { r.p().setTransportSetting(t, value); }};
}
inline Call sensorPolling(uint64_t intervalS, bool enabled) {
  return {"setSensorPollingInterval " + std::to_string(intervalS) + (enabled ? " on" : " off"),
          [=](Line& r) {
            r.p().setSensorPollingInterval({intervalS, enabled});
          }};
}
inline Call refresh(bool force) {
  return {std::string("requestSensorRefresh") + (force ? " force" : ""),
          [=](Line& r) { r.p().requestSensorRefresh(r.now, force); }};
}
inline Call burst() {
  return {"enterBurstMode", [](Line& r) { r.p().enterBurstMode(r.now); }};
}

// ---- time ----

inline Call wait(int64_t ms) {
  // Moves the clock only: 50 becomes 50,000,000 ns. The poller is not called, so it notices the
  // new time at the next call that passes it.
  return {"wait " + std::to_string(ms) + " ms", [=](Line& r) { r.now += ms * kNanosPerMs; }};
}

// ---- choosing ----

inline Call next(std::optional<PollRequest> expected, bool withSensors = true) {
  // Asks without reporting a send, unlike `send`. The variant without sensors is what the manager
  // falls back to when a sensor request has been refused.
  return {std::string(withSensors ? "next " : "next without sensors ") + "-> " + describe(expected),
          [=](Line& r) {
            const auto got = withSensors ? r.p().nextRequestWithSensors(r.now)
                                         : r.p().nextRequestWithoutSensors(r.now);
            EXPECT_EQ(describe(got), describe(expected));
          }};
}
inline Call nothing() { return next(std::nullopt); }
// What the poll manager does with a chosen request: send it now and report the send.
inline Call send(PollRequest expected) {
  return {"send " + describe(expected), [=](Line& r) {
            const auto got = r.p().nextRequestWithSensors(r.now);
            // Must be fatal, as `got` is dereferenced next. `expected` always holds a request, so
            // equal texts also prove that `got` is not empty.
            ASSERT_EQ(describe(got), describe(expected));
            r.p().onRequestSent(got->transport, got->pid, r.now, got->index);
          }};
}
// The next request is one of `choices` not taken before in this row (entries of one priority
// come in any order); it is sent and answered with an ACK, and the clock moves past the gap.
inline Call sendAndAckOneOf(std::set<uint16_t> choices, RdmTransport transport = ART) {
  // Each call takes one PID, so three entries of equal priority need three calls with the same
  // set. `taken` lasts for the whole row and catches a PID that comes twice.
  std::string text = "send and ACK one of";
  for (uint16_t pid : choices) text += " " + pidName(pid);
  return {text, [=](Line& r) {
            const auto got = r.p().nextRequestWithSensors(r.now);
            ASSERT_TRUE(got);
            EXPECT_EQ(choices.count(got->pid), 1u) << describe(got);
            EXPECT_EQ(r.taken.count(got->pid), 0u) << describe(got) << " came twice";
            EXPECT_EQ(got->transport, transport);
            r.taken.insert(got->pid);
            r.p().onRequestSent(got->transport, got->pid, r.now, got->index);
            r.p().onResponseReceived(got->transport, got->pid, PollResponseType::Ack, r.now,
                                     std::nullopt, got->index);
            // Steps over the 50 ms gap, so the next call can choose at once.
            r.now += 50 * kNanosPerMs;
          }};
}
// Every request that comes until nothing is due is sent and answered with an ACK, 50 ms
// apart; together they are `expected`, in any order.
inline Call drain(std::multiset<std::string> expected, int limit = 200) {
  // A multiset, so a request that is sent twice must also be expected twice. `limit` ends the loop
  // if the poller never runs dry. Entries that fall due later are not waited for.
  std::string text = "send and ACK until nothing is due:";
  for (const auto& e : expected) text += " " + e;
  return {text, [=](Line& r) {
            std::multiset<std::string> seen;
            for (int i = 0; i < limit; ++i) {
              const auto got = r.p().nextRequestWithSensors(r.now);
              if (!got) break;
              seen.insert(describe(got));
              r.p().onRequestSent(got->transport, got->pid, r.now, got->index);
              r.p().onResponseReceived(got->transport, got->pid, PollResponseType::Ack, r.now,
                                       std::nullopt, got->index);
              // With the gap already passed, an empty result on the next turn means that nothing
              // is due, not that it is too early to send.
              r.now += 50 * kNanosPerMs;
            }
            EXPECT_EQ(seen, expected);
          }};
}
// Reports a send the poller was not asked for, so a row can put a request of its own choice in
// flight.
inline Call sent(PollRequest request) {
  return {"onRequestSent " + describe(request), [=](Line& r) {
            r.p().onRequestSent(request.transport, request.pid, r.now, request.index);
          }};
}
// What the manager does with a sensor request its authoriser refuses, before it asks again without
// sensors.
inline Call defer(PollRequest request) {
  return {"deferSensorRequest " + describe(request),
          [=](Line& r) { r.p().deferSensorRequest(request, r.now); }};
}
inline Call sensorRequest(PollRequest request, bool expected) {
  return {"isSensorRequest " + describe(request),
          [=](Line& r) { EXPECT_EQ(r.p().isSensorRequest(request), expected); }};
}

// ---- answers and time-outs ----

inline Call answer(RdmTransport t, uint16_t pid, PollResponseType type,
                   std::optional<uint32_t> delayMs = std::nullopt,
                   std::optional<uint32_t> index = std::nullopt, uint8_t messageCount = 0) {
  // Indexed by the numeric value of the response type, so the names must keep the order of the
  // enumerators, and a new kind needs a name here.
  static const char* kinds[] = {"ACK", "ACK_TIMER", "ACK_OVERFLOW", "NACK"};
  return {std::string(kinds[size_t(type)]) + " " + describe(request(t, pid, index)) +
              (delayMs ? " delay " + std::to_string(*delayMs) : "") +
              (messageCount ? " count " + std::to_string(messageCount) : ""),
          [=](Line& r) {
            // Passed on whether or not such a request is in flight, so rows can also play late,
            // repeated or unasked answers.
            r.p().onResponseReceived(t, pid, type, r.now, delayMs, index, messageCount);
          }};
}
inline Call ack(RdmTransport t, uint16_t pid, std::optional<uint32_t> index = std::nullopt,
                uint8_t messageCount = 0) {
  return answer(t, pid, PollResponseType::Ack, std::nullopt, index, messageCount);
}
inline Call nack(RdmTransport t, uint16_t pid, std::optional<uint32_t> index = std::nullopt) {
  return answer(t, pid, PollResponseType::Nack, std::nullopt, index);
}
// `delayMs` has no default: a row has to pass nullopt to play an ACK_TIMER without an estimate.
// The value is the one after the manager's conversion, where an estimate of 5 becomes 5 * 100 +
// 200 = 700 ms.
inline Call ackTimer(RdmTransport t, uint16_t pid, std::optional<uint32_t> delayMs,
                     std::optional<uint32_t> index = std::nullopt) {
  return answer(t, pid, PollResponseType::AckTimer, delayMs, index);
}
inline Call overflow(RdmTransport t, uint16_t pid, std::optional<uint32_t> index = std::nullopt) {
  return answer(t, pid, PollResponseType::AckOverflow, std::nullopt, index);
}
// Reports the time-out directly. The clock does not move, so a row that wants the deadline to have
// passed must wait first.
inline Call timeout(RdmTransport t, uint16_t pid, std::optional<uint32_t> index = std::nullopt) {
  return {"onTimeout " + describe(request(t, pid, index)),
          [=](Line& r) { r.p().onTimeout(t, pid, r.now, index); }};
}
// The manager makes this call after a stored DEVICE_INFO ACK. `ack` alone does not, so a row needs
// both to play the full exchange; the same holds for the two functions below.
inline Call deviceInfo(uint8_t personalities, uint8_t sensors, int16_t subDevices) {
  return {"onDeviceInfoReceived",
          [=](Line& r) { r.p().onDeviceInfoReceived(personalities, sensors, subDevices); }};
}
inline Call interfaces(std::vector<uint32_t> ids) {
  return {"onListInterfacesReceived", [=](Line& r) { r.p().onListInterfacesReceived(ids); }};
}
inline Call slots(std::vector<uint16_t> offsets) {
  return {"onSlotInfoReceived", [=](Line& r) { r.p().onSlotInfoReceived(offsets); }};
}

// ---- expectations ----

inline Call status(PollKey key, PollEntryStatus expected, std::optional<bool> givenUp = {}) {
  // `givenUp` is compared only when the row names it; its default is an empty optional, not false.
  // Enumerators are compared as integers so that gtest can print them.
  return {"status of " + keyText(key) + " is " + std::to_string(int(expected)), [=](Line& r) {
            const auto state = r.p().entryState(key);
            ASSERT_TRUE(state) << "no state";
            EXPECT_EQ(int(state->status), int(expected));
            if (givenUp) {
              EXPECT_EQ(state->givenUp, *givenUp);
            }
          }};
}
// nextDue of the key is `ms` from now.
inline Call dueIn(PollKey key, int64_t ms) {
  // Exact to the nanosecond and measured from the row's current time, so the expected number
  // shrinks with every `wait`. A negative value means overdue.
  return {keyText(key) + " due in " + std::to_string(ms) + " ms", [=](Line& r) {
            const auto state = r.p().entryState(key);
            ASSERT_TRUE(state) << "no state";
            EXPECT_EQ(state->nextDue - r.now, ms * kNanosPerMs);
          }};
}
// Checks the stored configuration and that a state exists beside it, but not what that state says;
// `status` and `dueIn` do that.
inline Call entry(PollKey key, bool dynamic, int64_t intervalS, uint8_t priority = 1) {
  return {"entry " + keyText(key), [=](Line& r) {
            const auto config = r.p().entryConfig(key);
            ASSERT_TRUE(config) << "no entry";
            EXPECT_EQ(config->dynamic, dynamic);
            EXPECT_EQ(config->intervalS, intervalS);
            EXPECT_EQ(config->priority, priority);
            EXPECT_EQ(config->index, key.index);
            EXPECT_TRUE(r.p().entryState(key)) << "an entry comes with its state";
          }};
}
inline Call noEntry(PollKey key) {
  return {"no entry " + keyText(key),
          [=](Line& r) { EXPECT_FALSE(r.p().entryConfig(key)) << "unexpected entry"; }};
}
inline Call entries(size_t count) {
  return {std::to_string(count) + " entries",
          [=](Line& r) { EXPECT_EQ(r.p().entryCount(), count); }};
}
inline Call transportState(TransportState expected) {
  return {"transport state " + std::to_string(int(expected)),
          [=](Line& r) { EXPECT_EQ(int(r.p().transportState()), int(expected)); }};
}
// Pass nullopt to expect that nothing is in flight. The deadline counts from now, not from the
// send: one set 1000 ms after the send reads 600 once wait(400) has run.
inline Call inFlight(std::optional<PollRequest> expected,
                     std::optional<int64_t> deadlineInMs = {}) {
  return {"in flight: " + describe(expected), [=](Line& r) {
            const auto& flying = r.p().inFlightRequest();
            std::optional<PollRequest> got;
            // The request in flight is a type of its own, so its three shared fields are copied
            // into a PollRequest that describe() can print.
            if (flying) got = PollRequest{flying->transport, flying->pid, flying->index};
            EXPECT_EQ(describe(got), describe(expected));
            if (flying && deadlineInMs) {
              EXPECT_EQ(flying->deadline - r.now, *deadlineInMs * kNanosPerMs);
            }
          }};
}
// `delayed` is the request recorded in the pending poll; nullopt expects that none is pending.
inline Call pendingPoll(std::optional<PollRequest> delayed) {
  return {"pending queued-message poll: " + describe(delayed), [=](Line& r) {
            const auto& pending = r.p().pendingQueuedMessage();
            std::optional<PollRequest> got;
            if (pending) got = PollRequest{pending->transport, pending->pid, pending->index};
            EXPECT_EQ(describe(got), describe(delayed));
          }};
}
inline Call burstActive(bool expected) {
  return {std::string("burst mode ") + (expected ? "on" : "off"),
          [=](Line& r) { EXPECT_EQ(r.p().burstModeActive(), expected); }};
}
// For a check that only one row needs. An ASSERT in the body leaves the body, and play then ends
// the row.
inline Call check(std::string text, std::function<void(Line&)> body) {
  return {std::move(text), std::move(body)};
}

// Log lines before this call are no longer looked at.
inline Call markLog() {
  // Remembers a position rather than clearing the log, which works because new records are
  // appended at the end.
  return {"mark log", [](Line& r) { r.logFrom = r.log.records().size(); }};
}
// A line since the mark with this event and at least these metadata values.
inline Call logged(std::string event, std::map<std::string, std::string> metadata = {},
                   std::optional<std::string> statusText = {}) {
  // One matching line is enough, and further metadata on it is ignored. With `statusText` given,
  // the line's status must match as well.
  std::string text = "logged " + event;
  for (const auto& [k, v] : metadata) text += " " + k + "=" + v;
  return {text, [=](Line& r) {
            const auto lines = r.lines();
            for (const auto& line : lines) {
              if (line.value("event", "") != event) continue;
              if (statusText && line.value("status", "") != *statusText) continue;
              bool all = true;
              for (const auto& [k, v] : metadata) {
                // The presence of the key is tested first, because reading a missing key of a
                // const JSON object is undefined. The expected value is text, so it matches a JSON
                // string "5" but not the number 5.
                all = all && line.contains("metadata") && line["metadata"].contains(k) &&
                      line["metadata"][k] == v;
              }
              if (all) return;
            }
            // No line matched, so the failure prints all lines since the mark to show what was
            // logged instead.
            std::string seen;
            for (const auto& line : lines) seen += line.dump() + "\n";
            ADD_FAILURE() << "no such line among:\n" << seen;
          }};
}
// Holds only for the stretch since the last mark; lines without an event read as empty text and do
// not match.
inline Call notLogged(std::string event) {
  return {"not logged " + event, [=](Line& r) {
            for (const auto& line : r.lines())
              EXPECT_NE(line.value("event", ""), event) << line.dump();
          }};
}
// Each match adds 1, whatever its metadata or status, and the total must be exact, so a duplicate
// line fails as surely as a missing one.
inline Call loggedCount(std::string event, size_t expected) {
  return {"logged " + event + " x" + std::to_string(expected), [=](Line& r) {
            size_t count = 0;
            for (const auto& line : r.lines()) count += line.value("event", "") == event;
            EXPECT_EQ(count, expected);
          }};
}

}  // namespace poll_scenario
