#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "OVConfig.h"
#include "TolvexManagerFixture.h"
#include "TolvexRefreshIntervals.h"

// Refresh scheduling, pass by pass on the fake clock: which page of which node is read, what
// the completions store and count, and how demand, holds and pauses steer it.

namespace {

using tolvex::EndpointDemandPriority;
using tolvex::HttpResult;
using tolvex::TolvexConnectionState;
using tolvex::TolvexEndpoint;
using tolvex::TolvexManager;
using tolvex::test::TolvexManagerFixture;
using E = TolvexEndpoint;
using Paths = std::vector<std::string>;
constexpr auto Normal = EndpointDemandPriority::Normal;
constexpr auto Active = EndpointDemandPriority::Active;

const std::string A = "10.0.0.1";
const std::string B = "10.0.0.2";

class Refresh : public TolvexManagerFixture {
 protected:
  // One tick after `seconds` more; the pages requested in it, as "ip page".
  Paths pass(double seconds = 0) {
    time.advanceSeconds(seconds);
    manager.tick();
    Paths paths;
    for (const std::string& requested : newRequests()) {
      const size_t host = requested.find('/', 7);
      paths.push_back(requested.substr(7, host - 7) + " " + requested.substr(host));
    }
    return paths;
  }
  // A device whose first index read is done, and nothing counted yet.
  void addIdle(const std::string& ip) {
    manager.addDevice(ip, 80, "");
    manager.refreshDevices("");
    answerAll();
    manager.dispatchHttpCompletions();
    newRequests();
    statistics.take();
  }
  void answerAllFor(const std::string& ip) {
    for (const std::string& open : hub.openUrls()) {
      if (open.rfind("http://" + ip + "/", 0) == 0) {
        hub.finishUrl(open, HttpResult::Success, tolvex::test::fixtureBodyFor(open));
      }
    }
  }
};

TEST_F(Refresh, WithoutDemandOnlyIndexPagesAreReadEachOnItsInterval) {
  manager.addDevice(B, 80, "");
  manager.addDevice(A, 80, "");
  EXPECT_EQ(pass(), (Paths{A + " /index.json", B + " /index.json"}));
  answerAll();
  EXPECT_EQ(pass(), Paths{});
  EXPECT_EQ(manager.getDeviceInfo(A)->connectionState, TolvexConnectionState::Connected);
  EXPECT_EQ(statistics.take(), (Paths{"index:ok", "index:ok"}));
  EXPECT_EQ(pass(29.999), Paths{});
  EXPECT_EQ(pass(0.001), (Paths{A + " /index.json", B + " /index.json"}));
}

TEST_F(Refresh, ModesThatStopThePass) {
  struct Case {
    const char* name;
    ProtocolMode mode;
    bool demand;
    Paths expected;
    bool requestIdSet;
  };
  const std::vector<Case> cases = {
      {"disabled", ProtocolMode::Disabled, true, {}, false},
      {"passive without demand", ProtocolMode::Passive, false, {}, false},
      {"passive with demand: no index",
       ProtocolMode::Passive,
       true,
       {A + " /CuesStatus.json"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.clearDevices();
    manager.addDevice(A, 80, "");
    manager.setMode(c.mode);
    if (c.demand) manager.requestEndpoints(A, {E::CueStatus}, Normal);
    manager.refreshDevices("req-7");
    EXPECT_EQ(pass(), c.expected);
    EXPECT_EQ(manager.getDevice(A)->requestId().empty(), true);
    manager.refreshDevices("req-7");
    EXPECT_EQ(manager.getDevice(A)->requestId() == "req-7", c.requestIdSet);
    answerAll();
    manager.dispatchHttpCompletions();
  }
}

// Newly asked-for endpoints get their first read from the pending pass ("other"), one per
// pass; later reads come from the regular pass with their own kinds.
TEST_F(Refresh, ThePendingPassThenTheRegularOne) {
  addIdle(A);
  manager.requestEndpoints(A, {E::Settings, E::DmxPorts}, Normal);
  EXPECT_EQ(pass(), Paths{A + " /Setting.json"});
  answerAll();
  EXPECT_EQ(pass(), Paths{A + " /DMXPorts.json"});
  answerAll();  // the ports page; its status page is asked for next
  EXPECT_EQ(pass(), Paths{A + " /DMXPortsGet.json"});
  answerAll();
  EXPECT_EQ(pass(), Paths{});
  EXPECT_EQ(statistics.take(), (Paths{"other:ok", "other:ok"}));
  EXPECT_TRUE(manager.getDeviceInfo(A)->settings.has_value());
  EXPECT_TRUE(manager.getDeviceInfo(A)->dmxPorts.has_value());

  // 30 s on, index, settings and dmxPorts are all due; one read per pass, in that order.
  EXPECT_EQ(pass(30), Paths{A + " /index.json"});
  answerAll();
  EXPECT_EQ(pass(), Paths{A + " /Setting.json"});
  answerAll();
  EXPECT_EQ(pass(), Paths{A + " /DMXPorts.json"});
  answerAll();
  pass();
  answerAll();
  pass();
  EXPECT_EQ(statistics.take(), (Paths{"index:ok", "settings:ok", "other:ok"}));
}

TEST_F(Refresh, PendingEndpointsOutsideThePendingOrderWaitForTheRegularPass) {
  addIdle(A);
  manager.requestEndpoints(A, {E::DmxMerge, E::CueStatus}, Normal);
  EXPECT_EQ(pass(), Paths{A + " /CuesStatus.json"});
  answerAll();
  EXPECT_EQ(pass(), Paths{A + " /DMXInputMerger.json"});
}

TEST_F(Refresh, ActiveDemandMasksNormalDemandAndUsesTheActiveInterval) {
  addIdle(A);
  manager.requestEndpoints(A, {E::Settings}, Normal);
  manager.requestEndpoints(A, {E::IpConfig}, Active);
  EXPECT_EQ(pass(), Paths{A + " /IP.json"});
  answerAll();
  EXPECT_EQ(pass(), Paths{});
  EXPECT_EQ(pass(2.999), Paths{});
  EXPECT_EQ(pass(0.001), Paths{A + " /IP.json"});
  answerAll();
  EXPECT_EQ(statistics.take(), Paths{"other:ok"});

  // Released, the normal demand is served again, first from the pending pass.
  manager.releaseEndpoints(A, {E::IpConfig}, Active);
  EXPECT_FALSE(manager.hasActiveDemand(A, E::IpConfig));
  EXPECT_EQ(pass(), Paths{A + " /Setting.json"});
  answerAll();
  EXPECT_EQ(pass(3), Paths{});
}

TEST_F(Refresh, DemandIsCountedPerRequest) {
  addIdle(A);
  manager.requestEndpoints(A, {E::Cues, E::Cues}, Normal);
  manager.requestEndpoints(A, {E::Cues}, Active);
  EXPECT_EQ(manager.demandCount(A, E::Cues, Normal), 2);
  EXPECT_EQ(manager.demandCount(A, E::Cues, Active), 1);
  manager.releaseEndpoints(A, {E::Cues}, Normal);
  EXPECT_EQ(manager.demandCount(A, E::Cues, Normal), 1);
  EXPECT_TRUE(manager.isPendingEndpoint(A, E::Cues));
  manager.releaseEndpoints(A, {E::Cues}, Normal);
  EXPECT_EQ(manager.demandCount(A, E::Cues, Normal), 0);
  EXPECT_FALSE(manager.isPendingEndpoint(A, E::Cues));
  manager.releaseEndpoints(A, {E::Cues, E::Presets}, Active);
  EXPECT_EQ(manager.demandCount(A, E::Cues, Active), 0);
  manager.releaseEndpoints(B, {E::Cues}, Active);  // nothing asked for there
  // Nothing is left: the pass is back to index pages only.
  EXPECT_EQ(pass(30), Paths{A + " /index.json"});
}

// An empty request leaves no empty entry: an empty active entry would have kept the normal
// demand of every other session from being read.
TEST_F(Refresh, AnEmptyRequestMasksNothing) {
  addIdle(A);
  manager.requestEndpoints(A, {E::Settings}, Normal);
  manager.requestEndpoints(A, {}, Active);
  EXPECT_EQ(pass(), Paths{A + " /Setting.json"});
  answerAll();
  manager.setMode(ProtocolMode::Passive);
  manager.releaseEndpoints(A, {E::Settings}, Normal);
  manager.requestEndpoints(A, {}, Normal);
  manager.refreshDevices("req-9");  // passive with no demand: no pass at all
  EXPECT_EQ(manager.getDevice(A)->requestId(), "");
  EXPECT_EQ(pass(60), Paths{});
}

TEST_F(Refresh, HoldsPausesAndResets) {
  addIdle(A);
  addIdle(B);
  time.advanceSeconds(30);  // both index pages are due
  manager.holdRefresh(A, 5000);
  manager.setRefreshPaused(B, true);
  EXPECT_EQ(pass(), Paths{});
  EXPECT_EQ(pass(4.999), Paths{});
  EXPECT_EQ(pass(0.001), Paths{A + " /index.json"});

  // A read outstanding when the pause begins is still stored.
  manager.setRefreshPaused(B, false);
  manager.requestEndpoints(B, {E::Presets}, Normal);
  EXPECT_EQ(pass(), Paths{B + " /Presets.json"});
  manager.setRefreshPaused(B, true);
  answerAll();
  EXPECT_EQ(pass(), Paths{});
  EXPECT_TRUE(manager.getDeviceInfo(B)->presets.has_value());

  // A demand lifts a hold at once.
  manager.holdRefresh(A, 5000);
  answerAll();
  manager.requestEndpoints(A, {E::Cues}, Normal);
  EXPECT_EQ(pass(), Paths{A + " /Cues.json"});

  // A reset forgets the outstanding read and every stamp, and lifts the hold.
  manager.holdRefresh(A, 5000);
  manager.resetRefreshState(A);
  EXPECT_FALSE(manager.isRefreshInFlight(A));
  EXPECT_EQ(pass(), Paths{A + " /index.json"});
  answerAll();
  EXPECT_EQ(pass(), Paths{A + " /Cues.json"});
  answerAll();

  // The command runner's fresh read of a page it wrote.
  manager.requestRefresh(A, E::Cues);
  EXPECT_EQ(pass(), Paths{A + " /Cues.json"});
}

TEST_F(Refresh, OutputPortsChainTheListReadAfterTheSourceRead) {
  addIdle(A);
  manager.requestEndpoints(A, {E::OutputPorts}, Normal);
  EXPECT_EQ(pass(), Paths{A + " /OutputSource.json"});
  hub.finishUrl("/OutputSource.json", HttpResult::Unreachable);
  EXPECT_EQ(pass(), Paths{A + " /OutputPorts.json"});
  EXPECT_TRUE(manager.isRefreshInFlight(A));
  answerAll();
  EXPECT_EQ(pass(), Paths{});
  EXPECT_FALSE(manager.isRefreshInFlight(A));
  EXPECT_FALSE(manager.getDeviceInfo(A)->outputSource.has_value());
  EXPECT_TRUE(manager.getDeviceInfo(A)->outputPorts.has_value());
  EXPECT_EQ(statistics.take(), Paths{});  // the chain reports nothing

  EXPECT_EQ(pass(30), Paths{A + " /index.json"});
  answerAll();
  EXPECT_EQ(pass(), Paths{A + " /OutputSource.json"});
  answerAll();
  manager.removeDevice(A);
  EXPECT_EQ(pass(), Paths{});  // removed between the two reads: no list read
}

TEST_F(Refresh, AFailedReadKeepsThePreviousPageAndIsRetriedOncePerInterval) {
  addIdle(A);
  manager.requestEndpoints(A, {E::Cues}, Normal);
  pass();
  answerAll();
  pass();
  const auto cues = manager.getDeviceInfo(A)->cues;
  ASSERT_TRUE(cues.has_value());

  pass(30);  // index
  answerAll();
  EXPECT_EQ(pass(), Paths{A + " /Cues.json"});
  answerAll(HttpResult::NotFound);
  EXPECT_EQ(pass(), Paths{});
  EXPECT_EQ(manager.getDeviceInfo(A)->cues, cues);
  EXPECT_EQ(statistics.take(), (Paths{"other:ok", "index:ok", "other:failed"}));
  EXPECT_EQ(pass(29), Paths{});
}

TEST_F(Refresh, DmxInputsReadThePellowPageOnceTheSettingsSaySo) {
  addIdle(A);
  manager.requestEndpoints(A, {E::DmxInputs}, Normal);
  EXPECT_EQ(pass(), Paths{A + " /DMXInputab.json"});
  answerAll();
  manager.requestEndpoints(A, {E::Settings}, Normal);
  EXPECT_EQ(pass(), Paths{A + " /Setting.json"});
  answerAll();
  pass();
  ASSERT_EQ(manager.getDeviceInfo(A)->settings->deviceType, "TOLVEX Pellow");
  manager.requestRefresh(A, E::DmxInputs);
  EXPECT_EQ(pass(), Paths{A + " /DMXInputAB.json"});
}

// A first index read that fails tries "/web-api" once; that try decides the base path.
TEST_F(Refresh, TheWebApiFallback) {
  struct Case {
    const char* name;
    HttpResult first;
    HttpResult retry;
    std::string basePath;
    TolvexConnectionState state;
  };
  const std::vector<Case> cases = {
      {"served under /web-api", HttpResult::Unreachable, HttpResult::Success, "/web-api",
       TolvexConnectionState::Connected},
      {"not there either", HttpResult::Unreachable, HttpResult::Timeout, "",
       TolvexConnectionState::Disconnected},
      {"answered but unreadable", HttpResult::InvalidResponse, HttpResult::InvalidResponse, "",
       TolvexConnectionState::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.clearDevices();
    manager.addDevice(A, 80, "");
    EXPECT_EQ(pass(), Paths{A + " /index.json"});
    hub.finishUrl("/index.json", c.first);
    EXPECT_EQ(pass(), Paths{A + " /web-api/index.json"});
    EXPECT_TRUE(manager.isRefreshInFlight(A));
    hub.finishUrl("/web-api/index.json", c.retry,
                  c.retry == HttpResult::Success ? tolvex::test::page("index.envelope.json") : "");
    EXPECT_EQ(pass(), Paths{});
    EXPECT_FALSE(manager.isRefreshInFlight(A));
    EXPECT_EQ(manager.getDevice(A)->basePath(), c.basePath);
    EXPECT_TRUE(manager.getDevice(A)->basePathConfirmed());
    EXPECT_EQ(manager.getDeviceInfo(A)->connectionState, c.state);

    // Decided: the next failure is not retried, and later pages keep the base path.
    EXPECT_EQ(pass(30), Paths{A + " " + c.basePath + "/index.json"});
    hub.finishUrl("/index.json", HttpResult::Unreachable);
    manager.requestEndpoints(A, {E::Identify}, Normal);
    EXPECT_EQ(pass(), Paths{A + " " + c.basePath + "/Identify.json"});
    EXPECT_EQ(manager.getDeviceInfo(A)->connectionState, TolvexConnectionState::Disconnected);
    answerAll();
    pass();
  }
  EXPECT_EQ(statistics.take(),
            (Paths{"index:failed", "index:failed", "other:ok", "index:failed", "index:failed",
                   "other:ok", "index:failed", "index:failed", "other:ok"}));
}

TEST_F(Refresh, AGivenBasePathIsNotProbed) {
  manager.addDevice(A, 80, "/web-api");
  EXPECT_EQ(pass(), Paths{A + " /web-api/index.json"});
  hub.finishUrl("/index.json", HttpResult::Unreachable);
  EXPECT_EQ(pass(), Paths{});
  EXPECT_EQ(manager.getDeviceInfo(A)->connectionState, TolvexConnectionState::Disconnected);
}

TEST_F(Refresh, RequestIdsLabelTheReadsOfTheirPass) {
  addIdle(A);
  manager.requestEndpoints(A, {E::Cues}, Normal);
  manager.refreshDevices("req-42");
  EXPECT_EQ(manager.getDevice(A)->requestId(), "req-42");
  ASSERT_EQ(hub.requests().back().url, "http://" + A + "/Cues.json");
  EXPECT_EQ(hub.requests().back().requestId, "req-42");
  EXPECT_EQ(pass(), Paths{A + " /Cues.json"});
  EXPECT_EQ(manager.getDevice(A)->requestId(), "");
  answerAll();
  EXPECT_EQ(pass(30), Paths{A + " /index.json"});
  EXPECT_EQ(hub.requests().back().requestId, "");
}

TEST_F(Refresh, AtMostOneReadIsOutstandingPerDevice) {
  addIdle(A);
  addIdle(B);
  manager.requestEndpoints(A, {E::Cues, E::Presets, E::Identify}, Active);
  manager.requestEndpoints(B, {E::Cues}, Active);
  EXPECT_EQ(pass(), (Paths{A + " /Identify.json", B + " /Cues.json"}));
  hub.finishUrl(B + "/Cues.json", HttpResult::Success, tolvex::test::page("Cues.json"));
  for (int i = 0; i < 5; ++i) {
    const Paths started = pass(3);
    EXPECT_EQ(started, Paths{B + " /Cues.json"}) << i;
    answerAllFor(B);
  }
}

// Identify without an interval of its own takes the default one, so it no longer keeps the
// endpoints after it in the regular order from ever being read.
TEST_F(Refresh, IdentifyNoLongerStarvesTheLaterEndpoints) {
  OVConfig config;
  applyTolvexConfiguration(manager, config);
  EXPECT_EQ(manager.refreshIntervals.at(E::Identify), 30);
  addIdle(A);
  manager.requestEndpoints(A, {E::Identify, E::OutputPorts}, Normal);
  EXPECT_EQ(pass(), Paths{A + " /Identify.json"});
  answerAll();
  EXPECT_EQ(pass(), Paths{A + " /OutputSource.json"});
  answerAll();
  pass();
  answerAll();
  EXPECT_EQ(pass(), Paths{});
  EXPECT_EQ(pass(29), Paths{});

  // Also an endpoint the table lacks waits the default interval, not a pass.
  manager.refreshIntervals.erase(E::Identify);
  EXPECT_EQ(pass(1), Paths{A + " /index.json"});
  answerAll();
  EXPECT_EQ(pass(), Paths{A + " /Identify.json"});
  answerAll();
  EXPECT_EQ(pass(), Paths{A + " /OutputSource.json"});
  answerAll();
  pass();
  answerAll();
  EXPECT_EQ(pass(), Paths{});
}

TEST(TolvexRefreshConfiguration, IntervalsFromTheConfiguration) {
  struct Case {
    const char* name;
    const char* document;
    int64_t settings;
    int64_t identify;
    int64_t cues;
    int64_t active;
    int32_t timeoutMs;
  };
  const std::vector<Case> cases = {
      {"defaults", "{}", 30, 30, 30, 3, 32000},
      {"default interval for all, identify included",
       R"({"protocols":{"tolvex":{"default_refresh_interval_s":12}}})", 12, 12, 12, 3, 32000},
      {"own keys, floors of 1",
       R"({"protocols":{"tolvex":{"default_refresh_interval_s":-4,"timeout_ms":1500,
           "active_refresh_interval_s":0,"refresh_interval_s":{"settings":45,"cues":0,
           "identify":99}}}})",
       45, 1, 1, 1, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = std::filesystem::temp_directory_path() /
                      ("mx-tolvex-config-" + std::to_string(::getpid()) + ".json");
    std::ofstream(path) << c.document;
    OVConfig config;
    std::ostringstream out;
    ASSERT_TRUE(config.loadFromFile(path.string(), out)) << out.str();
    std::filesystem::remove(path);

    const auto intervals = tolvex::refreshIntervalsFromConfig(config);
    EXPECT_EQ(intervals.size(), tolvex::kTolvexEndpointCount);
    EXPECT_EQ(intervals.at(E::Settings), c.settings);
    EXPECT_EQ(intervals.at(E::Identify), c.identify);
    EXPECT_EQ(intervals.at(E::Cues), c.cues);
    EXPECT_EQ(tolvex::activeRefreshIntervalFromConfig(config), c.active);

    TolvexManager manager;
    tolvex::applyTolvexConfiguration(manager, config);
    EXPECT_EQ(manager.refreshIntervals, intervals);
    EXPECT_EQ(manager.activeRefreshIntervalS, c.active);
    EXPECT_EQ(manager.timeoutMs, c.timeoutMs);
    EXPECT_TRUE(manager.intervalsLoaded);
  }
}

TEST(TolvexRefreshConfiguration, TheBuiltInTableIsLoggedOnce) {
  mx::test::CapturedLogLines log;
  TolvexManager manager;
  const auto records = tolvex::test::takeRecords(log, "protocol.tolvex.poll");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, OVLogging::Severity::debug);
  std::string expected = "Tolvex refresh intervals: ";
  for (TolvexEndpoint endpoint : tolvex::allTolvexEndpoints()) {
    if (endpoint != E::Index) expected += ", ";
    expected += std::string(tolvex::endpointName(endpoint)) + ": 30";
    EXPECT_EQ(tolvex::endpointFromName(tolvex::endpointName(endpoint)), endpoint);
  }
  EXPECT_EQ(records[0].message, expected);
  EXPECT_EQ(manager.refreshIntervals.size(), tolvex::kTolvexEndpointCount);
  manager.loadRefreshIntervals();
  EXPECT_TRUE(tolvex::test::takeRecords(log, "protocol.tolvex.poll").empty());
  EXPECT_EQ(tolvex::endpointFromName("Index"), std::nullopt);
}

}  // namespace
