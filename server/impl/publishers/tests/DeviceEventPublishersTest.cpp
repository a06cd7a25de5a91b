#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "DeviceUpdateEventPublisher.h"
#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"
#include "NotificationPublisher.h"

namespace mx::ws {
namespace {

using nlohmann::json;

// Topics with their sessions as the test sets them; every lookup is noted.
class FakeStore : public IWsSubscriptionStore {
 public:
  bool subscribe(const std::string& topic, const std::string& id) override {
    topics[topic].push_back(id);
    return true;
  }
  void unsubscribe(const std::string&, const std::string&) override {}
  void removeSession(const std::string&) override {}
  std::vector<std::string> subscribers(const std::string& topic) override {
    lookups.push_back(topic);
    auto it = topics.find(topic);
    return it == topics.end() ? std::vector<std::string>{} : it->second;
  }
  std::map<std::string, std::vector<std::string>> topics;
  std::vector<std::string> lookups;
};

class RecordingBroadcaster : public IWsBroadcaster {
 public:
  void broadcast(const std::vector<std::string>& ids, const std::string& text) override {
    sent.emplace_back(ids, text);
  }
  std::vector<std::pair<std::vector<std::string>, std::string>> sent;
};

// 2026-03-04T05:06:07Z in the tracker's 100-ns ticks.
constexpr int64_t kStarted = 1772600767LL * 10'000'000;
constexpr int64_t kCompleted = (1772600767LL + 3) * 10'000'000 + 9'999'999;

PropertyUpdateRecord record() {
  PropertyUpdateRecord r;
  r.requestId = "req-7";
  r.deviceId = "dev-1";
  r.property = DevicePropertyType::rdmDeviceLabel;
  r.event = "api.device.property_change";
  r.startedAt = kStarted;
  r.completedAt = kCompleted;
  return r;
}

TEST(DeviceEventPublishersTest, EventTextsAreExact) {
  PropertyUpdateRecord started = record();
  started.status = "sending";

  PropertyUpdateRecord done = record();
  done.status = "completed";
  done.outcome = RequestStatus::PartiallySucceeded;
  done.message = "One field differs";
  done.fields = {{"label", RequestStatus::Succeeded, ""},
                 {"universe", RequestStatus::Failed, "read back 3"}};

  EXPECT_EQ(buildDeviceUpdateEvent(started, false),
            R"({"id":"","op":"device/update/completed","payload":{"completed":false,)"
            R"("deviceId":"dev-1","phase":"sending","property":"rdmDeviceLabel",)"
            R"("requestId":"req-7","startedAt":"2026-03-04T05:06:07Z"},"type":"event"})");
  EXPECT_EQ(buildDeviceUpdateEvent(done, true),
            R"({"id":"","op":"device/update/completed","payload":{"completed":true,)"
            R"("completedAt":"2026-03-04T05:06:10Z","deviceId":"dev-1",)"
            R"("fields":[{"message":"","name":"label","result":"success"},)"
            R"({"message":"read back 3","name":"universe","result":"failure"}],)"
            R"("message":"One field differs","phase":"completed","property":"rdmDeviceLabel",)"
            R"("requestId":"req-7","result":"partial_success",)"
            R"("startedAt":"2026-03-04T05:06:07Z"},"type":"event"})");
  EXPECT_EQ(buildNotificationEvent("Rig reset"),
            R"({"id":"","op":"notifications/live","payload":{"message":"Rig reset"},)"
            R"("type":"event"})");
}

TEST(DeviceEventPublishersTest, PayloadMembersFollowTheMoment) {
  struct Case {
    const char* name;
    RequestStatus outcome;
    std::string phase, message;
    bool completed;
    const char* result;  // null: no "result"
  };
  const Case cases[] = {
      {"started, no phase or message", RequestStatus::Succeeded, "", "", false, nullptr},
      {"progress", RequestStatus::Succeeded, "verifying", "Reading back", false, nullptr},
      {"success without fields", RequestStatus::Succeeded, "", "", true, "success"},
      {"timeout", RequestStatus::TimedOut, "", "Update timed out", true, "timeout"},
      {"failure", RequestStatus::Failed, "", "", true, "failure"},
      {"unknown outcome", static_cast<RequestStatus>(42), "", "", true, "failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PropertyUpdateRecord r = record();
    r.outcome = c.outcome;
    r.status = c.phase;
    r.message = c.message;
    const json payload = json::parse(buildDeviceUpdateEvent(r, c.completed))["payload"];
    EXPECT_EQ(payload["completed"], c.completed);
    EXPECT_EQ(payload.contains("phase"), !c.phase.empty());
    EXPECT_EQ(payload.contains("message"), !c.message.empty());
    EXPECT_EQ(payload.contains("completedAt"), c.completed);
    if (c.result) {
      EXPECT_EQ(payload["result"], c.result);
      EXPECT_EQ(payload["fields"], json::array());
    } else {
      EXPECT_FALSE(payload.contains("result"));
      EXPECT_FALSE(payload.contains("fields"));
    }
  }
}

TEST(DeviceEventPublishersTest, PublishersSendOneTextToTheirTopicOnly) {
  test::CapturedLogLines logs;
  FakeStore store;
  RecordingBroadcaster broadcaster;
  DeviceUpdateEventPublisher updates(&store, &broadcaster);
  NotificationPublisher notifications(&store, &broadcaster);

  // Nobody listens: one debug record, nothing sent.
  updates.publishCompleted(record());
  notifications.publish("ignored");
  EXPECT_TRUE(broadcaster.sent.empty());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].severity, OVLogging::Severity::debug);
  EXPECT_EQ(logs.linesWith("DeviceUpdateEvent: no subscribers").size(), 1u);
  EXPECT_EQ(store.lookups, (std::vector<std::string>{kDeviceUpdateTopic, kNotificationTopic}));

  store.subscribe(kNotificationTopic, "ws-1");
  store.subscribe(kNotificationTopic, "ws-2");
  store.subscribe(kDeviceUpdateTopic, "ws-3");

  notifications.publish("");
  ASSERT_EQ(broadcaster.sent.size(), 1u);
  EXPECT_EQ(broadcaster.sent[0].first, (std::vector<std::string>{"ws-1", "ws-2"}));
  EXPECT_EQ(json::parse(broadcaster.sent[0].second)["payload"], json({{"message", ""}}));

  PropertyUpdateRecord r = record();
  r.fields = {{"label", RequestStatus::Succeeded, ""}};
  updates.publishStarted(r);
  updates.publishProgress(r);
  updates.publishCompleted(r);
  ASSERT_EQ(broadcaster.sent.size(), 4u);
  const bool expected[] = {false, false, true};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(broadcaster.sent[1 + i].first, (std::vector<std::string>{"ws-3"}));
    EXPECT_EQ(json::parse(broadcaster.sent[1 + i].second)["payload"]["completed"], expected[i]);
  }
  auto publishing = logs.linesWith("DeviceUpdateEvent: publishing");
  EXPECT_EQ(publishing.size(), 3u);
  EXPECT_EQ(logs.linesWith("[label=success]").size(), 1u);  // the completed one only
  EXPECT_NE(publishing[0].find("\"origin\":\"api.device.property_change\""), std::string::npos);
}

// Records are built only for a logger that takes them: at info the publishing record stays
// and the debug one goes; nothing in the sent text depends on the logger.
TEST(DeviceEventPublishersTest, LoggerAtInfoKeepsThePublishingRecordOnly) {
  test::CapturedLogLines logs;
  OVLogging::Logger::get()->setMaxSeverity(OVLogging::Severity::info);
  FakeStore store;
  RecordingBroadcaster broadcaster;
  DeviceUpdateEventPublisher updates(&store, &broadcaster);
  updates.publishCompleted(record());
  EXPECT_TRUE(logs.records().empty());
  store.subscribe(kDeviceUpdateTopic, "ws-3");
  updates.publishCompleted(record());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].severity, OVLogging::Severity::info);
  ASSERT_EQ(broadcaster.sent.size(), 1u);
  EXPECT_EQ(broadcaster.sent[0].second, buildDeviceUpdateEvent(record(), true));
}

}  // namespace
}  // namespace mx::ws
