// The responder spine: construction checks, the run loop on an injected clock and wait,
// pause, stop and shut-down, link selection and the first steps of init.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "CapturedLogLines.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVX86NetworkLink.h"
#include "ResponderApp.h"
#include "StringFunctions.h"
#include "UdpSocketFactory.h"

namespace {

// Links as a host or the demo reports them; a link without a name is no host link.
struct LinkSpec {
  LinkSpec(std::string name, std::string ip, std::string mask = "255.255.255.0",
           std::string gateway = "")
      : name(std::move(name)),
        ip(std::move(ip)),
        mask(std::move(mask)),
        gateway(std::move(gateway)) {}
  std::string name;
  std::string ip;
  std::string mask;
  std::string gateway;
};

class FakeLinkManager : public OVNetworkLinkManagerInterface {
 public:
  explicit FakeLinkManager(const std::vector<LinkSpec>& specs = {}) {
    for (const LinkSpec& spec : specs) add(spec);
  }

  OVNetworkLinkInterface& add(const LinkSpec& spec) {
    const IPv4 address = StringFunctions::parseIpv4(spec.ip);
    const IPv4 mask = StringFunctions::parseIpv4(spec.mask);
    if (spec.name.empty()) {
      links_.push_back(std::make_unique<OVBasicNetworkLink>(address, mask));
    } else {
      auto link = std::make_unique<OVX86NetworkLink>();
      link->name = spec.name;
      link->setIp(address);
      link->setSubnetMask(mask);
      if (!spec.gateway.empty()) link->gateway = StringFunctions::parseIpv4(spec.gateway);
      links_.push_back(std::move(link));
    }
    return *links_.back();
  }

  LinkList getNetworkLinks() override {
    LinkList list;
    for (auto& link : links_) list.push_back(link.get());
    return list;
  }
  LinkList getAllLinks() override { return getNetworkLinks(); }
  LinkList getEnabledLinks() override { return getNetworkLinks(); }
  bool setLinkEnabled(const OVNetworkLinkInterface*, bool) override { return true; }
  bool isLinkEnabled(const OVNetworkLinkInterface*) override { return true; }
  void updateNetworkLinks() override { ++refreshes; }

  int refreshes = 0;

 private:
  std::vector<std::unique_ptr<OVNetworkLinkInterface>> links_;
};

// The spine opens no socket.
class NoSocketFactory : public UdpSocketFactory {
 public:
  bool canCreateSocket() override { return false; }
  OVUdpSocket& createSocket() override { throw std::logic_error("no sockets here"); }
  std::unique_ptr<OVUdpSocket> releaseSocket(OVUdpSocket&) override { return nullptr; }
};

// The run loop's clock and wait under the test's control. A wait records its deadline, lets
// the scripted action run with the loop's lock released (as a real wait would), and by default
// lets time pass up to the deadline.
struct ScriptedTiming {
  std::atomic<int64_t> now{5'000'000'000};
  std::vector<std::optional<int64_t>> waits;
  std::function<void(std::optional<int64_t>)> duringWait;

  ResponderRunLoopTiming timing() {
    return {[this] { return now.load(); },
            [this](std::condition_variable&, std::unique_lock<std::mutex>& lock,
                   std::optional<int64_t> deadline) {
              waits.push_back(deadline);
              lock.unlock();
              if (duringWait) {
                duringWait(deadline);
              } else if (deadline) {
                now = *deadline;
              }
              lock.lock();
            }};
  }
};

ResponderConfig configFromText(const std::string& text) {
  std::ostringstream errors;
  auto config = ResponderConfig::loadJson(nlohmann::json::parse(text), "scene/device", errors);
  if (!config) throw std::runtime_error(errors.str());
  return std::move(*config);
}

ResponderConfig withTickInterval(uint32_t milliseconds) {
  return configFromText(R"({"app":{"tick_interval_ms":)" + std::to_string(milliseconds) + "}}");
}

class ResponderAppTest : public ::testing::Test {
 protected:
  ResponderPlatform platform(std::function<void()> tickHook = {}) {
    ResponderPlatform platform;
    platform.networkLinkManager = &links;
    platform.udpFactory = &sockets;
    platform.socketMode = 1;
    platform.tickHook = std::move(tickHook);
    return platform;
  }

  FakeLinkManager links{{{"eth0", "10.0.0.5"}}};
  NoSocketFactory sockets;
  ScriptedTiming scripted;
};

}  // namespace

TEST_F(ResponderAppTest, ConstructionRefusesAMissingServiceNamingItInOrder) {
  struct Row {
    bool manager;
    bool factory;
    const char* message;
  };
  for (const Row& row : {Row{false, false, "ResponderPlatform.networkLinkManager must not be null"},
                         Row{false, true, "ResponderPlatform.networkLinkManager must not be null"},
                         Row{true, false, "ResponderPlatform.udpFactory must not be null"}}) {
    ResponderPlatform given = platform();
    if (!row.manager) given.networkLinkManager = nullptr;
    if (!row.factory) given.udpFactory = nullptr;
    try {
      ResponderApp app(ResponderConfig::defaults(), given);
      ADD_FAILURE() << "constructed without " << row.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), row.message);
    }
  }
}

TEST_F(ResponderAppTest, IntervalZeroTicksBackToBack) {
  int ticks = 0;
  ResponderApp* running = nullptr;
  ResponderApp app(withTickInterval(0), platform([&] {
                     if (++ticks == 5) running->requestStop();
                   }),
                   scripted.timing());
  running = &app;
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(ticks, 5);
  EXPECT_TRUE(scripted.waits.empty());
}

TEST_F(ResponderAppTest, IntervalOfASecondTicksAtMostOncePerSecond) {
  std::vector<int64_t> tickTimes;
  ResponderApp* running = nullptr;
  ResponderApp app(withTickInterval(1000), platform([&] {
                     tickTimes.push_back(scripted.now.load());
                     if (tickTimes.size() == 4) running->requestStop();
                   }),
                   scripted.timing());
  running = &app;
  // Waits that end early (a spurious wake-up, part of the time passed) are waited again.
  scripted.duringWait = [&](std::optional<int64_t> deadline) {
    scripted.now = std::min(*deadline, scripted.now.load() + 600'000'000);
  };
  app.run();
  ASSERT_EQ(tickTimes.size(), 4u);
  for (size_t i = 1; i < tickTimes.size(); ++i) {
    EXPECT_EQ(tickTimes[i] - tickTimes[i - 1], 1'000'000'000);
  }
  EXPECT_EQ(scripted.waits.size(), 6u);  // two waits per interval
}

TEST_F(ResponderAppTest, APauseDuringTheWaitEndsItAtOnce) {
  int ticks = 0;
  ResponderApp app(withTickInterval(1000), platform([&] { ++ticks; }), scripted.timing());
  const int64_t start = scripted.now;
  scripted.duringWait = [&](std::optional<int64_t> deadline) {
    if (deadline) {
      app.setPaused(true);
    } else {
      app.requestStop();
    }
  };
  app.run();
  EXPECT_EQ(ticks, 1);
  // The interval's wait, then straight to the pause: no second wait for the deadline.
  ASSERT_EQ(scripted.waits.size(), 2u);
  EXPECT_EQ(scripted.waits[0], start + 1'000'000'000);
  EXPECT_EQ(scripted.waits[1], std::nullopt);
  EXPECT_EQ(scripted.now, start);
}

TEST_F(ResponderAppTest, AStopWakesAPausedDeviceWhichLeavesWithoutAnotherTick) {
  int ticks = 0;
  ResponderApp* running = nullptr;
  ResponderApp app(withTickInterval(1000), platform([&] {
                     ++ticks;
                     running->setPaused(true);
                   }),
                   scripted.timing());
  running = &app;
  app.setPaused(true);
  int pauses = 0;
  scripted.duringWait = [&](std::optional<int64_t> deadline) {
    ASSERT_FALSE(deadline);
    if (++pauses == 1) {
      app.setPaused(false);  // resume: one tick, which pauses again
    } else {
      app.requestStop();
    }
  };
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(pauses, 2);
  EXPECT_TRUE(app.isShutDown());
  app.shutdown();  // a second shut-down does nothing; nor does the destructor's
  EXPECT_TRUE(app.isShutDown());
}

// The loop checks its flags and then waits, holding its lock throughout; a stop or pause
// changes the flags under that lock, so it cannot fall between the check and the wait and be
// missed (a paused device would then never stop). The only real time here: a short wait for
// something that must not happen.
TEST_F(ResponderAppTest, AStopCannotFallBetweenTheCheckAndTheWaitOfAPausedDevice) {
  std::optional<bool> slippedIn;
  std::optional<std::cv_status> woken;
  std::thread stopper;
  ResponderApp* running = nullptr;
  ResponderRunLoopTiming timing;
  timing.wait = [&](std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                    std::optional<int64_t>) {
    if (stopper.joinable()) {  // woken early: wait for the stop already on its way
      condition.wait(lock);
      return;
    }
    // The loop has found itself paused and holds its lock: the window of the real wait.
    std::promise<void> stored;
    std::future<void> done = stored.get_future();
    stopper = std::thread([&running, stored = std::move(stored)]() mutable {
      running->requestStop();
      stored.set_value();
    });
    slippedIn = done.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
    woken = condition.wait_for(lock, std::chrono::seconds(5));
  };
  ResponderApp app(withTickInterval(1000), platform(), std::move(timing));
  running = &app;
  app.setPaused(true);
  EXPECT_EQ(app.run(), 0);
  stopper.join();
  EXPECT_EQ(slippedIn, false);
  EXPECT_EQ(woken, std::cv_status::no_timeout);
}

TEST_F(ResponderAppTest, RealWaitsEndWhenAStopArrives) {
  std::promise<void> ticked;
  std::atomic<int> ticks{0};
  ResponderApp app(withTickInterval(3'600'000), platform([&] {
                     if (ticks.fetch_add(1) == 0) ticked.set_value();
                   }));
  std::thread device([&] { app.run(); });
  ticked.get_future().wait();
  app.setPaused(true);
  app.setPaused(false);
  app.requestStop();
  device.join();
  // The hour-long wait ended on the stop; a resume may tick once more before the stop lands.
  EXPECT_GE(ticks.load(), 1);
  EXPECT_LE(ticks.load(), 2);
}

TEST_F(ResponderAppTest, LinkSelectionPrefersRealLinksWithAGateway) {
  struct Row {
    std::vector<LinkSpec> links;
    ResponderConfig::NetworkInterface wanted;
    std::string selected;  // the chosen link's address; empty for none
  };
  const LinkSpec docker{"docker0", "172.17.0.1", "255.255.0.0"};
  const LinkSpec veth{"veth4f2", "172.18.0.3", "255.255.0.0"};
  const LinkSpec bridge{"br-6e1d", "172.19.0.1", "255.255.0.0"};
  const LinkSpec loopback{"lo", "127.0.0.1", "255.0.0.0"};
  const LinkSpec eth0{"eth0", "192.168.1.20"};
  const LinkSpec eth1Gateway{"eth1", "192.168.2.20", "255.255.255.0", "192.168.2.1"};
  const LinkSpec eth2Gateway{"eth2", "192.168.3.20", "255.255.255.0", "192.168.3.1"};
  const std::vector<Row> rows = {
      {{docker, veth, bridge, eth0}, {}, "192.168.1.20"},
      {{docker, veth}, {}, "172.17.0.1"},
      {{loopback}, {}, "127.0.0.1"},
      {{loopback, veth}, {}, "172.18.0.3"},
      {{loopback, eth0}, {}, "192.168.1.20"},
      {{eth0, eth1Gateway, eth2Gateway}, {}, "192.168.2.20"},
      {{eth1Gateway, eth2Gateway}, {}, "192.168.2.20"},
      {{{"", "10.0.0.7", "255.0.0.0"}, eth1Gateway}, {}, "192.168.2.20"},
      {{{"", "10.0.0.7", "255.0.0.0"}, eth0}, {}, "10.0.0.7"},
      {{{"eth0", "0.0.0.0"}, {"eth1", "10.0.0.2", "0.0.0.0"}, {"eth2", "255.255.255.255"}}, {}, ""},
      {{docker, eth0}, {"docker0", ""}, "172.17.0.1"},
      {{docker, eth0}, {"eth9", ""}, ""},
      {{docker, eth0}, {"", "172.17.0.1"}, "172.17.0.1"},
      {{docker, eth0}, {"", "10.9.9.9"}, ""},
      {{docker, eth0}, {"eth9", "192.168.1.20"}, "192.168.1.20"},
  };
  for (const Row& row : rows) {
    FakeLinkManager manager(row.links);
    OVNetworkLinkInterface* link = ResponderApp::selectNetworkLink(manager, row.wanted);
    SCOPED_TRACE(testing::Message() << "wanted '" << row.wanted.name << "' '" << row.wanted.ip
                                    << "', first link " << row.links.front().ip);
    EXPECT_EQ(link ? StringFunctions::ipv4ToString(link->getIp()) : "", row.selected);
    EXPECT_EQ(manager.refreshes, 1);
  }
}

TEST_F(ResponderAppTest, InitTakesTheSelectedLinkAndResolvesDynamicUidsOnIt) {
  FakeLinkManager manager({{"docker0", "172.17.0.1", "255.255.0.0"}, {"eth0", "10.0.0.5"}});
  ResponderPlatform given = platform();
  given.networkLinkManager = &manager;
  mx::test::CapturedLogLines logs;
  ResponderApp app(
      configFromText(R"({"device":{"rdm":{"uid":{"mode":"dynamic","device_id":305419896}}}})"), given);
  std::ostringstream errors;
  ASSERT_TRUE(app.init(errors)) << errors.str();
  EXPECT_EQ(StringFunctions::ipv4ToString(app.networkLink()->getIp()), "10.0.0.5");
  EXPECT_EQ(app.config().rdmDevice.uid, RdmUid(0x7FF0, 0x000F444C));
  EXPECT_EQ(logs.linesWith("Resolved dynamic RDM device_id"),
            std::vector<std::string>{
                "Resolved dynamic RDM device_id high word 0xf from selected IP 10.0.0.5"});
}

TEST_F(ResponderAppTest, ADeviceWhoseInitFailedIsDestroyedCleanly) {
  const std::filesystem::path state =
      std::filesystem::temp_directory_path() / ("mx-responder-init-" + std::to_string(::getpid()));
  std::filesystem::create_directories(state);
  std::ofstream(state / "installation-identity.json") << R"({"seed":"00","version":1})";
  const char* saved = std::getenv("TAMSEL_STATE_DIR");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TAMSEL_STATE_DIR", state.c_str(), 1);

  struct Row {
    std::vector<LinkSpec> links;
    std::string config;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{}, "{}", "No suitable network interface found\n"},
      {{{"eth0", "10.0.0.5"}},
       R"({"network":{"interface":{"name":"eth1"}}})",
       "No suitable network interface found\n"},
      {{{"", "10.0.0.5"}},
       R"({"device":{"rdm":{"uid":{"mode":"persistent"}}}})",
       "Invalid Tamsel installation identity: \"" +
           (state / "installation-identity.json").string() + "\"\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    FakeLinkManager manager(row.links);
    ResponderPlatform given = platform();
    given.networkLinkManager = &manager;
    auto app = std::make_unique<ResponderApp>(configFromText(row.config), given);
    std::ostringstream errors;
    EXPECT_FALSE(app->init(errors));
    EXPECT_EQ(errors.str(), row.message);
    app.reset();
  }

  // A link the platform gives is used as it is; the dynamic mode then needs its address.
  OVBasicNetworkLink unset;
  ResponderPlatform given = platform();
  given.networkLink = &unset;
  ResponderApp app(configFromText(R"({"device":{"rdm":{"uid":{"mode":"dynamic"}}}})"), given);
  std::ostringstream errors;
  EXPECT_FALSE(app.init(errors));
  EXPECT_EQ(errors.str(), "Cannot resolve dynamic RDM UID mode without a valid interface IP\n");

  if (previous) {
    ::setenv("TAMSEL_STATE_DIR", previous->c_str(), 1);
  } else {
    ::unsetenv("TAMSEL_STATE_DIR");
  }
  std::filesystem::remove_all(state);
}
