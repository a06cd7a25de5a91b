// The firmware-state and file-transfer progress events over a scripted subscription store,
// a recording broadcaster and a device controller that counts what it is asked.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "../websocket/IWsBroadcaster.h"  // the server front end's, not the DMX monitor's
#include "../websocket/IWsSubscriptionStore.h"
#include "FakeDeviceController.h"
#include "RuntimeEventPublishers.h"

namespace {

using nlohmann::json;
using namespace mx::runtime;

// Feeds the two publish functions from fakes and checks which frames come out, to whom and with
// what content. The subscription store answers from a map, the broadcaster parses and keeps what
// it is given, and the device controller counts its reads. Both tests run a table and build new
// fakes for every row, so counts and frames belong to one row alone.
class TopicSubscribers : public mx::ws::IWsSubscriptionStore {
 public:
  std::map<std::string, std::vector<std::string>> topics;
  bool subscribe(const std::string& topic, const std::string& session) override {
    topics[topic].push_back(session);
    return true;
  }
  void unsubscribe(const std::string&, const std::string&) override {}
  void removeSession(const std::string&) override {}
  // The lookup uses find rather than the index operator, so asking about a topic does not add it
  // to the map. An unknown topic gives an empty list.
  std::vector<std::string> subscribers(const std::string& topic) override {
    auto found = topics.find(topic);
    return found == topics.end() ? std::vector<std::string>{} : found->second;
  }
};

// Parsing on arrival doubles as a check: text that is not valid JSON, or not valid UTF-8, throws
// here and is not recorded.
class SentFrames : public mx::ws::IWsBroadcaster {
 public:
  struct Frame {
    std::vector<std::string> sessions;
    json envelope;
  };
  std::vector<Frame> frames;
  void broadcast(const std::vector<std::string>& sessions, const std::string& text) override {
    frames.push_back({sessions, json::parse(text)});
  }
};

// Answers with the data a test has put into snapshot and batch. The counters show whether the
// publisher asked at all, which it should do only for a topic somebody follows.
class SessionDevices : public mx::test::FakeDeviceController {
 public:
  mx::impl::FirmwareUpdateSessionSnapshot snapshot;
  mx::impl::QuietUpdateSessionStatus batch;
  int snapshotReads = 0;
  int batchReads = 0;
  // The copy is stamped with the id that was asked for, so the deviceId in the payload proves that
  // the publisher passed the right one.
  mx::impl::FirmwareUpdateSessionSnapshot getFirmwareUpdateSession(const std::string& id) override {
    ++snapshotReads;
    auto copy = snapshot;
    copy.deviceId = id;
    return copy;
  }
  mx::impl::QuietUpdateSessionStatus getQuietUpdateSession() override {
    ++batchReads;
    return batch;
  }
};

// One row: who subscribes, which device is published, and what follows from it. The sentTopics are
// in sending order, the device topic before the session topic.
struct FirmwareCase {
  const char* name;
  std::vector<std::string> subscribedTopics;
  std::string deviceId;
  std::string result;
  std::string message = "writing";
  std::vector<std::string> sentTopics;
  int snapshotReads;
  int batchReads;
};

TEST(RuntimeEventPublishers, FirmwareStateEvents) {
  const std::string device = "device/firmware-state/d1";
  const std::string session = "server/firmware-update-session";
  // With both topics subscribed, each source is read once. With an empty device id or only the
  // session topic, the device snapshot is not read.
  const FirmwareCase cases[] = {
      {"nobody subscribed: nothing is read", {}, "d1", "", "writing", {}, 0, 0},
      {"both topics", {device, session}, "d1", "", "writing", {device, session}, 1, 1},
      {"only the session topic", {session}, "d1", "", "writing", {session}, 0, 1},
      {"an empty device id sends only the session",
       {device, session},
       "",
       "",
       "writing",
       {session},
       0,
       1},
      {"another device's topic is not sent",
       {"device/firmware-state/d2"},
       "d1",
       "",
       "writing",
       {},
       0,
       0},
      {"a known result", {device}, "d1", "ok", "writing", {device}, 1, 0},
      {"broken UTF-8 in a device text", {device}, "d1", "", "bad \xC3\x28 text", {device}, 1, 0},
  };
  for (const FirmwareCase& c : cases) {
    SCOPED_TRACE(c.name);
    TopicSubscribers subscriptions;
    for (const std::string& topic : c.subscribedTopics) subscriptions.subscribe(topic, "s1");
    SentFrames sent;
    SessionDevices devices;
    // The values go in by position, in the order of the struct's fields. The first, the device id,
    // stays empty because the fake fills it in when it is read.
    devices.snapshot = {"",        "req-1",    "firmware", "upload", "write",    c.result,
                        c.message, "10.0.0.5", "1.2",      "3.4",    "connected"};
    devices.batch.active = true;
    devices.batch.sessionId = "batch-1";
    devices.batch.progress = 40;
    devices.batch.items = {
        {"d1", "req-1", "firmware", "upload", "write", "writing", "fw.bin", "web.bin", 40}};

    ASSERT_NO_THROW(publishFirmwareState(subscriptions, sent, devices, c.deviceId));
    EXPECT_EQ(devices.snapshotReads, c.snapshotReads);
    EXPECT_EQ(devices.batchReads, c.batchReads);
    std::vector<std::string> topics;
    for (const auto& frame : sent.frames) {
      topics.push_back(frame.envelope["op"]);
      EXPECT_EQ(frame.sessions, std::vector<std::string>{"s1"});
      EXPECT_EQ(frame.envelope["id"], "");
      EXPECT_EQ(frame.envelope["type"], "event");
      const json& payload = frame.envelope["payload"];
      if (frame.envelope["op"] == device) {
        EXPECT_EQ(payload["deviceId"], "d1");
        EXPECT_EQ(payload["ipAddress"], "10.0.0.5");
        // An empty result is left out of the payload altogether instead of being sent as an empty
        // text.
        EXPECT_EQ(payload.contains("result"), !c.result.empty());
        if (!c.result.empty()) {
          EXPECT_EQ(payload["result"], c.result);
        }
        EXPECT_EQ(payload["message"].get<std::string>().find('\xC3'), std::string::npos);
        if (c.message != "writing") {
          // The byte C3 opens a two-byte sequence, but 28, the character (, cannot continue it. So
          // C3 alone becomes the replacement character U+FFFD, written EF BF BD, and the ( stays.
          EXPECT_EQ(payload["message"], "bad \xEF\xBF\xBD( text");
        }
      } else {
        // The payload is compared as a whole, so an extra or a missing field fails too. The items
        // are a list with one object.
        EXPECT_EQ(payload, (json{{"active", true},
                                 {"sessionId", "batch-1"},
                                 {"progress", 40},
                                 {"items",
                                  {{{"deviceId", "d1"},
                                    {"requestId", "req-1"},
                                    {"kind", "firmware"},
                                    {"stage", "upload"},
                                    {"phase", "write"},
                                    {"message", "writing"},
                                    {"firmwareFilename", "fw.bin"},
                                    {"webFilename", "web.bin"},
                                    {"progress", 40}}}}}));
      }
    }
    // Comparing the lists catches a missing, an extra and a misordered frame alike.
    EXPECT_EQ(topics, c.sentTopics);
  }
}

TEST(RuntimeEventPublishers, FileTransferProgress) {
  // The last part of the topic is the document's own deviceId, so a document without a usable one
  // has no topic to go to.
  const std::string topic = "device/rdm-ftc/progress/d7";
  struct Case {
    const char* name;
    json document;
    bool subscribed;
    bool sent;
  };
  // The rows with an unusable id or no object do have a subscriber for d7, so it is the document
  // that keeps them from being sent.
  const Case cases[] = {
      {"sent as given", {{"deviceId", "d7"}, {"percent", 30}, {"state", "sending"}}, true, true},
      {"no subscriber", {{"deviceId", "d7"}, {"percent", 30}}, false, false},
      {"no device id", {{"percent", 30}}, true, false},
      {"an empty device id", {{"deviceId", ""}, {"percent", 30}}, true, false},
      {"a device id that is no text", {{"deviceId", 7}, {"percent", 30}}, true, false},
      {"not an object", json::array({1, 2}), true, false},
      {"broken UTF-8 in the document", {{"deviceId", "d7"}, {"note", "x\xFF"}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopicSubscribers subscriptions;
    if (c.subscribed) subscriptions.subscribe(topic, "s9");
    SentFrames sent;
    // A document that cannot be sent is dropped silently, with neither an exception nor a frame.
    ASSERT_NO_THROW(publishRdmFtcProgress(subscriptions, sent, c.document));
    // This check is fatal because the first frame is read below.
    ASSERT_EQ(sent.frames.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    const json& envelope = sent.frames[0].envelope;
    EXPECT_EQ(envelope["id"], "");
    EXPECT_EQ(envelope["type"], "event");
    EXPECT_EQ(envelope["op"], topic);
    // The byte FF never occurs in UTF-8 and is replaced in the frame, so this row cannot be
    // compared with its own document.
    if (c.document.contains("note"))
      EXPECT_EQ(envelope["payload"]["note"], "x\xEF\xBF\xBD");
    else
      EXPECT_EQ(envelope["payload"], c.document);
  }
}

}  // namespace
