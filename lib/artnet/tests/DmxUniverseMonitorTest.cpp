/*
 * Checks the DMX universe monitor from subscription to published document. Frames enter through
 * the same inputs the controller uses, the monitor's pass is called by hand, and fakes keep what
 * it sends to WebSocket sessions and to the history. Three clocks are injected and moved together,
 * so time limits, time-outs and statistics can be checked to the millisecond. A subscription has
 * to be in the fake store before a pass runs, because the pass drops universes that nobody
 * watches. One test runs the monitor's own thread instead and waits for its document in real time.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "CapturedLogLines.h"
#include "DmxUniverseMonitor.h"
#include "IDmxLiveDevices.h"
#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"
#include "ObservedUniverseRegistry.h"
#include "SacnFixtures.h"
#include "UniverseInputTable.h"

namespace {

using namespace sacn_test;
using Json = nlohmann::json;

constexpr int64_t kMonitorMs = 1'000'000;                      // nanoseconds
constexpr int64_t kWallStart = 17'000'000'000'000'000;  // 100 ns ticks

// Stands in for the store that the monitor asks at each pass who is watching a topic. The mutex is
// needed because the monitor can also run on its own thread.
class FakeSubscriptions : public IWsSubscriptionStore {
 public:
  std::vector<std::string> subscribers(const std::string& topic) const override {
    std::lock_guard lock(mutex);
    auto it = topics.find(topic);
    return it == topics.end() ? std::vector<std::string>{}
                              : std::vector<std::string>(it->second.begin(), it->second.end());
  }
  void add(const std::string& topic, const std::string& session) {
    std::lock_guard lock(mutex);
    topics[topic].insert(session);
  }
  void remove(const std::string& topic, const std::string& session) {
    // Removing the last session leaves the topic with an empty set; subscribers() then returns an
    // empty list, the same as for a topic never seen.
    std::lock_guard lock(mutex);
    topics[topic].erase(session);
  }
  mutable std::mutex mutex;
  std::map<std::string, std::set<std::string>> topics;
};

class FakeBroadcaster : public IWsBroadcaster {
 public:
  void broadcast(const std::string& text, const std::vector<std::string>& sessions) override {
    std::lock_guard lock(mutex);
    // The text is parsed on arrival, so a document that is not valid JSON throws here and cannot
    // go unnoticed.
    sent.push_back({Json::parse(text), sessions});
  }
  // Returns copies in the order they were sent, so a test can keep reading them while further
  // passes add documents.
  std::vector<Json> documentsFor(const std::string& op) {
    std::lock_guard lock(mutex);
    std::vector<Json> found;
    for (const auto& [document, sessions] : sent) {
      if (document["op"] == op) found.push_back(document);
    }
    return found;
  }
  std::mutex mutex;
  std::vector<std::pair<Json, std::vector<std::string>>> sent;
};

class FakeHistory : public IUniverseHistoryRepository {
 public:
  void insertMany(const std::string& rigId,
                  const std::vector<UniverseHistorySample>& samples) override {
    // Every call is kept as one entry, so a test can tell one batch of many samples from many
    // batches.
    calls.push_back({rigId, samples});
  }
  std::vector<std::pair<std::string, std::vector<UniverseHistorySample>>> calls;
};

// Starts with no data at all, so tests that set nothing also run the monitor against a null
// snapshot. With `fail` set, the call throws instead.
class FakeLiveProvider : public IDmxLiveDevices {
 public:
  std::shared_ptr<const NetworkLiveData> getLiveData() override {
    if (fail) throw std::runtime_error("snapshot unavailable");
    return data;
  }
  std::shared_ptr<const NetworkLiveData> data;
  bool fail = false;
};

// Accepts every tap, counting them per address.
class CountingTapHost : public IUniverseTapHost {
 public:
  bool addUniverseTap(UniverseAddress address, UniverseGraphNode* node) override {
    if (refuse) return false;
    // A set per address means that the same node added twice counts once; total() thus gives the
    // taps really held and not the number of calls.
    taps[address.toNumber()].insert(node);
    return true;
  }
  void removeUniverseTap(UniverseAddress address, UniverseGraphNode* node) override {
    taps[address.toNumber()].erase(node);
  }
  size_t total() const {
    size_t count = 0;
    for (const auto& [address, nodes] : taps) count += nodes.size();
    return count;
  }
  bool refuse = false;
  std::map<uint32_t, std::set<UniverseGraphNode*>> taps;
};

// A universe graph with the controller's inputs and a monitor over fakes, on injected clocks.
class DmxUniverseMonitorTest : public ::testing::Test {
 protected:
  // The registry gets its fake socket before any test subscribes, so joining an sACN group has
  // somewhere to go.
  DmxUniverseMonitorTest() { memberships.setSocket(&socket); }

  // The monitor keeps pointers to the fixture's fakes and clocks that read its members, so it must
  // not outlive the fixture. Tests hold it in a local variable, which is gone before the fixture
  // is.
  std::unique_ptr<DmxUniverseMonitor> makeMonitor(IUniverseTapHost* taps,
                                                  DmxUniverseMonitor::Options options = {},
                                                  IUniverseHistoryRepository* history = nullptr) {
    return std::make_unique<DmxUniverseMonitor>(
        DmxUniverseMonitor::Collaborators{&live, taps, &subscriptions, &broadcaster, history,
                                          &observed},
        options,
        DmxUniverseMonitor::Clocks{[this] { return monoNow; }, [this] { return wallNow; },
                                   [] { return std::string("rig-7"); }});
  }

  // A client subscribing as the WebSocket adapter does: the store first, then the monitor.
  DmxUniverseMonitor::SubscriptionResult subscribe(DmxUniverseMonitor& monitor,
                                                   const std::string& topic,
                                                   const std::string& session = "s1") {
    subscriptions.add(topic, session);
    auto result = monitor.subscribe(topic, session);
    // A refused subscription is taken out of the store again, so later passes and the session's
    // count do not see a topic that was never granted.
    if (!result.ok) subscriptions.remove(topic, session);
    return result;
  }

  // Each clock counts in its own unit: nanoseconds for the monitor, 100 ns ticks for wall time and
  // microseconds for the graph. A step of 25 ms adds 25,000,000, 250,000 and 25,000. Moving just
  // one of them would make time-outs and statistics disagree.
  void advanceMs(int64_t ms) {
    monoNow += ms * kMonitorMs;
    wallNow += ms * 10'000;
    graphNow += ms * 1000;
  }

  void sendArtDmx(uint16_t portAddress, std::vector<uint8_t> slots, uint8_t sequence = 0) {
    // The Art-Net engine's ArtDmx intake: the registered Art-Net input of the Port-Address.
    auto* input = dynamic_cast<ArtNetInput*>(
        manager.findOwner({UniverseAddress::ArtNetInputKind, 0, portAddress}));
    // Without a registered input the frame goes nowhere, just as when no one has subscribed to
    // that universe; a test that forgets to subscribe gets no error here.
    if (input) input->inputUniverse(uint16_t(slots.size()), slots.data(), kSourceA, sequence);
  }

  int64_t monoNow = 5'000 * kMonitorMs;
  int64_t wallNow = kWallStart;
  // Declared before the manager because the manager's clock reads it; members are built in the
  // order they are declared.
  int64_t graphNow = kStart;
  UniverseManager manager{[this] { return graphNow; }};
  fakes::FakeUdpSocket socket;
  SacnMulticastRegistry memberships;
  UniverseInputTable inputs{&memberships};
  FakeSubscriptions subscriptions;
  FakeBroadcaster broadcaster;
  FakeLiveProvider live;
  FakeObservedRegistry observed;
};

TEST(DmxUniverseTopic, ParsesTheFourProtocolWordsWithinTheirRanges) {
  struct Case {
    const char* topic;
    bool ok;
    UniverseAddress address;
  };
  // Art-Net accepts 0 to 32767, sACN 1 to 63999, and the protocol words must match in lower case.
  // The long numbers guard against overflow: 65536 cut to 16 bits would be 0, a valid Art-Net
  // universe, so it must be refused and not wrapped.
  const Case cases[] = {
      {"network/dmx-universe/artnet/0", true, {10, 0, 0}},
      {"network/dmx-universe/artnet/32767", true, {10, 0, 32767}},
      {"network/dmx-universe/artnet/32768", false, {}},
      {"network/dmx-universe/sacn/1", true, {5, 0, 1}},
      {"network/dmx-universe/sacn/63999", true, {5, 0, 63999}},
      {"network/dmx-universe/sacn/0", false, {}},
      {"network/dmx-universe/sacn/64000", false, {}},
      {"network/dmx-universe/signet/12", true, {6, 0, 12}},
      {"network/dmx-universe/signet-preview/12", true, {6, 1, 12}},
      {"network/dmx-universe/signet-preview/0", false, {}},
      {"network/dmx-universe/sACN/1", false, {}},
      {"network/dmx-universe/ArtNet/1", false, {}},
      {"network/dmx-universe/sacn/1a", false, {}},
      {"network/dmx-universe/sacn/", false, {}},
      {"network/dmx-universe/sacn/+1", false, {}},
      {"network/dmx-universe/sacn/1/", false, {}},
      {"network/dmx-universe/artnet/065536", false, {}},
      {"network/dmx-universe/artnet/99999999999", false, {}},
      {"network/dmx-universe/dmx/1", false, {}},
      {"network/dmx-universe/sacn", false, {}},
      {" network/dmx-universe/sacn/1", false, {}},
  };
  for (const Case& c : cases) {
    const auto parsed = DmxUniverseMonitor::parseUniverseTopic(c.topic);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.topic;
    // The address is compared only when a value is there; a wrong refusal has already failed the
    // check above, and reading an empty optional would be undefined.
    if (parsed && c.ok) {
      EXPECT_EQ(parsed->address, c.address) << c.topic;
    }
  }
  EXPECT_TRUE(DmxUniverseMonitor::isOverviewTopic("network/dmx-overview"));
  EXPECT_FALSE(DmxUniverseMonitor::isOverviewTopic("network/dmx-overview/"));
  // This check looks at the beginning of the topic alone. Whether the rest names a real universe
  // is decided by parseUniverseTopic().
  EXPECT_TRUE(DmxUniverseMonitor::isUniverseTopic("network/dmx-universe/anything"));
  EXPECT_FALSE(DmxUniverseMonitor::isUniverseTopic("network/live"));
}

TEST_F(DmxUniverseMonitorTest, SubscriptionErrorsComeWithTheirCodesAndChangeNothing) {
  auto monitor = makeMonitor(&inputs);
  // sACN universe 0 is outside the range, so the topic is refused while it is parsed, before any
  // input is touched.
  auto bad = subscribe(*monitor, "network/dmx-universe/sacn/0");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.code, "BAD_SUBSCRIPTION");
  EXPECT_EQ(bad.message, "Invalid DMX universe subscription");

  // No Sig-Net support: no input can take the universe.
  auto refused = subscribe(*monitor, "network/dmx-universe/signet/3");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, "ATTACH_FAILED");
  EXPECT_EQ(refused.message, "Unable to subscribe to requested DMX universe");
  // Neither refusal may leave an entry behind, or a failed request would use up capacity.
  EXPECT_EQ(monitor->monitoredCount(), 0u);
}

// A 64-universe show: one session watches 64 sACN and another 64 Art-Net universes on the
// controller's own inputs; only the session limit refuses the 65th.
TEST_F(DmxUniverseMonitorTest, EveryUniverseOfA64UniverseShowCanBeWatched) {
  auto monitor = makeMonitor(&inputs);
  for (uint16_t u = 1; u <= 64; ++u) {
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/" + std::to_string(u)).ok) << u;
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/" + std::to_string(u), "s2").ok)
        << u;
  }
  // Session s1 already holds its 64 sACN topics. The 64 Art-Net topics belong to s2, so the
  // refusal shows that the limit counts per session and that the monitor as a whole has room for
  // 128.
  EXPECT_EQ(subscribe(*monitor, "network/dmx-universe/sacn/65").code, "CAPACITY_LIMIT");
  EXPECT_EQ(monitor->monitoredCount(), 128u);
  memberships.applyMemberships();
  // Only the sACN half needs multicast groups, so 64 are joined and not 128. The joins take effect
  // in applyMemberships(), which therefore has to run before the count.
  EXPECT_EQ(memberships.joinedGroups().size(), 64u);
  // The highest Art-Net universe gets a frame of two slots, and the length of 2 in its document
  // proves that the data arrived there and that it is not the empty first document.
  sendArtDmx(64, {7, 8});
  monitor->runPass();
  bool seen = false;
  for (const auto& [document, sessions] : broadcaster.sent) {
    if (document["op"] == "network/dmx-universe/artnet/64" && document["payload"]["length"] == 2)
      seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST_F(DmxUniverseMonitorTest, ASessionHoldsAtMostItsLimitOfUniverseTopics) {
  CountingTapHost taps;
  auto monitor = makeMonitor(&taps);
  for (int u = 1; u <= 64; ++u)
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/" + std::to_string(u)).ok) << u;
  auto limited = subscribe(*monitor, "network/dmx-universe/artnet/65");
  EXPECT_FALSE(limited.ok);
  EXPECT_EQ(limited.code, "CAPACITY_LIMIT");
  EXPECT_EQ(limited.message, "DMX universe monitor subscription limit reached");
  // Asking again for a topic the session already holds is granted at the limit, because it adds
  // nothing to the count.
  EXPECT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/12").ok);
  // Another session is not held to the first one's topics.
  EXPECT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/65", "s2").ok);
  // A monitor-side caller without a session id is not limited.
  EXPECT_TRUE(monitor->subscribe("network/dmx-universe/artnet/66", "").ok);
  // Universes 1 to 64, then 65 for the second session and 66 for the caller without an id: one tap
  // each. The repeated 12 added none.
  EXPECT_EQ(taps.total(), 66u);
}

TEST_F(DmxUniverseMonitorTest, TheMonitorWatchesAtMostItsCapacityOfUniverses) {
  CountingTapHost taps;
  DmxUniverseMonitor::Options options;
  options.universeCapacity = 3;
  // A session limit of 0 means no limit, so a refusal below can come only from the capacity of the
  // whole monitor.
  options.sessionLimit = 0;
  auto monitor = makeMonitor(&taps, options);
  for (int u = 1; u <= 3; ++u)
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/" + std::to_string(u)).ok);
  // This session holds no topic yet, but a fourth universe would be one too many for everybody.
  EXPECT_EQ(subscribe(*monitor, "network/dmx-universe/sacn/4", "s2").code, "CAPACITY_LIMIT");
  // Universe 2 is already watched, so a second session shares its tap and needs no further place;
  // the total stays at three.
  EXPECT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/2", "s2").ok);
  EXPECT_EQ(taps.total(), 3u);
}

TEST_F(DmxUniverseMonitorTest, TheFirstDocumentGoesOutBeforeAnyFrame) {
  auto monitor = makeMonitor(&inputs);
  ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/1").ok);
  // A new subscriber gets a document at once, even if no frame was ever received, so that a client
  // has something to show.
  monitor->runPass();
  ASSERT_EQ(broadcaster.sent.size(), 1u);
  const auto& [document, sessions] = broadcaster.sent[0];
  EXPECT_EQ(sessions, std::vector<std::string>{"s1"});
  EXPECT_EQ(document["id"], "");
  EXPECT_EQ(document["type"], "event");
  EXPECT_EQ(document["op"], "network/dmx-universe/sacn/1");
  const Json& payload = document["payload"];
  EXPECT_EQ(payload["protocol"], "sacn");
  EXPECT_EQ(payload["universeId"], 1);
  // Length 0 says that nothing was received, while the slots are still filled up to 512 zeros; a
  // client can rely on the full width. The statistics are null and not zero, as there was no
  // interval to measure.
  EXPECT_EQ(payload["length"], 0);
  EXPECT_EQ(payload["stale"], false);
  EXPECT_TRUE(payload["stats"].is_null());
  ASSERT_EQ(payload["slots"].size(), 512u);
  for (const Json& slot : payload["slots"]) EXPECT_EQ(slot, 0);
  monitor->runPass();
  EXPECT_EQ(broadcaster.sent.size(), 1u);  // nothing changed
}

// sACN frames from the network through the port to the monitor: documents at most every
// 50 ms, statistics from the frame intervals.
TEST_F(DmxUniverseMonitorTest, FramesEvery25MsArePublishedAtMostEvery50MsAt40PerSecond) {
  auto monitor = makeMonitor(&inputs);
  ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/1").ok);
  monitor->runPass();
  SacnDispatcher dispatcher;
  uint8_t sequence = 0;
  int64_t lastDocumentAt = -1;
  // 80 frames 25 ms apart cover 2 s, and a pass follows each one. With at most one document in 50
  // ms roughly every second pass publishes, about 40 documents in all, which the bounds 39 and 42
  // allow for.
  for (int i = 0; i < 80; ++i) {  // 2 s of frames
    const auto packet = dataPacket(
        {.cid = cidOf(1), .sequence = ++sequence, .universe = 1, .slots = ramp(512, uint8_t(i))});
    dispatcher.handleBuffer(packet.data(), packet.size(), ConnectionInfo{});
    const size_t before = broadcaster.sent.size();
    monitor->runPass();
    if (broadcaster.sent.size() > before) {
      if (lastDocumentAt >= 0) {
        // The gap is measured between passes that really sent something, so the limit holds for
        // each pair of neighbouring documents and not just on average.
        EXPECT_GE(monoNow - lastDocumentAt, 50 * kMonitorMs);
      }
      lastDocumentAt = monoNow;
    }
    advanceMs(25);
  }
  const auto documents = broadcaster.documentsFor("network/dmx-universe/sacn/1");
  EXPECT_GE(documents.size(), 39u);
  EXPECT_LE(documents.size(), 42u);
  const Json& last = documents.back()["payload"];
  EXPECT_EQ(last["length"], 512);
  const Json& stats = last["stats"];
  // One frame every 25 ms makes 1000 / 25 = 40 per second; minimum, maximum and mean must agree
  // because the injected clocks have no jitter.
  EXPECT_NEAR(stats["framerate"].get<double>(), 40.0, 0.5);
  EXPECT_DOUBLE_EQ(stats["minIntervalMs"].get<double>(), 25.0);
  EXPECT_DOUBLE_EQ(stats["maxIntervalMs"].get<double>(), 25.0);
  EXPECT_DOUBLE_EQ(stats["meanIntervalMs"].get<double>(), 25.0);
  EXPECT_GE(stats["packetCount"].get<int>(), 78);
  // The last document carries the last frame or the one before it.
  EXPECT_LE(stats["receivedAtMs"].get<int64_t>(), (wallNow - 250'000) / 10'000);
  // The loop advances the clock once more after the last frame, so that frame lies 25 ms back, or
  // 250,000 ticks, and the one before it 50 ms, or 500,000. Dividing by 10,000 turns ticks into
  // milliseconds.
  EXPECT_GE(stats["receivedAtMs"].get<int64_t>(), (wallNow - 500'000) / 10'000);
}

TEST_F(DmxUniverseMonitorTest, AUniverseThatTimesOutIsPublishedStaleOnce) {
  auto monitor = makeMonitor(&inputs);
  ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/3").ok);
  sendArtDmx(3, {10, 20, 30});
  monitor->runPass();
  // 60 ms is more than the 50 ms limit, so the second frame gets a document of its own; it is also
  // the interval that the statistics must report.
  advanceMs(60);
  sendArtDmx(3, {10, 20, 31});
  monitor->runPass();
  auto documents = broadcaster.documentsFor("network/dmx-universe/artnet/3");
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[1]["payload"]["slots"][2], 31);
  EXPECT_EQ(documents[1]["payload"]["length"], 3);
  EXPECT_EQ(documents[1]["payload"]["stats"]["minIntervalMs"], 60.0);
  EXPECT_TRUE(documents[1]["payload"]["stats"]["framerate"].is_number());

  // Just past four seconds without a frame the input times out. The manager's tick has to come
  // before the pass, because the tick notices the time-out and the pass publishes what it finds.
  advanceMs(4001);
  manager.tick();
  monitor->runPass();
  // A second tick and pass over the same silence must add nothing, which keeps the count at three.
  advanceMs(100);
  manager.tick();
  monitor->runPass();
  documents = broadcaster.documentsFor("network/dmx-universe/artnet/3");
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(documents[2]["payload"]["stale"], true);
  // A rate makes no sense for a universe that has stopped, so it becomes null and the last value
  // is not kept.
  EXPECT_TRUE(documents[2]["payload"]["stats"]["framerate"].is_null());

  // One new frame is enough to end the stale state, and the change is published at the next pass.
  sendArtDmx(3, {1});
  monitor->runPass();
  documents = broadcaster.documentsFor("network/dmx-universe/artnet/3");
  ASSERT_EQ(documents.size(), 4u);
  EXPECT_EQ(documents[3]["payload"]["stale"], false);
}

TEST_F(DmxUniverseMonitorTest, AUniverseNobodyWatchesIsDetachedAtTheNextPass) {
  auto monitor = makeMonitor(&inputs);
  ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/9").ok);
  EXPECT_NE(manager.findOwner({UniverseAddress::SacnInputKind, 0, 9}), nullptr);
  // The client leaves the store and the monitor is not told. It finds out at its next pass, when
  // it asks for subscribers and gets none.
  subscriptions.remove("network/dmx-universe/sacn/9", "s1");
  monitor->runPass();
  EXPECT_EQ(monitor->monitoredCount(), 0u);
  EXPECT_EQ(manager.findOwner({UniverseAddress::SacnInputKind, 0, 9}), nullptr);
  // The session left before the first pass, so not even the first empty document goes out.
  EXPECT_TRUE(broadcaster.sent.empty());
  // Subscribed again, its statistics start afresh.
  ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/9").ok);
  monitor->runPass();
  // Null statistics show that the new subscription starts from nothing and does not carry on with
  // what was there before the detach.
  EXPECT_TRUE(broadcaster.sent.back().first["payload"]["stats"].is_null());
}

TEST_F(DmxUniverseMonitorTest, TheOverviewMergesGraphObservedAndMonitoredUniverses) {
  auto data = std::make_shared<NetworkLiveData>();
  // Device ports name their protocol in several spellings: "E1.31" and "sacn" both lead to the row
  // sACN 5. The MIDI port and the Art-Net port without a universe must produce no row.
  data->devices.push_back(
      {"dev-1", {{"ArtNet", 1}, {"E1.31", 5}, {"midi", 2}, {"artnet", std::nullopt}}});
  data->devices.push_back({"dev-2", {{"Sig-Net", 4}, {"sacn", 5}}});
  live.data = data;
  // Universe 0x7FFF, 32767, is heard but gets no row: the four rows counted below are Art-Net 1
  // and 2, sACN 5 and Sig-Net 4.
  observed.snapshotValue.artNet = {
      {0x7FFF, 512, 0, {IPv4::fromOctets(10, 0, 0, 1)}},
      {2, 24, 0, {IPv4::fromOctets(10, 0, 0, 9), IPv4::fromOctets(192, 168, 1, 20)}}};
  observed.snapshotValue.sacn = {{5, 100, 0, {IPv4::fromOctets(10, 0, 0, 1)}}};
  auto monitor = makeMonitor(&inputs);
  ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/1").ok);
  sendArtDmx(1, ramp(8));
  advanceMs(4001);
  manager.tick();  // the Art-Net input times out: stale

  // The overview is built for a given time, here 123 ms in nanoseconds, which comes back as
  // generatedAtMs 123.
  const Json overview = Json::parse(monitor->buildOverviewEnvelope(123 * kMonitorMs));
  EXPECT_EQ(observed.lastWindow, 20);
  EXPECT_EQ(observed.lastDetail, ObservedSnapshotDetail::Senders);
  EXPECT_EQ(overview["op"], "network/dmx-overview");
  EXPECT_EQ(overview["payload"]["generatedAtMs"], 123);
  const Json& rows = overview["payload"]["universes"];
  ASSERT_EQ(rows.size(), 4u);
  // Ordered by "protocol:universe" text.
  EXPECT_EQ(rows[0]["label"], "Art-Net 1");
  EXPECT_EQ(rows[1]["label"], "Art-Net 2");
  EXPECT_EQ(rows[2]["label"], "sACN 5");
  EXPECT_EQ(rows[3]["label"], "SigNet 4");

  const Json& artNet1 = rows[0];
  // Universe 1 comes from a device port and from the subscription. No sender was observed for it,
  // so "observed" is missing and its address list stays empty.
  EXPECT_EQ(artNet1["sources"], (Json::array({"graph", "monitor"})));
  EXPECT_EQ(artNet1["sourceSummary"], "Graph, Viewer");
  EXPECT_EQ(artNet1["summary"], "1 Gateway, 0 RDM Devices");
  EXPECT_EQ(artNet1["nodeIds"], Json::array({"dev-1"}));
  EXPECT_EQ(artNet1["signalState"], "stale");
  // The length of the last frame is kept although the universe has gone stale.
  EXPECT_EQ(artNet1["length"], 8);
  EXPECT_EQ(artNet1["isAutoDetected"], true);
  EXPECT_EQ(artNet1["isDebug"], false);
  EXPECT_EQ(artNet1["rdmIds"], Json::array());
  EXPECT_EQ(artNet1["sourceAddresses"], Json::array());

  // The senders heard stay with their own protocol's row, oldest first.
  EXPECT_EQ(rows[1]["sourceAddresses"], (Json::array({"10.0.0.9", "192.168.1.20"})));
  EXPECT_EQ(rows[2]["sourceAddresses"], Json::array({"10.0.0.1"}));
  EXPECT_EQ(rows[3]["sourceAddresses"], Json::array());

  EXPECT_EQ(rows[1]["sources"], Json::array({"observed"}));
  EXPECT_EQ(rows[1]["signalState"], "live");
  EXPECT_EQ(rows[1]["length"], 24);
  EXPECT_EQ(rows[1]["summary"], "0 Gateways, 0 RDM Devices");
  EXPECT_EQ(rows[2]["sources"], (Json::array({"graph", "observed"})));
  // Both devices have a port on sACN 5, one through "E1.31" and one through "sacn", so they are
  // counted together in one row, and the word in the summary turns plural.
  EXPECT_EQ(rows[2]["nodeCount"], 2);
  EXPECT_EQ(rows[2]["summary"], "2 Gateways, 0 RDM Devices");
  EXPECT_EQ(rows[2]["length"], 100);
  EXPECT_EQ(rows[3]["signalState"], "unmonitored");

  // Live are the two observed universes, Art-Net 2 and sACN 5; Art-Net 1 timed out, and Sig-Net 4
  // is known from a device port alone. The three states add up to the total, and so do the three
  // protocols.
  const Json& totals = overview["payload"]["totals"];
  EXPECT_EQ(totals, (Json{{"total", 4},
                          {"live", 2},
                          {"stale", 1},
                          {"unmonitored", 1},
                          {"autoDetected", 4},
                          {"debug", 0},
                          {"artnet", 2},
                          {"sacn", 1},
                          {"signet", 1}}));
  // A snapshot whose entries say nothing of their senders: null beside each address.
  EXPECT_EQ(rows[1]["sourcePriorities"], (Json::array({nullptr, nullptr})));
  EXPECT_EQ(rows[1]["sourceNames"], (Json::array({nullptr, nullptr})));
  EXPECT_EQ(rows[1]["sourceAgesMs"], (Json::array({nullptr, nullptr})));
  EXPECT_EQ(rows[0]["sourcePriorities"], Json::array());

  // What each sender said of itself, beside its address, from the registry the receive paths
  // record into.
  struct SenderCase {
    // Each case feeds a list of reports into a new registry and names the row in which the results
    // must appear. Priorities and names are compared by position, so the order of the senders
    // counts too.
    const char* what;
    ObservedUniverseList list;
    std::vector<std::pair<IPv4, ObservedSenderReport>> frames;
    const char* row;
    Json priorities;
    Json names;
  };
  const std::string desk = "Desk";
  // The explicit length of 15 keeps the zero byte and what follows it (6 + 1 + 8); without it the
  // string would end at "Backup" and the cut would not be put to the test.
  const std::string backup = std::string("Backup\0old name", 15);
  // The bytes FF and C3 are not valid UTF-8 where they stand, and each must become the replacement
  // character EF BF BD. The markup and the control byte 01 are valid characters and pass
  // unchanged.
  const std::string hostile = "\xFF<img src=x>\x01\xC3";
  // The span looks at the string's own bytes without copying them, so the named texts above have
  // to live as long as the cases that use them.
  auto field = [](const std::string& text) {
    return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  const IPv4 first = IPv4::fromOctets(10, 0, 0, 21), second = IPv4::fromOctets(10, 0, 0, 22);
  const SenderCase cases[] = {
      {"two sACN sources, oldest first, the name cut at its zero byte",
       ObservedUniverseList::Sacn,
       {{first, {100, field(desk)}}, {second, {150, field(backup)}}},
       "sacn:5",
       {100, 150},
       {"Desk", "Backup"}},
      {"the last priority counts",
       ObservedUniverseList::Sacn,
       {{first, {100, field(desk)}}, {first, {20, field(desk)}}},
       "sacn:5",
       {20},
       {"Desk"}},
      {"a name that is not UTF-8 becomes text; markup and controls stay characters",
       ObservedUniverseList::Sacn,
       {{first, {0, field(hostile)}}},
       "sacn:5",
       {0},
       {"\xEF\xBF\xBD<img src=x>\x01\xEF\xBF\xBD"}},
      {"an empty name is an empty text",
       ObservedUniverseList::Sacn,
       {{first, {200, field("")}}},
       "sacn:5",
       {200},
       {""}},
      {"Art-Net carries neither",
       ObservedUniverseList::ArtNet,
       {{first, {}}},
       "artnet:5",
       {nullptr},
       {nullptr}},
      {"Sig-Net a priority only; its node's announcement keeps it",
       ObservedUniverseList::Signet,
       {{first, {120, std::nullopt}}, {first, {}}, {second, {}}},
       "signet:5",
       {120, nullptr},
       {nullptr, nullptr}},
  };
  // Returns a pointer into the document given to it, or null when no row matches; the document
  // must therefore stay alive while the row is read.
  auto rowWithKey = [](const Json& document, const std::string& key) -> const Json* {
    for (const Json& row : document["payload"]["universes"])
      if (row["protocol"].get<std::string>() + ":" + std::to_string(row["universeId"].get<int>()) ==
          key)
        return &row;
    return nullptr;
  };
  for (const SenderCase& c : cases) {
    // A new registry for each case, so no sender of an earlier one is left over. Its clock stands
    // still, which makes the order of the reports alone decide which sender comes first.
    ObservedUniverseRegistry registry{[] { return int64_t(1'000'000); }};
    for (const auto& [source, report] : c.frames) registry.record(c.list, 5, 512, source, report);
    {
      std::lock_guard lock(observed.mutex);
      observed.snapshotValue = registry.snapshot(20, ObservedSnapshotDetail::Senders);
    }
    const Json document = Json::parse(monitor->buildOverviewEnvelope(124 * kMonitorMs));
    const Json* found = rowWithKey(document, c.row);
    ASSERT_NE(found, nullptr) << c.what;
    EXPECT_EQ((*found)["sourcePriorities"], c.priorities) << c.what;
    EXPECT_EQ((*found)["sourceNames"], c.names) << c.what;
    // The address list must be as long as the list of priorities, since a client pairs the entries
    // by their position.
    EXPECT_EQ((*found)["sourceAddresses"].size(), c.priorities.size()) << c.what;
  }

  // A console that stopped stays listed while the other keeps the universe heard; its age
  // tells them apart.
  int64_t registryNow = 1'000 * kMonitorMs;
  ObservedUniverseRegistry registry{[&] { return registryNow; }};
  registry.record(ObservedUniverseList::Sacn, 5, 512, first, {150, field(backup)});
  // The first sender falls silent for 4 s before the second one reports. The snapshot is taken at
  // that moment, so the ages are 4000 ms and 0 ms, with the older sender first.
  registryNow += 4'000 * kMonitorMs;
  registry.record(ObservedUniverseList::Sacn, 5, 512, second, {100, field(desk)});
  {
    std::lock_guard lock(observed.mutex);
    observed.snapshotValue = registry.snapshot(20, ObservedSnapshotDetail::Senders);
  }
  const Json document = Json::parse(monitor->buildOverviewEnvelope(125 * kMonitorMs));
  const Json* sacn5 = rowWithKey(document, "sacn:5");
  ASSERT_NE(sacn5, nullptr);
  EXPECT_EQ((*sacn5)["sourceAgesMs"], (Json::array({4000, 0})));
}

TEST_F(DmxUniverseMonitorTest, AFailingLiveSnapshotIsLoggedAndTheOverviewGoesOn) {
  live.fail = true;
  auto monitor = makeMonitor(&inputs);
  ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/2").ok);
  // Capturing begins after the subscription, so only lines written while the overview is built are
  // counted.
  mx::test::CapturedLogLines log;
  const Json overview = Json::parse(monitor->overview());
  EXPECT_EQ(log.linesWith("Failed to build live DMX overview from network snapshot").size(), 1u);
  ASSERT_EQ(overview["payload"]["universes"].size(), 1u);
  EXPECT_EQ(overview["payload"]["universes"][0]["label"], "sACN 2");
  // The exception costs just the rows that come from the device graph. The watched universe still
  // gets its row, and it counts as live because it has not timed out, although no frame has come.
  EXPECT_EQ(overview["payload"]["universes"][0]["signalState"], "live");
}

TEST_F(DmxUniverseMonitorTest, TheOverviewGoesToItsSubscribersAtMostEverySecond) {
  auto monitor = makeMonitor(&inputs);
  // With nobody subscribed to the overview, a pass sends none.
  monitor->runPass();
  EXPECT_TRUE(broadcaster.sent.empty());
  subscriptions.add("network/dmx-overview", "s3");
  monitor->runPass();
  // Half a second after the first overview is too early, so the count stays at one. The next half
  // second completes the full second, and the second overview goes out.
  advanceMs(500);
  monitor->runPass();
  EXPECT_EQ(broadcaster.documentsFor("network/dmx-overview").size(), 1u);
  advanceMs(500);
  monitor->runPass();
  EXPECT_EQ(broadcaster.documentsFor("network/dmx-overview").size(), 2u);
  EXPECT_EQ(broadcaster.sent.back().second, std::vector<std::string>{"s3"});
}

TEST_F(DmxUniverseMonitorTest, ASlotThatStaysStillIsRecordedOnceAfterTheDebounce) {
  FakeHistory history;
  auto monitor = makeMonitor(&inputs, {}, &history);
  ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/4").ok);
  std::vector<uint8_t> slots(512, 0);
  sendArtDmx(4, slots);
  advanceMs(1000);
  slots[7] = 99;
  sendArtDmx(4, slots);  // slot 7 changes at t = 1 s
  // The same levels are repeated every second up to t = 10 s, so the universe stays in reception
  // while its slots stand still.
  for (int i = 0; i < 9; ++i) {
    advanceMs(1000);
    sendArtDmx(4, slots);
  }
  monitor->runPass();
  // Every slot but 7 has stood still for 10 s now; slot 7 for 9 s.
  ASSERT_EQ(history.calls.size(), 1u);
  EXPECT_EQ(history.calls[0].first, "rig-7");
  // 512 slots without the one that changed a second later; its 10 s are not over yet.
  EXPECT_EQ(history.calls[0].second.size(), 511u);
  // Slot 7 has now stood still for 9.999 s, one millisecond short, so the pass must record
  // nothing.
  advanceMs(999);
  sendArtDmx(4, slots);
  monitor->runPass();
  EXPECT_EQ(history.calls.size(), 1u);
  advanceMs(1);
  sendArtDmx(4, slots);
  // Three more seconds pass before the monitor runs again. The sample must then carry the time at
  // which the slot settled, not the time of the pass.
  for (int i = 0; i < 3; ++i) {
    advanceMs(1000);
    sendArtDmx(4, slots);
  }
  monitor->runPass();
  ASSERT_EQ(history.calls.size(), 2u);
  ASSERT_EQ(history.calls[1].second.size(), 1u);
  const UniverseHistorySample& sample = history.calls[1].second[0];
  EXPECT_EQ(sample.protocol, "artnet");
  EXPECT_EQ(sample.universeId, 4);
  EXPECT_EQ(sample.channel, 7);
  EXPECT_EQ(sample.value, 99);
  // Slot 7 changed at 1 s and settled 10 s later, at 11 s. That is 11,000 ms of 10,000 ticks each
  // after the start, and the division turns the sum into milliseconds.
  EXPECT_EQ(sample.ts, (kWallStart + 11'000 * 10'000) / 10'000);
}

// Slots that settle at different times are each recorded once, with their settled value; a
// slot that keeps changing waits until it has stood still for the whole debounce.
TEST_F(DmxUniverseMonitorTest, SlotsAreRecordedWhenTheyHaveSettledEachOnce) {
  FakeHistory history;
  DmxUniverseMonitor::Options options;
  options.historyDebounceMs = 1000;
  auto monitor = makeMonitor(&inputs, options, &history);
  ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/4").ok);
  std::vector<uint8_t> slots(512, 0);
  sendArtDmx(4, slots);
  monitor->runPass();
  std::map<int, std::vector<int>> recorded;  // channel to values, in order
  // Moves the samples stored so far into a map by channel and empties the fake, so a value
  // recorded twice shows up as a second entry and a later call sees new samples only.
  auto collect = [&] {
    for (const auto& [rig, samples] : history.calls)
      for (const auto& sample : samples) recorded[sample.channel].push_back(sample.value);
    history.calls.clear();
  };
  // Slot 3 flickers every 100 ms for 3 s; slot 9 changes at 500 ms and then stays.
  for (int step = 1; step <= 30; ++step) {
    advanceMs(100);
    slots[3] = uint8_t(step);
    if (step == 5) slots[9] = 42;
    sendArtDmx(4, slots);
    monitor->runPass();
  }
  collect();
  EXPECT_EQ(recorded.size(), 511u) << "every still slot once, slot 3 not yet";
  EXPECT_FALSE(recorded.contains(3));
  EXPECT_EQ(recorded[9], std::vector<int>{42});
  EXPECT_EQ(recorded[0], std::vector<int>{0});
  for (int step = 0; step < 20; ++step) {  // everything still for 2 s
    advanceMs(100);
    sendArtDmx(4, slots);
    monitor->runPass();
  }
  // The map is emptied before the second collection, which leaves exactly what was recorded in the
  // quiet phase: slot 3 with its last value, 30. A still slot recorded again would break the
  // comparison.
  recorded.clear();
  collect();
  EXPECT_EQ(recorded, (std::map<int, std::vector<int>>{{3, {30}}}));
}

// A changed frame records exactly the slots it changed, wherever they lie: alone, side by side
// across a group of eight, at either end, or cut off by a shorter frame (those read as zero).
TEST_F(DmxUniverseMonitorTest, OnlyTheSlotsAFrameChangedAreRecordedAgain) {
  struct Case {
    const char* what;
    std::vector<int> changed;
    size_t length = 512;
  };
  // The positions lie on and around multiples of eight, at both ends and across several groups,
  // where a comparison that works in groups of eight would go wrong first.
  const Case cases[] = {
      {"the first slot", {0}},
      {"two neighbours on either side of an eight-slot boundary", {7, 8}},
      {"the last two slots", {510, 511}},
      {"a run over three groups", {13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
      {"scattered slots", {1, 63, 64, 200, 383, 384}},
      {"a frame cut short at 500 slots", {500, 501, 502, 503, 504, 505, 506, 507, 508, 509, 510, 511},
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHistory history;
    DmxUniverseMonitor::Options options;
    options.historyDebounceMs = 1000;
    auto monitor = makeMonitor(&inputs, options, &history);
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/4").ok);
    // All slots first settle at 5 and are recorded. Clearing those calls leaves a known starting
    // point, so what comes later is due to the changed frame alone.
    std::vector<uint8_t> slots(512, 5);
    sendArtDmx(4, slots);
    advanceMs(1000);
    sendArtDmx(4, slots);
    monitor->runPass();
    history.calls.clear();

    slots.resize(c.length);
    for (int slot : c.changed) {
      // Gives values from 100 to 199, which fit a byte and always differ from the starting 5; slot
      // 383 gets 183, for example.
      if (size_t(slot) < c.length) slots[size_t(slot)] = uint8_t(100 + slot % 100);
    }
    sendArtDmx(4, slots);
    advanceMs(1000);
    sendArtDmx(4, slots);
    monitor->runPass();
    std::map<int, int> recorded;
    for (const auto& [rig, samples] : history.calls)
      for (const auto& sample : samples) recorded[sample.channel] = sample.value;
    std::map<int, int> expected;
    // Slots beyond the end of a shorter frame count as changed to 0, because they held 5 before.
    for (int slot : c.changed)
      expected[slot] = size_t(slot) < c.length ? 100 + slot % 100 : 0;
    EXPECT_EQ(recorded, expected);
    // The monitor goes first and its topic is taken from the store after it, so the next case
    // subscribes anew with a history of its own.
    monitor.reset();
    subscriptions.remove("network/dmx-universe/artnet/4", "s1");
  }
}

// The document's slots are the latest frame and zeros beyond its length, whatever lengths
// came before (groups of eight cut at odd places), with and without a history: the stored
// frame is brought up to date only where it differs.
TEST_F(DmxUniverseMonitorTest, TheDocumentShowsTheLatestFrameAndZerosBeyondIt) {
  struct Frame {
    size_t length;
    uint8_t first;
  };
  // Each step differs from the one before in its length, its values or both: 512 to 500 keeps the
  // first level and loses the tail, 500 to 13 cuts inside a group of eight, and 8 ends exactly on
  // one. Growing again must not bring back old levels.
  const Frame frames[] = {{512, 1}, {500, 1}, {500, 9}, {13, 9}, {1, 200},
                          {511, 3}, {9, 3},   {512, 0}, {8, 0},  {512, 1}};
  for (const bool withHistory : {false, true}) {
    SCOPED_TRACE(withHistory ? "with a history" : "without a history");
    FakeHistory history;
    auto monitor = makeMonitor(&inputs, {}, withHistory ? &history : nullptr);
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/3").ok);
    SacnDispatcher dispatcher;
    uint8_t sequence = 0;
    for (const Frame& frame : frames) {
      SCOPED_TRACE("a frame of " + std::to_string(frame.length) + " slots from " +
                   std::to_string(frame.first));
      const std::vector<uint8_t> slots = ramp(frame.length, frame.first);
      const auto packet =
          dataPacket({.cid = cidOf(1), .sequence = ++sequence, .universe = 3, .slots = slots});
      dispatcher.handleBuffer(packet.data(), packet.size(), ConnectionInfo{});
      // 60 ms is past the 50 ms limit, so every frame gets its own document and none is skipped.
      advanceMs(60);
      monitor->runPass();
      const auto documents = broadcaster.documentsFor("network/dmx-universe/sacn/3");
      ASSERT_FALSE(documents.empty());
      const Json& payload = documents.back()["payload"];
      std::vector<int> expected(slots.begin(), slots.end());
      // The expected frame is filled with zeros up to 512, so a level left over from a longer
      // frame before it would be found.
      expected.resize(512, 0);
      EXPECT_EQ(payload["length"], frame.length);
      EXPECT_EQ(payload["slots"].get<std::vector<int>>(), expected);
    }
    monitor.reset();
    subscriptions.remove("network/dmx-universe/sacn/3", "s1");
    // Both runs use the same topic, so the first run's documents are removed before the second
    // looks for the latest one.
    broadcaster.sent.clear();
  }
}

// The open Rig's universes are monitored with nobody subscribed, so their history is
// recorded and their sACN groups joined; a new list lets the others go.
TEST_F(DmxUniverseMonitorTest, TheOpenRigsUniversesAreWatchedWithoutSubscribers) {
  FakeHistory history;
  DmxUniverseMonitor::Options options;
  options.historyDebounceMs = 1000;
  auto monitor = makeMonitor(&inputs, options, &history);
  // A Rig universe stands for both protocols where their ranges allow it. 0 is valid for Art-Net
  // only, 40000 for sACN only, as Art-Net ends at 32767, and 4 gives a topic for each.
  EXPECT_EQ(
      DmxUniverseMonitor::rigUniverseTopics({0, 4, 40000}),
      (std::vector<std::string>{"network/dmx-universe/artnet/0", "network/dmx-universe/artnet/4",
                                "network/dmx-universe/sacn/4", "network/dmx-universe/sacn/40000"}));
  monitor->watchUniverses(DmxUniverseMonitor::rigUniverseTopics({4, 9}));
  monitor->runPass();
  // Two Rig universes on two protocols make four watched universes, of which the two sACN ones
  // need a multicast group.
  EXPECT_EQ(monitor->monitoredCount(), 4u);
  memberships.applyMemberships();
  EXPECT_EQ(memberships.joinedGroups().size(), 2u);
  EXPECT_TRUE(broadcaster.sent.empty()) << "no documents without subscribers";

  sendArtDmx(4, {1, 2, 3});
  // 1500 ms is longer than the debounce of 1000 ms set above, so the levels count as settled at
  // the second frame.
  advanceMs(1500);
  sendArtDmx(4, {1, 2, 3});
  monitor->runPass();
  ASSERT_EQ(history.calls.size(), 1u);
  // The frame had three slots, yet all 512 are recorded: the slots it did not carry are zero and
  // have stood still as well.
  EXPECT_EQ(history.calls[0].second.size(), 512u);

  // A subscriber of a watched universe gets its documents; leaving does not end the watch.
  ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/4").ok);
  monitor->runPass();
  EXPECT_EQ(broadcaster.documentsFor("network/dmx-universe/artnet/4").size(), 1u);
  subscriptions.remove("network/dmx-universe/artnet/4", "s1");
  monitor->runPass();
  // The subscriber has left, but the Rig's list still holds the universe, so the pass must not
  // detach it.
  EXPECT_EQ(monitor->monitoredCount(), 4u);

  // The new list replaces the old one. Universe 9 keeps its two topics, and both inputs of
  // universe 4 are let go at the next pass.
  monitor->watchUniverses(DmxUniverseMonitor::rigUniverseTopics({9}));
  monitor->runPass();
  EXPECT_EQ(monitor->monitoredCount(), 2u);
  EXPECT_EQ(manager.findOwner({UniverseAddress::ArtNetInputKind, 0, 4}), nullptr);
}

// The runtime's wiring: built over its collaborators, started, woken when the network
// changes, stopped first when the runtime stops.
TEST_F(DmxUniverseMonitorTest, TheRuntimeStartsWakesAndStopsTheMonitor) {
  auto monitor = makeMonitor(&inputs);
  // The session is put into the store before the thread starts; otherwise a pass could find the
  // universe without a subscriber and detach it at once.
  subscriptions.add("network/dmx-universe/sacn/3", "s1");
  monitor->start();
  // Starting twice, and stopping twice at the end, must have no further effect.
  monitor->start();
  ASSERT_TRUE(monitor->subscribe("network/dmx-universe/sacn/3", "s1").ok);
  monitor->wake();
  // The pass runs on the monitor's own thread here, so the test looks every 5 ms for up to about a
  // second and goes on as soon as the document is there.
  for (int i = 0; i < 200 && broadcaster.documentsFor("network/dmx-universe/sacn/3").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(broadcaster.documentsFor("network/dmx-universe/sacn/3").size(), 1u);
  monitor->stop();
  // Stopping lets go of everything that was watched, although the session is still in the store,
  // and the sACN input disappears from the graph with it.
  EXPECT_EQ(monitor->monitoredCount(), 0u);
  EXPECT_EQ(manager.findOwner({UniverseAddress::SacnInputKind, 0, 3}), nullptr);
  monitor->stop();
}

TEST_F(DmxUniverseMonitorTest, FramesOfATapTakenOutAreIgnored) {
  auto monitor = makeMonitor(&inputs);
  ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/5").ok);
  subscriptions.remove("network/dmx-universe/artnet/5", "s1");
  monitor->runPass();
  // The frame arrives after the pass has detached the universe; it must neither reach the monitor
  // nor bring the universe back.
  sendArtDmx(5, {1, 2});
  EXPECT_EQ(monitor->monitoredCount(), 0u);
}

}  // namespace
