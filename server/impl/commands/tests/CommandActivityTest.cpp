/*
 * Checks how a finished command is turned into one activity event and one structured log record.
 * Each test builds a command and a result, passes them with a recording logger to the logging
 * functions, and then reads the event from the logger and the record from the captured log lines.
 * The property chooses the type of event and the wording, the kind of result chooses between
 * success and failure, and values missing from the result are taken from the command. The last
 * tests cover what must not leak: PIN members into the events, and the command's log context into
 * the calling thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "ActivityTestSupport.h"
#include "CapturedLogLines.h"
#include "CommandActivity.h"
#include "OVLogging.h"
#include "StructuredLogRecords.h"

namespace {

using Kind = CommandCheckResult::Kind;
using P = DevicePropertyType;
using mx::test::RecordingActivityLogger;
using nlohmann::json;

// The three ids are fixed, so the checks on request and device ids below can name them as "r1" and
// "dev". Values left out are null, which stands for "not known" in the fallback tests.
Command commandOf(P property, json expected = nullptr, json previous = nullptr) {
  Command command;
  command.requestId = "r1";
  command.commandId = "c1";
  command.deviceId = "dev";
  command.property = property;
  command.expectedValue = std::move(expected);
  command.previousValue = std::move(previous);
  return command;
}

CommandCheckResult resultOf(Kind kind, json observed = nullptr, std::string message = {}) {
  CommandCheckResult result;
  result.kind = kind;
  result.observedValue = std::move(observed);
  result.message = std::move(message);
  return result;
}

// The only structured record the call wrote.
json onlyRecord(const mx::test::CapturedLogLines& log) {
  const auto records = mx::test::structuredRecords(log);
  // EXPECT lets the caller go on, so an empty log has to yield a null value here; back() on an
  // empty list would be undefined.
  EXPECT_EQ(records.size(), 1u);
  return records.empty() ? json() : records.back();
}

TEST(CommandActivity, EachSpecialKindOnSuccessAndOnFailure) {
  // The index is the position in the event variant, so inserting or moving an alternative there
  // changes these numbers.
  struct Case {
    P property;
    json expected;
    size_t successIndex;  // the union alternative made on success
    const char* successText;
    const char* failureText;
    const char* event;
  } cases[] = {
      {P::rdmResetDevice, nullptr, 9, "RDM device reset", "RDM reset failed",
       "api.device.property_change"},
      {P::tolvexReboot, nullptr, 7, "Device rebooted", "Reboot failed", "api.device.reboot"},
      {P::tolvexFactoryReset, nullptr, 8, "Device factory reset", "Factory reset failed",
       "api.device.factory_reset"},
      {P::tolvexRunCue,
       {{"cueNumber", 7}},
       10,
       "Cue run succeeded",
       "Cue run failed",
       "api.device.cue_run"},
      {P::tolvexLoadUserPreset,
       {{"presetNumber", 3}},
       11,
       "User preset loaded",
       "User preset load failed",
       "api.device.preset_load"},
      {P::tolvexLoadFactoryPreset,
       {{"presetIndex", 2.9}},
       12,
       "Factory preset loaded",
       "Factory preset load failed",
       "api.device.preset_load"},
      {P::tolvexFirmwareUpdate,
       {{"filename", "fw.bin"}},
       13,
       "Firmware updated",
       "Firmware update failed",
       "api.device.firmware_update"},
      {P::tolvexWebInterfaceUpdate, json::object(), 14, "Web interface updated",
       "Web interface update failed", "api.device.tolvex_web_upload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.successText);
    // For these properties a partial success is logged just like a full one, with status
    // "succeeded"; general properties tell the two apart.
    for (Kind kind : {Kind::Success, Kind::PartialSuccess}) {
      // Log capture and logger are made anew for each kind, because the checks expect exactly one
      // event and one record.
      mx::test::CapturedLogLines log;
      RecordingActivityLogger logger;
      logActivity(commandOf(c.property, c.expected), resultOf(kind), logger);
      ASSERT_EQ(logger.events.size(), 1u);
      EXPECT_EQ(logger.events[0].index(), c.successIndex);
      const json record = onlyRecord(log);
      EXPECT_EQ(record["message"], c.successText);
      EXPECT_EQ(record["event"], c.event);
      EXPECT_EQ(record["status"], "succeeded");
      EXPECT_EQ(record["request_id"], "r1");
      EXPECT_EQ(record["device_id"], "dev");
      EXPECT_EQ(record["origin"], c.event) << "the command kind";
    }
    mx::test::CapturedLogLines log;
    RecordingActivityLogger logger;
    logActivity(commandOf(c.property, c.expected), resultOf(Kind::Failure, nullptr, "boom"),
                logger);
    ASSERT_EQ(logger.events.size(), 1u);
    // Whatever the property, a failure ends in the same event type; the special types are for
    // success. The result's message becomes the event's details and the record's error_message.
    const auto* failed = std::get_if<PropertyChangeFailedEvent>(&logger.events[0]);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, "failure");
    EXPECT_EQ(failed->details, "boom");
    const json record = onlyRecord(log);
    EXPECT_EQ(record["message"], c.failureText);
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["error_message"], "boom");
  }
}

TEST(CommandActivity, ValuesFromTheRequestAndTheirDefaults) {
  // One logger serves the whole test, so the events add up: 0 is the cue that ran, 1 the cue that
  // timed out, 2 the preset and 3 the firmware.
  RecordingActivityLogger logger;
  mx::test::CapturedLogLines log;
  logActivity(commandOf(P::tolvexRunCue, {{"cueNumber", 7}}), resultOf(Kind::Success), logger);
  EXPECT_EQ(std::get<CueRunEvent>(logger.events.at(0)).cueNumber, 7);
  // A timeout of a special property uses its failure text, so the record is found below under "Cue
  // run failed".
  logActivity(commandOf(P::tolvexRunCue, {{"cueNumber", 7}}), resultOf(Kind::Timeout), logger);
  const auto records = mx::test::structuredRecords(log, "Cue run failed");
  ASSERT_EQ(records.size(), 1u);
  // The event holds the cue number as the number 7, the record's metadata as the text "7".
  EXPECT_EQ(records[0]["metadata"]["cueNumber"], "7");

  // The preset number is given as a string. It is not converted but replaced by the default, so
  // the event holds 0 and not 4.
  logActivity(commandOf(P::tolvexLoadUserPreset, {{"presetNumber", "4"}}), resultOf(Kind::Success),
              logger);
  EXPECT_EQ(std::get<UserPresetLoadedEvent>(logger.events.at(2)).presetNumber, 0);
  // An array has no "filename" member to read, so the file name falls back to empty instead of
  // throwing.
  logActivity(commandOf(P::tolvexFirmwareUpdate, json::array()), resultOf(Kind::Success), logger);
  EXPECT_EQ(std::get<FirmwareUpdatedEvent>(logger.events.at(3)).fileName, "");
  const auto firmware = mx::test::structuredRecords(log, "Firmware updated");
  ASSERT_EQ(firmware.size(), 1u);
  EXPECT_EQ(firmware[0]["metadata"]["filename"], "") << "written even when empty";
}

TEST(CommandActivity, IdentifyReadsTheTruthOfTheObservedOrExpectedValue) {
  struct Case {
    json observed;
    json expected;
    bool on;
  } cases[] = {
      {false, true, false},   {nullptr, true, true},      {"2", nullptr, true},
      {"on", nullptr, false}, {0, nullptr, false},        {3, nullptr, true},
      {1.5, nullptr, true},   {json::object(), 1, false}, {nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    mx::test::CapturedLogLines log;
    RecordingActivityLogger logger;
    logActivity(commandOf(P::identify, c.expected), resultOf(Kind::Success, c.observed), logger);
    ASSERT_EQ(logger.events.size(), 1u);
    EXPECT_EQ(std::get<IdentifyEvent>(logger.events[0]).active, c.on) << c.observed;
    const json record = onlyRecord(log);
    EXPECT_EQ(record["message"], "Identify updated");
    EXPECT_EQ(record["metadata"]["target"], c.on ? "on" : "off");
    EXPECT_EQ(record["event"], "api.device.identify");
  }
  // NaN is not equal to zero, so it counts as true like other non-zero numbers.
  EXPECT_TRUE(jsonTruth(json(std::nan(""))));
}

TEST(CommandActivity, GeneralPropertiesByResultKind) {
  struct Case {
    Kind kind;
    size_t index;
    const char* message;
    const char* status;
  } cases[] = {
      {Kind::Success, 5, "Property updated", "succeeded"},
      {Kind::PartialSuccess, 5, "Property partially updated", "fallback"},
      {Kind::Failure, 15, "Property update failed", "failed"},
      {Kind::Timeout, 15, "Property update timed out", "timeout"},
  };
  for (const Case& c : cases) {
    mx::test::CapturedLogLines log;
    RecordingActivityLogger logger;
    logActivity(commandOf(P::rdmDeviceLabel, "Stage", "Old"), resultOf(c.kind, nullptr, "short"),
                logger);
    ASSERT_EQ(logger.events.size(), 1u);
    EXPECT_EQ(logger.events[0].index(), c.index);
    const json record = onlyRecord(log);
    EXPECT_EQ(record["message"], c.message);
    EXPECT_EQ(record["status"], c.status);
    EXPECT_EQ(record["event"], "api.device.property_change");
    if (c.kind == Kind::PartialSuccess) {
      // A partial success is raised to a warning and its message is kept as error_message,
      // although the event itself is an ordinary change.
      EXPECT_EQ(log.records().back().severity, OVLogging::Severity::warning);
      EXPECT_EQ(record["error_message"], "short");
      const auto& changed = std::get<PropertyChangedEvent>(logger.events[0]);
      EXPECT_EQ(changed.previousValue.get(), "Old");
      // The result was built with a null observed value, so the new value comes from the command's
      // expected "Stage".
      EXPECT_EQ(changed.newValue.get(), "Stage") << "the expected value when none observed";
    }
    if (c.kind == Kind::Timeout) {
      // Failure and timeout have the same event type, so the reason is the member that tells them
      // apart.
      const auto& failed = std::get<PropertyChangeFailedEvent>(logger.events[0]);
      EXPECT_EQ(failed.summary, "Property update timed out");
      EXPECT_EQ(failed.reason, "timeout");
    }
  }
}

TEST(CommandActivity, FailureTitlesAndMessagesFallBackToTheLabel) {
  RecordingActivityLogger logger;
  // The results carry no message, so the details fall back to a fixed text. The summary is built
  // from the property's label and the kind of result, here "Identify" and "timed out".
  logFailureActivity(commandOf(P::identify), resultOf(Kind::Timeout), logger);
  logFailureActivity(commandOf(P::tolvexRunCue), resultOf(Kind::Failure), logger);
  const auto& timeout = std::get<PropertyChangeFailedEvent>(logger.events.at(0));
  EXPECT_EQ(timeout.summary, "Identify timed out");
  EXPECT_EQ(timeout.details, "Update timed out");
  EXPECT_EQ(timeout.requestId, "r1");
  EXPECT_EQ(timeout.deviceId, "dev");
  const auto& failure = std::get<PropertyChangeFailedEvent>(logger.events.at(1));
  EXPECT_EQ(failure.summary, "Cue failed");
  EXPECT_EQ(failure.details, "Update failed");
  EXPECT_EQ(failure.reason, "failure");
}

// A device PIN is stored and shown with the activity feed: it never reaches it.
TEST(CommandActivity, PropertyChangesCarryNoPin) {
  RecordingActivityLogger logger;
  // Both spellings are covered, as is a PIN one level down. Only the member itself is removed:
  // "nested" stays as an empty object, and "name" is untouched.
  const json previous = {{"name", "A"}, {"PinNum", 1234}, {"nested", {{"pinNumber", 9}}}};
  const json observed = {{"name", "B"}, {"pinNumber", 4321}, {"PinNum", 5}};
  // The observed object is also passed as the expected value, so the PIN would show whichever of
  // the two the event took.
  logActivity(commandOf(P::tolvexSettings, observed, previous), resultOf(Kind::Success, observed),
              logger);
  const auto& changed = std::get<PropertyChangedEvent>(logger.events.at(0));
  EXPECT_EQ(changed.previousValue.get(), (json{{"name", "A"}, {"nested", json::object()}}));
  EXPECT_EQ(changed.newValue.get(), (json{{"name", "B"}}));
  EXPECT_EQ(changed.property, P::tolvexSettings);
}

TEST(CommandActivity, TheThreadsOwnContextComesBack) {
  // The outer id differs from the command's own "r1". If the call left its context behind, the
  // check below would read "r1" or nothing.
  OVLogging::ScopedLogContext outer(OVLogging::LogContext().requestId("outer"));
  RecordingActivityLogger logger;
  logActivity(commandOf(P::tolvexReboot), resultOf(Kind::Success), logger);
  EXPECT_EQ(OVLogging::LogContext::fromEffective().request_id, "outer");
}

}  // namespace
