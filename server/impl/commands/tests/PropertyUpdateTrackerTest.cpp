#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ActivityTestSupport.h"
#include "CapturedLogLines.h"
#include "CommandAuditLog.h"
#include "CoordinatorTestSupport.h"
#include "PropertyUpdateTracker.h"
#include "StructuredLogRecords.h"
#include "UIDeviceRegistry.h"

void PrintTo(const PropertyFieldResult& field, std::ostream* out) {
  *out << field.name << "=" << int(field.outcome);
}

namespace {

using Kind = CommandCheckResult::Kind;
using P = DevicePropertyType;
using nlohmann::json;
using namespace mx::test;

constexpr int64_t kSecond = 1'000'000'000;   // steady ns
constexpr int64_t kWallSecond = 10'000'000;  // 100-ns ticks

// A tracker on clocks the test moves, with an audit file, a recording activity logger and a
// recording publisher, wired as the runtime does.
struct TrackerWorld {
  int64_t wall = 1'765'000'000LL * kWallSecond;
  int64_t steady = 1'000 * kSecond;
  UIDeviceRegistry registry;
  RecordingActivityLogger activity;
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
  ScratchDir dir;
  CommandAuditLog audit{(dir.path / "commands.log").string()};
  PropertyUpdateTracker tracker{registry, activity, [this] { return wall; },
                                [this] { return steady; }};

  TrackerWorld() {
    tracker.setAuditLog(&audit);
    tracker.setEventPublisher(publisher);
  }
  void advance(int64_t ms) {
    wall += ms * 10'000;
    steady += ms * 1'000'000;
  }
  // A command as the coordinator hands it over when it starts now.
  Command started(const std::string& id, const std::string& request, P property,
                  json expected = nullptr, int64_t timeoutMs = 5000) {
    Command command;
    command.commandId = id;
    command.requestId = request;
    command.deviceId = "dev-" + id;
    command.property = property;
    command.expectedValue = std::move(expected);
    command.startedAt = wall;
    command.startedSteady = steady;
    command.deadline = wall + timeoutMs * 10'000;
    command.deadlineSteady = steady + timeoutMs * 1'000'000;
    tracker.onCommandStarted(command);
    return command;
  }
  std::vector<json> auditLines() const {
    std::istringstream lines(ScratchDir::read(dir.path / "commands.log"));
    std::vector<json> out;
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  std::optional<PropertyUpdateRecord> record(const std::string& request) {
    for (auto& r : tracker.requestsForDevice("dev-c1")) {
      if (r.requestId == request) return r;
    }
    for (auto& r : tracker.completedRequests()) {
      if (r.requestId == request) return r;
    }
    return std::nullopt;
  }
};

CommandCheckResult result(Kind kind, json observed = nullptr, std::string message = {}) {
  CommandCheckResult r;
  r.kind = kind;
  r.observedValue = std::move(observed);
  r.message = std::move(message);
  return r;
}

TEST(PropertyUpdateTracker, OneRecordPerRequestFromItsFirstCommand) {
  TrackerWorld world;
  world.advance(100);
  const Command first = world.started("c1", "r1", P::identify, true);
  world.advance(-50);  // the second command's start lies before the first's
  const Command second = world.started("c2", "r1", P::dmxAddress, 7);
  world.advance(500);
  world.tracker.onCommandCompleted(second, result(Kind::Failure, 8, "refused"));
  world.tracker.onCommandCompleted(first, result(Kind::Success, true));
  world.tracker.onRequestCompleted({"r1", RequestStatus::PartiallySucceeded, ""});

  const auto record = world.record("r1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->commandId, "c1");
  EXPECT_EQ(record->deviceId, "dev-c1");
  EXPECT_EQ(record->property, P::identify);
  EXPECT_EQ(record->event, "api.device.identify");
  EXPECT_EQ(record->startedAt, second.startedAt) << "the earliest start";
  EXPECT_EQ(record->fields,
            (std::vector<PropertyFieldResult>{{"dmxAddress", RequestStatus::Failed, ""},
                                              {"identify", RequestStatus::Succeeded, ""}}));
  EXPECT_EQ(record->message, "refused") << "the first failure text stays";
  EXPECT_EQ(record->status, "completed");
  EXPECT_TRUE(record->completed);
  EXPECT_EQ(world.publisher->kinds(), (std::vector<std::string>{"started r1", "completed r1"}));
  EXPECT_EQ(world.activity.events.size(), 2u) << "one activity entry per finished command";

  const auto lines = world.auditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["command_id"], "c1");
  EXPECT_EQ(lines[0]["property"], "identify");
  EXPECT_EQ(lines[0]["result"], "partial");
  EXPECT_EQ(lines[0]["error_message"], "refused");
  EXPECT_EQ(lines[0]["duration_ms"], 500) << "from the earliest start";
  EXPECT_FALSE(lines[0].contains("session_id"));
}

// A label SET is acknowledged without a value and its GET reads the label back: the field is
// listed once, with the read-back's result, in the record and in what is published.
TEST(PropertyUpdateTracker, AFieldComparedAgainKeepsOnlyItsLatestResult) {
  TrackerWorld world;
  const Command set = world.started("c1", "r1", P::rdmDeviceLabel, "Stage left");
  const Command get = world.started("c2", "r1", P::rdmDeviceLabel, "Stage left");
  const Command other = world.started("c3", "r1", P::dmxAddress, 7);
  world.tracker.onCommandCompleted(set, result(Kind::Success));
  world.tracker.onCommandCompleted(other, result(Kind::Success, 7));
  world.tracker.onCommandCompleted(get, result(Kind::Success, "Stage left"));
  world.tracker.onRequestCompleted({"r1", RequestStatus::Succeeded, ""});

  const std::vector<PropertyFieldResult> expected = {
      {"rdmDeviceLabel", RequestStatus::Succeeded, ""},
      {"dmxAddress", RequestStatus::Succeeded, ""}};
  EXPECT_EQ(world.record("r1").value().fields, expected);
  ASSERT_FALSE(world.publisher->published.empty());
  EXPECT_EQ(world.publisher->published.back().record.fields, expected);

  // The other way round a later failure is the field's final word.
  TrackerWorld second;
  const Command first = second.started("c1", "r2", P::rdmDeviceLabel, "A");
  const Command again = second.started("c2", "r2", P::rdmDeviceLabel, "A");
  second.tracker.onCommandCompleted(first, result(Kind::Success, "A"));
  second.tracker.onCommandCompleted(again, result(Kind::Success, "B"));
  EXPECT_EQ(second.record("r2").value().fields,
            (std::vector<PropertyFieldResult>{{"rdmDeviceLabel", RequestStatus::Failed, ""}}));
}

TEST(PropertyUpdateTracker, AuditLineOfAnIdentifyAfter1234AndAHalfMs) {
  TrackerWorld world;
  const Command command = world.started("c1", "r1", P::identify, true);
  world.wall += 12'345'000;  // 1234.5 ms
  world.tracker.onCommandCompleted(command, result(Kind::Success, true));
  world.tracker.onRequestCompleted({"r1", RequestStatus::Succeeded, ""});
  const std::string text = ScratchDir::read(world.dir.path / "commands.log");
  EXPECT_EQ(text, R"({"command_id":"c1","device_id":"dev-c1","duration_ms":1234,)"
                  R"("event":"api.device.identify",)"
                  R"("property":"identify","request_id":"r1","result":"succeeded",)"
                  R"("ts":"2025-12-06T05:46:41Z"})"
                  "\n");
}

TEST(PropertyUpdateTracker, FieldResultsOfObjectsAndArrays) {
  struct Case {
    P property;
    json expected;
    json observed;
    std::vector<PropertyFieldResult> fields;
  } cases[] = {
      {P::artNetPort,
       {{"artNetPort", {{"universe", 3}, {"name", "A"}}}},
       {{"artNetPort", {{"universe", 3}, {"name", "B"}}}},
       {{"artNetPort.name", RequestStatus::Failed, ""},
        {"artNetPort.universe", RequestStatus::Succeeded, ""}}},
      {P::tolvexDmxPorts,
       {{"ports", {1, 2}}},
       {{"ports", {1, 3}}},
       {{"ports[0]", RequestStatus::Succeeded, ""}, {"ports[1]", RequestStatus::Failed, ""}}},
      {P::tolvexDmxPorts,
       {{"ports", {1, 2}}},
       {{"ports", {1}}},
       {{"ports", RequestStatus::Failed, ""}}},
      {P::tolvexDmxPorts,
       {{"ports", {1}}, {"mode", 1}},
       {{"mode", 1}},
       {{"mode", RequestStatus::Succeeded, ""}, {"ports", RequestStatus::Failed, ""}}},
      {P::artNetPort, {{"universe", 3}}, nullptr, {}},
      {P::artNetPort, json::array({1}), json::object(), {}},
      {P::identify, true, true, {{"identify", RequestStatus::Succeeded, ""}}},
      {P::identify, true, nullptr, {{"identify", RequestStatus::Failed, ""}}},
      {P::identify, nullptr, true, {}},
  };
  for (const Case& c : cases) {
    TrackerWorld world;
    const Command command = world.started("c1", "r1", c.property, c.expected);
    world.tracker.onCommandCompleted(command, result(Kind::Success, c.observed));
    EXPECT_EQ(world.record("r1").value().fields, c.fields) << c.expected << " / " << c.observed;
  }
  // The check result's own expected value wins unless it is empty.
  TrackerWorld world;
  const Command command = world.started("c1", "r1", P::artNetPort, {{"universe", 1}});
  CommandCheckResult r = result(Kind::Success, {{"universe", 2}});
  r.expectedValue = json{{"universe", 2}};
  world.tracker.onCommandCompleted(command, r);
  EXPECT_EQ(world.record("r1").value().fields,
            (std::vector<PropertyFieldResult>{{"universe", RequestStatus::Succeeded, ""}}));
}

TEST(PropertyUpdateTracker, SweepAllowancesByProperty) {
  struct Case {
    P property;
    int64_t allowanceSeconds;
  } cases[] = {{P::identify, 15},
               {P::ipConfig, 20},
               {P::ipMode, 20},
               {P::tolvexFirmwareUpdate, 420},
               {P::tolvexWebInterfaceUpdate, 420},
               {P::dmxAddress, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(PropertyUpdateTracker::propertyName(c.property));
    TrackerWorld world;
    world.started("c1", "r1", c.property, nullptr, 1000);
    world.advance(c.allowanceSeconds * 1000 - 1);
    world.tracker.sweepTimeouts(10);
    EXPECT_FALSE(world.record("r1").value().completed);
    world.advance(1);
    world.tracker.sweepTimeouts(10);
    EXPECT_TRUE(world.record("r1").value().completed);
  }
}

TEST(PropertyUpdateTracker, TheSweepEndsAStuckRequestWithoutAnAuditLine) {
  mx::test::CapturedLogLines log;
  TrackerWorld world;
  const Command command = world.started("c1", "r1", P::identify, true, 2000);
  world.tracker.onCommandCompleted(command, result(Kind::KeepWaiting, true));
  world.tracker.updateRequestStatus("r1", "sending", "half way");
  world.advance(15'000);
  world.tracker.sweepTimeouts(10);

  const auto record = world.record("r1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->outcome, RequestStatus::TimedOut);
  EXPECT_EQ(record->message, "Update timed out");
  EXPECT_TRUE(record->fields.empty());
  EXPECT_EQ(record->completedAt, world.wall);
  ASSERT_EQ(world.activity.events.size(), 1u);
  const auto& failed = std::get<PropertyChangeFailedEvent>(world.activity.events[0]);
  EXPECT_EQ(failed.summary, "Identify timed out");
  EXPECT_EQ(failed.reason, "timeout");
  EXPECT_EQ(world.publisher->kinds(),
            (std::vector<std::string>{"started r1", "progress r1", "completed r1"}));
  EXPECT_TRUE(world.auditLines().empty());

  // Nothing changes a completed record; a second sweep finds nothing to do.
  world.tracker.updateRequestStatus("r1", "accepted", "late");
  world.tracker.onCommandCompleted(command, result(Kind::Success, false));
  world.tracker.sweepTimeouts(10);
  EXPECT_EQ(world.record("r1").value().message, "Update timed out");
  EXPECT_TRUE(world.record("r1").value().fields.empty());
  EXPECT_EQ(world.publisher->published.size(), 3u);
  EXPECT_EQ(world.activity.events.size(), 2u) << "the late command still gets its entry";
}

// The coordinator's own verdict on a swept request is still audited, once.
TEST(PropertyUpdateTracker, ALateOutcomeAfterTheSweepWritesOneAuditLine) {
  mx::test::CapturedLogLines log;
  TrackerWorld world;
  world.started("c1", "r1", P::dmxAddress, 5, 1000);
  world.advance(10'000);
  world.tracker.sweepTimeouts(10);
  ASSERT_TRUE(world.record("r1").value().completed);
  world.advance(2'000);
  world.tracker.onRequestCompleted({"r1", RequestStatus::Failed, "NACK"});
  world.tracker.onRequestCompleted({"r1", RequestStatus::Failed, "NACK"});
  world.tracker.onRequestCompleted({"nobody", RequestStatus::Failed, ""});

  const auto lines = world.auditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], "failed");
  EXPECT_EQ(lines[0]["error_message"], "NACK");
  EXPECT_EQ(lines[0]["duration_ms"], 12'000);
  EXPECT_EQ(world.record("r1").value().outcome, RequestStatus::TimedOut) << "the record stays";
  const auto warnings =
      structuredRecords(log, "onRequestCompleted: requestId not found or already completed");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0]["metadata"]["found"], "1");
  EXPECT_EQ(warnings[2]["metadata"]["found"], "0");
  EXPECT_EQ(warnings[2]["request_id"], "nobody");
}

TEST(PropertyUpdateTracker, PruneAfterFiveSecondsOfCompletion) {
  TrackerWorld world;
  world.started("c1", "r1", P::dmxAddress);
  world.tracker.pruneCompleted(5);
  EXPECT_TRUE(world.record("r1")) << "open records are never pruned";
  world.tracker.onRequestCompleted({"r1", RequestStatus::Succeeded, "done"});
  world.advance(4'000);
  world.tracker.pruneCompleted(5);
  EXPECT_EQ(world.tracker.completedRequests().size(), 1u);
  world.advance(1'000);
  world.tracker.pruneCompleted(5);
  EXPECT_TRUE(world.tracker.completedRequests().empty());
  EXPECT_TRUE(world.tracker.requestsForDevice("dev-c1").empty());
}

TEST(PropertyUpdateTracker, MessagesOfCompletion) {
  TrackerWorld world;
  world.started("c1", "r1", P::dmxAddress);
  world.tracker.onRequestCompleted({"r1", RequestStatus::Succeeded, ""});
  EXPECT_EQ(world.record("r1").value().message, "Request completed");
  const Command command = world.started("c2", "r2", P::dmxAddress);
  world.tracker.onCommandCompleted(command, result(Kind::Timeout, nullptr, "no answer"));
  world.tracker.onRequestCompleted({"r2", RequestStatus::TimedOut, ""});
  const auto records = world.tracker.requestsForDevice("dev-c2");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "no answer");
  // A command of a request the tracker never saw leaves no entry.
  world.tracker.onCommandCompleted(Command{}, result(Kind::Success));
  EXPECT_EQ(world.activity.events.size(), 1u);
}

TEST(PropertyUpdateTracker, WithoutAuditLogOrPublisherNothingIsWrittenOrPublished) {
  UIDeviceRegistry registry;
  RecordingActivityLogger activity;
  PropertyUpdateTracker tracker(registry, activity);
  Command command;
  command.requestId = "r1";
  command.commandId = "c1";
  tracker.onCommandStarted(command);
  tracker.onRequestCompleted({"r1", RequestStatus::Succeeded, ""});
  ASSERT_EQ(tracker.completedRequests().size(), 1u);
  EXPECT_GT(tracker.completedRequests()[0].completedAt, 0);
}

// A Sig-Net write waits 60 s for its confirmation: the tracker's 10 s allowance must not end
// it first. Wired to a real coordinator as the runtime does: the tracker observes first.
TEST(PropertyUpdateTracker, ASignetWriteConfirmedAfter54SecondsSucceedsWithItsAuditLine) {
  TrackerWorld world;
  CommandCoordinator coordinator([&] { return world.wall; }, [&] { return world.steady; });
  coordinator.addObserver(&world.tracker);
  Command command = makeCommand("c1", "r1", std::nullopt, 60'000);
  command.property = P::artnetLongName;
  command.deviceId = "dev-c1";
  command.expectedValue = json("Stage");
  ASSERT_TRUE(coordinator.submit(std::move(command)));

  for (int second = 1; second <= 54; ++second) {
    world.advance(1'000);
    coordinator.checkTimeouts();
    world.tracker.sweepTimeouts(10);
    world.tracker.pruneCompleted(5);
  }
  ASSERT_TRUE(world.record("r1"));
  ASSERT_FALSE(world.record("r1").value().completed);
  CommandCheckResult confirmed = result(Kind::Success, json("Stage"));
  ASSERT_TRUE(coordinator.completeCommand("c1", confirmed));

  const auto record = world.record("r1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->outcome, RequestStatus::Succeeded);
  const auto lines = world.auditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], "succeeded");
  EXPECT_EQ(lines[0]["duration_ms"], 54'000);

  // A request whose command never answers is swept 5 s after that command's deadline.
  Command silent = makeCommand("c2", "r2", std::nullopt, 0);
  silent.property = P::artnetLongName;
  silent.deviceId = "dev-c1";
  ASSERT_TRUE(coordinator.submit(std::move(silent)));
  world.advance(10'000);
  world.tracker.sweepTimeouts(10);
  EXPECT_EQ(world.tracker.completedRequests().size(), 2u) << "no deadline: the allowance";
}

// The publisher and the activity logger are called with the tracker's mutex released, so
// they may read the tracker back (a held non-recursive mutex would deadlock here).
TEST(PropertyUpdateTracker, CalleesMayReadTheTrackerBack) {
  struct ReadingBack : IDeviceUpdateEventPublisher, IDeviceActivityLogger {
    PropertyUpdateTracker* tracker = nullptr;
    std::vector<size_t> seen;
    void publishStarted(const PropertyUpdateRecord&) override { read(); }
    void publishProgress(const PropertyUpdateRecord&) override { read(); }
    void publishCompleted(const PropertyUpdateRecord&) override { read(); }
    void onEvent(DeviceActivityEvent) override { read(); }
    void read() { seen.push_back(tracker->completedRequests().size()); }
  };
  UIDeviceRegistry registry;
  ReadingBack callee;
  int64_t steady = kSecond;
  PropertyUpdateTracker tracker(
      registry, callee, [] { return int64_t(1); }, [&] { return steady; });
  callee.tracker = &tracker;
  tracker.setEventPublisher(std::shared_ptr<IDeviceUpdateEventPublisher>(
      std::shared_ptr<void>(), static_cast<IDeviceUpdateEventPublisher*>(&callee)));
  Command command;
  command.requestId = "r1";
  command.property = P::identify;
  tracker.onCommandStarted(command);
  tracker.updateRequestStatus("r1", "sending", "");
  tracker.onCommandCompleted(command, result(Kind::Success, true));
  tracker.onRequestCompleted({"r1", RequestStatus::Succeeded, ""});
  command.requestId = "r2";
  tracker.onCommandStarted(command);
  steady += 15 * kSecond;
  tracker.sweepTimeouts(10);
  EXPECT_EQ(callee.seen, (std::vector<size_t>{0, 0, 0, 1, 1, 2, 2}));
}

}  // namespace
