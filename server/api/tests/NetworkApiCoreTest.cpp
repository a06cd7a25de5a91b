/*
 * Checks when the network API reuses a live data reply and when it builds a new one, along with
 * protocol colours, port conflicts, the discovery notice and the group lookup. A subclass replaces
 * the builder with one that counts its runs, so a cache miss shows up as a higher count and a hit
 * as the same reply pointer. The fixture joins it to fakes and to a clock that the tests move by
 * hand. A cache test changes a universe, the controller state or the revision, and then reads.
 * Some tests run a second thread inside a build or beside a publisher swap to show that neither
 * blocks the other.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "OVConfig.h"
#include "ObservedUniverseRegistry.h"

namespace mx::test {
namespace {

using core::NetworkApiOV;
using org::openapitools::server::model::LiveDataResponse;
using org::openapitools::server::model::ServerStatus;

// Counts builds and answers with the status of the state it saw, like the real builder's
// first steps; `duringBuild` runs in the middle of a build.
class CountingApi : public NetworkApiOV {
 public:
  using NetworkApiOV::NetworkApiOV;
  int builds = 0;
  // Called after the status has been read and before the reply goes back to the cache, which is
  // the moment when an invalidation has to prevent storing.
  std::function<void()> duringBuild;

  void buildNetworkLiveData(LiveDataResponse& reply) override {
    // Counted first, so the session id names the build: the first reply is "session-1". Tests use
    // that to tell which build a text came from.
    ++builds;
    reply.setSessionId("session-" + std::to_string(builds));
    // Indexed by the controller's state number, so the order of the entries matters. A number
    // outside 0 to 3 is answered as RUNNING; the cache test depends on this with state 7.
    static const ServerStatus::eServerStatus kByState[] = {
        ServerStatus::eServerStatus::IDLE, ServerStatus::eServerStatus::STARTING,
        ServerStatus::eServerStatus::RESETTING, ServerStatus::eServerStatus::RUNNING};
    int32_t state = controller.state();
    reply.setStatus(state >= 0 && state <= 3 ? kByState[state]
                                             : ServerStatus::eServerStatus::RUNNING);
    if (duringBuild) duringBuild();
  }
  // The cast is unchecked, so a CountingApi has to be built with a FakeNetworkController. The base
  // class is constructed before this member, so the controller is already in place here.
  FakeNetworkController& controller = static_cast<FakeNetworkController&>(networkController_);
};

class NetworkApiCore : public ::testing::Test {
 protected:
  static constexpr int64_t kSecond = 1'000'000'000;
  // Nanoseconds, starting at 100 s. The registry calls the lambda below for the time, so raising
  // this value ages the universes without any waiting.
  int64_t now = 100 * kSecond;
  ObservedUniverseRegistry universes{[this] { return now; }};
  FakeNetworkController controller;
  FakeDiscoveryManagers managers;
  FakeSettingsRepository settings;
  FakeGroupRepository groups;
  // Declared last because it works on the members above. It is therefore destroyed first, while
  // the managers that hold its callback still exist.
  CountingApi api{controller, managers, settings, groups, &universes};

  // Records one universe as heard from 10.0.0.lastOctet. A different octet stands for another
  // source of the same universe.
  void hear(uint16_t universe, uint16_t slots, uint8_t lastOctet = 5,
            ObservedUniverseList list = ObservedUniverseList::ArtNet) {
    universes.record(list, universe, slots, IPv4::fromOctets(10, 0, 0, lastOctet));
  }
};

TEST_F(NetworkApiCore, ProtocolColoursKeepTheirOrderAndOnlyConfiguredValuesChange) {
  // An ASSERT in here leaves only the lambda, but that is enough to keep the loop from reading
  // past a list that is too short.
  auto expectColours = [](const std::vector<NetworkApiOV::ProtocolColor>& colours,
                          int32_t tolvexOrder) {
    // The list order is fixed and does not follow the numbers: 50, 100, 60, then tolvex, then 40.
    const std::vector<std::pair<std::string, int32_t>> expected = {
        {"artnet", 50}, {"rdm", 100}, {"llrp", 60}, {"tolvex", tolvexOrder}, {"signet", 40}};
    ASSERT_EQ(colours.size(), expected.size());
    for (size_t index = 0; index < expected.size(); ++index) {
      EXPECT_EQ(colours[index].getName(), expected[index].first);
      EXPECT_EQ(colours[index].getOrder(), expected[index].second);
      EXPECT_EQ(colours[index].getColor(), "#008800");
    }
  };
  OVConfig empty;
  expectColours(NetworkApiOV::makeProtocolColors(empty), 10);

  // The process id keeps test processes that run at the same time from sharing one file.
  auto path = std::filesystem::temp_directory_path() /
              ("marlix-colours-" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is closed at the end of this statement, so the file is complete before it
  // is loaded.
  std::ofstream(path) << R"({"protocols": {"tolvex": {"order": 5}}})";
  OVConfig configured;
  std::ostringstream out;
  ASSERT_TRUE(configured.loadFromFile(path.string(), out)) << out.str();
  std::filesystem::remove(path);
  // The file gives only an order for tolvex, so the names, the colours and the other orders must
  // keep their defaults.
  expectColours(NetworkApiOV::makeProtocolColors(configured), 5);
}

TEST_F(NetworkApiCore, CacheKeyFollowsUniversesAndSlotCountsOnly) {
  hear(1, 512);
  hear(32767, 512);
  hear(3, 24, 5, ObservedUniverseList::Sacn);
  hear(9, 100, 5, ObservedUniverseList::Signet);
  hear(4, 100, 5, ObservedUniverseList::SignetPreview);
  // Three of the five entries reach the key, as list letter, universe and slot count: a:1:512,
  // s:3:24 and g:9:100. Art-Net 32767 and the Signet preview are left out, and the source address
  // does not appear at all.
  EXPECT_EQ(NetworkApiOV::liveDataKey(universes.snapshot(20)), "dmx|a:1:512|s:3:24|g:9:100");
}

// One table over the cache: each step changes the world, then reads the live data; the
// column says whether that read built a new document.
TEST_F(NetworkApiCore, CacheRebuildsOnlyWhenTheObservedUniversesOrTheStateChange) {
  // The change is applied first, then one read is made; rebuilds says whether that read must run
  // the builder.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool rebuilds;
  };
  // The steps build on each other, so their order matters. Both universes are last heard at 100 s:
  // at 115 s they still count, at 121 s they are gone and the key changes. State 7 builds each
  // time because the stored reply says RUNNING, which never matches 7; once the controller is
  // RUNNING again, that same reply fits and is a hit.
  const std::vector<Step> steps = {
      {"first read", [] {}, true},
      {"nothing changed", [] {}, false},
      {"a universe appears", [&] { hear(1, 512); }, true},
      {"same universe again", [&] { hear(1, 512); }, false},
      {"a new source for it", [&] { hear(1, 512, 77); }, false},
      {"its slot count changes", [&] { hear(1, 24); }, true},
      {"a second universe", [&] { hear(2, 512, 5, ObservedUniverseList::Sacn); }, true},
      {"time passes inside the window", [&] { now += 15 * kSecond; }, false},
      {"both age out of the window", [&] { now += 6 * kSecond; }, true},
      {"state RESETTING", [&] { controller.currentState = kServerResetting; }, true},
      {"still RESETTING", [] {}, false},
      {"state IDLE", [&] { controller.currentState = kServerIdle; }, true},
      {"state STARTING", [&] { controller.currentState = kServerStarting; }, true},
      {"state RUNNING", [&] { controller.currentState = kServerRunning; }, true},
      {"an unknown state", [&] { controller.currentState = 7; }, true},
      {"the unknown state again", [] {}, true},
      {"back to RUNNING: the stored reply says RUNNING",
       [&] { controller.currentState = kServerRunning; }, false},
      {"RUNNING again", [] {}, false},
  };
  NetworkApiOV::LiveDataPtr previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    int before = api.builds;
    NetworkApiOV::LiveDataPtr reply = api.getLiveData();
    ASSERT_TRUE(reply);
    EXPECT_EQ(api.builds - before, step.rebuilds ? 1 : 0);
    if (!step.rebuilds) {
      // Compares the pointers and not the contents, so an equal copy would fail.
      EXPECT_EQ(reply, previous) << "a hit hands out the stored reply";
    }
    previous = reply;
  }
}

TEST_F(NetworkApiCore, InvalidationDuringABuildReachesTheCallerButIsNotStored) {
  // The invalidation comes from another thread while the build waits: it must get through,
  // so no lock of the cache can be held during a build.
  api.duringBuild = [&] {
    // The build cannot go on until the other thread has finished its invalidation. If the cache
    // held a lock across the build, the two would wait for each other and the test would hang.
    std::latch invalidated(1);
    std::thread other([&] {
      api.invalidateLiveData();
      invalidated.count_down();
    });
    invalidated.wait();
    other.join();
    // One disturbed build is enough; the later reads must run without interference.
    api.duringBuild = nullptr;
  };
  // The caller still gets the finished reply, although the revision moved on while it was being
  // built.
  NetworkApiOV::LiveDataPtr first = api.getLiveData();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getSessionId(), "session-1");
  EXPECT_EQ(api.liveDataRevision(), 1u);

  NetworkApiOV::LiveDataPtr second = api.getLiveData();
  EXPECT_EQ(api.builds, 2) << "nothing was stored, so the next read builds";
  EXPECT_EQ(api.getLiveData(), second) << "an undisturbed build is stored";
  EXPECT_EQ(api.builds, 2);
}

TEST_F(NetworkApiCore, LiveTextIsWrittenOncePerCachedReply) {
  auto text = api.getLiveDataText();
  ASSERT_TRUE(text);
  // This read is a hit on the reply that the text was made from, so both sides describe build 1.
  EXPECT_EQ(*text, nlohmann::json(*api.getLiveData()).dump());
  // Equal pointers show that the text was not written a second time.
  EXPECT_EQ(api.getLiveDataText(), text) << "an unchanged reply shares its text";

  hear(1, 512);
  auto changed = api.getLiveDataText();
  EXPECT_NE(changed, text);
  EXPECT_EQ(*changed, nlohmann::json(*api.getLiveData()).dump());

  api.invalidateLiveData();
  auto rebuilt = api.getLiveDataText();
  // Build 1 was the first read, build 2 followed the new universe and build 3 follows the
  // invalidation.
  EXPECT_EQ(nlohmann::json::parse(*rebuilt).value("sessionId", ""), "session-3");
  EXPECT_EQ(api.builds, 3);

  // A reply that was never stored gives its own text to this caller only.
  api.invalidateLiveData();
  // Invalidates in the middle of build 4, so that reply and its text may go to this caller but
  // must not be kept.
  api.duringBuild = [&] {
    api.duringBuild = nullptr;
    std::thread([&] { api.invalidateLiveData(); }).join();
  };
  auto unstored = api.getLiveDataText();
  EXPECT_EQ(nlohmann::json::parse(*unstored).value("sessionId", ""), "session-4");
  auto next = api.getLiveDataText();
  // Build 5 had to run because nothing was kept from build 4. It is undisturbed, so the read after
  // it shares the text.
  EXPECT_EQ(nlohmann::json::parse(*next).value("sessionId", ""), "session-5");
  EXPECT_EQ(api.getLiveDataText(), next);
}

TEST_F(NetworkApiCore, EveryInvalidationCountsAndEmptiesTheCache) {
  api.getLiveData();
  api.invalidateLiveData();
  api.invalidateLiveData();
  // The second call finds the cache already empty and still raises the revision, yet the two
  // together cost one rebuild.
  EXPECT_EQ(api.liveDataRevision(), 2u);
  api.getLiveData();
  EXPECT_EQ(api.builds, 2);
}

TEST_F(NetworkApiCore, PortConflictChangesInvalidateOnlyWhenTheConflictChanges) {
  core::PortConflictEntry first{"http:8080", 8080, "http", "2026-01-01T00:00:00Z"};
  struct Step {
    const char* what;
    std::optional<core::PortConflictEntry> conflict;
    // The running total after the step, not the change made by it.
    uint64_t revisionAfter;
    std::optional<std::string> storedTimestamp;
  };
  core::PortConflictEntry newer = first;
  newer.timestamp = "2026-01-01T00:00:03Z";
  // Only the port and the timestamp differ from the first entry; the text "http:8080" stays, so
  // the port number itself has to be compared.
  core::PortConflictEntry otherPort = first;
  otherPort.port = 8081;
  otherPort.timestamp = "2026-01-01T00:00:06Z";
  // The revision goes 0, 1, 1, 2, 3, 3. A newer timestamp alone neither raises it nor replaces the
  // held entry, so the time of first sight is kept.
  const std::vector<Step> steps = {
      {"clear while none is held", std::nullopt, 0, std::nullopt},
      {"a conflict appears", first, 1, first.timestamp},
      {"same conflict, newer timestamp", newer, 1, first.timestamp},
      {"another port", otherPort, 2, otherPort.timestamp},
      {"cleared", std::nullopt, 3, std::nullopt},
      {"cleared again", std::nullopt, 3, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    api.setPortConflict(step.conflict);
    EXPECT_EQ(api.liveDataRevision(), step.revisionAfter);
    std::optional<core::PortConflictEntry> held = api.httpPortConflict();
    // Has to stop the test on a mismatch, because the expected timestamp is dereferenced below.
    ASSERT_EQ(held.has_value(), step.storedTimestamp.has_value());
    if (held) {
      EXPECT_EQ(held->timestamp, *step.storedTimestamp);
    }
  }
}

TEST_F(NetworkApiCore, DiscoveryWindowEndIsAnnouncedOncePerWindowWithAPublisher) {
  RecordingPublisher publisher;
  managers.endWindow();  // no window open
  managers.windowActive = true;
  // The window closes with nobody to tell. That notice is dropped and not saved up: the publisher
  // set below receives exactly one message.
  managers.endWindow();  // no publisher yet
  EXPECT_TRUE(publisher.messages.empty());

  api.setNotificationPublisher(&publisher);
  managers.windowActive = true;
  managers.endWindow();
  managers.endWindow();  // already closed
  EXPECT_EQ(publisher.messages, std::vector<std::string>{"Faster discovery finished"});

  // Time running out on the tick thread while another thread swaps the publisher.
  RecordingPublisher replacement;
  managers.windowActive = true;
  // The flag is set before the thread starts, so from here on only that thread touches the window.
  std::thread tick([&] { managers.endWindow(); });
  api.setNotificationPublisher(&replacement);
  tick.join();
  // Either publisher may get the second notice, depending on which thread is faster. The sum is
  // certain: one message from before and one from this window.
  EXPECT_EQ(publisher.messages.size() + replacement.messages.size(), 2u);
}

TEST_F(NetworkApiCore, DestroyedApiLeavesNoCallbackBehind) {
  {
    // Outlives the API object, so its callback slot can be looked at after the API is gone.
    FakeDiscoveryManagers otherManagers;
    {
      CountingApi shortLived{controller, otherManagers, settings, groups, &universes};
      // The constructor registers the callback and the destructor must clear it, or a window that
      // ends later would call into a destroyed object.
      EXPECT_TRUE(otherManagers.finished);
    }
    EXPECT_FALSE(otherManagers.finished);
  }
}

TEST(FindGroupById, FirstMatchFromTheStartAndTypeErrorsForBadElements) {
  const nlohmann::json groups = nlohmann::json::parse(R"([{"name": "no id"}, {"id": "g2"},
                                                         {"id": "g2", "name": "later"}])");
  struct Row {
    const char* id;
    size_t position;
  };
  // The size of the list, 3, means not found. An element without an id reads as an empty id, so ""
  // matches position 0. "G2" shows that letter case counts, and "g2" gives 1, the earlier of its
  // two matches.
  for (const Row& row : {Row{"g2", 1}, Row{"", 0}, Row{"G2", 3}, Row{"missing", 3}}) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(core::findGroupById(groups, row.id), row.position);
  }
  EXPECT_EQ(core::findGroupById(nlohmann::json::array(), "g"), 0u);

  try {
    // The first element must not match, or the search would end before it reaches the number.
    core::findGroupById(nlohmann::json::parse(R"([{"id": "x"}, 7])"), "y");
    FAIL() << "a number in the list must not pass";
  } catch (const nlohmann::json::type_error& error) {
    EXPECT_NE(std::string(error.what()).find("cannot use value() with number"), std::string::npos);
  }
  try {
    // The element is an object this time, but its id is a number, which fails when it is read as a
    // string.
    core::findGroupById(nlohmann::json::parse(R"([{"id": 4}])"), "y");
    FAIL() << "a numeric id must not pass";
  } catch (const nlohmann::json::type_error& error) {
    EXPECT_NE(std::string(error.what()).find("type must be string, but is number"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace mx::test
