// The runtime factory over a real controller on the socket layer's fakes, the real command
// pipeline and a store in a temporary root; the device controller is a recording fake.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "../websocket/IWsBroadcaster.h"  // the server front end's, not the DMX monitor's
#include "../websocket/IWsSubscriptionStore.h"
#include "../websocket/WsSubscriptionStore.h"
#include "CapturedLogLines.h"
#include "CommandCoordinator.h"
#include "ControllerTestPlatform.h"
#include "DmxUniverseMonitor.h"
#include "IPortConflictRegistry.h"
#include "IProtocolErrorRegistry.h"
#include "Keldra.h"
#include "LazyDeviceController.h"
#include "LazyNetworkController.h"
#include "LazyNetworkManagers.h"
#include "MarlixRuntimeHost.h"
#include "NetworkController.h"
#include "OVConfig.h"
#include "OVController.h"
#include "OVLogSession.h"
#include "ObservedUniverseRegistry.h"
#include "RuntimeFakes.h"
#include "RuntimeServicesFactory.h"
#include "ServerStateRepository.h"
#include "SocketLayerFakes.h"
#include "StoreTestSupport.h"
#include "StringFunctions.h"
#include "StructuredLogRecords.h"
#include "UIDeviceJson.h"

namespace {

using nlohmann::json;
using namespace mx::runtime;
using namespace mx::test;

// Builds whole runtime generations through createRuntimeServices and checks their parts, log
// records, subscriptions, failures and restarts. The fixture prepares the factory's inputs with
// fakes for sockets, time, link manager and device controller, and its callbacks record what the
// factory hands out. A test adjusts the inputs first, then creates the services and, where
// creation succeeds, shuts them down. The store and the log session are shared by the whole
// process, so the fixture sets them up and resets them around every test.
class NoSubscribers : public mx::ws::IWsSubscriptionStore {
 public:
  bool subscribe(const std::string&, const std::string&) override { return true; }
  void unsubscribe(const std::string&, const std::string&) override {}
  void removeSession(const std::string&) override {}
  std::vector<std::string> subscribers(const std::string&) override { return {}; }
};
class NoSessions : public mx::ws::IWsBroadcaster {
 public:
  void broadcast(const std::vector<std::string>&, const std::string&) override {}
};

// Holds everything a generation borrows. Services are locals of the tests and go before these
// members do, so the fakes and the folder outlive the runtime that uses them.
class RuntimeFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MARLIX_WRITABLE_ROOT", folder.path().c_str(), 1);
    // The instance is process-wide, so it is pointed at this test's folder here and shut down
    // again in TearDown.
    Keldra::configureInstance(store_test::optionsIn(folder.path()));
    providers.createNetworkLinkManager = [this] {
      return std::make_unique<RecordingLinkManager>(journal);
    };
    // The options and the config are ignored: the controller runs on the fixture's fixed time and
    // fake sockets, and its last callback answers zero.
    providers.createController = [this](const ServerBootstrapOptions&, const OVConfig&) {
      return std::make_unique<OVController>(
          controller_test::fakePlatform(time, sockets, [] { return int64_t(0); }));
    };
    // The inputs keep pointers to these members, so a test can still change the providers after
    // SetUp, as long as it does so before the factory runs.
    inputs.providers = &providers;
    inputs.options = &options;
    inputs.config = &config;
    // The settings are read when the factory calls this, not now, so a test can assign them later.
    inputs.applyStartupSettings = [this](OVX86NetworkLinkManager&) { return settings; };
    inputs.installId = "7c0c8f5e-1f0e-4a51-9d7e-2b1a4c3d5e6f";
    inputs.subscriptions = std::make_shared<NoSubscribers>();
    inputs.broadcaster = std::make_shared<NoSessions>();
    // Only the raw addresses are kept, for comparison. They do not keep a registry alive and must
    // not be followed after a shutdown.
    inputs.setRegistries = [this](std::shared_ptr<IProtocolErrorRegistry> errors,
                                  std::shared_ptr<IPortConflictRegistry> conflicts) {
      std::lock_guard lock(mutex);
      registries.emplace_back(errors.get(), conflicts.get());
    };
    // A copy of each generation's pipeline is kept, so that a test can compare the parts of two
    // generations.
    inputs.makeDeviceController = [this](const RuntimePipeline& pipeline) {
      std::lock_guard lock(mutex);
      pipelines.push_back(pipeline);
      return std::make_shared<RecordingDeviceController>(journal);
    };
    // Closures are stored and not run. A test that wants the effect calls them itself.
    inputs.post = [this](std::function<void()> closure) {
      std::lock_guard lock(mutex);
      posted.push_back(std::move(closure));
    };
  }
  void TearDown() override {
    // Left in place, the rig id set by one test would make the next one load that rig's state.
    OVLogging::LogSession::instance().setActiveRigId("");
    Keldra::shutdownInstance();
  }

  store_test::TempFolder folder;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  controller_test::FixedTime time;
  fakes::FakeUdpSocketFactory sockets;
  ServerPlatformProviders providers;
  ServerBootstrapOptions options;
  OVConfig config;
  json settings = json::object();
  RuntimeFactoryInputs inputs;
  // Guards the three lists below while the callbacks append to them.
  std::mutex mutex;
  std::vector<RuntimePipeline> pipelines;
  std::vector<std::pair<IProtocolErrorRegistry*, IPortConflictRegistry*>> registries;
  std::vector<std::function<void()>> posted;
};

TEST_F(RuntimeFactory, BuildsAGenerationWithItsRecordsInOrder) {
  // The capture starts before the factory runs, so that the first start-up records are in it.
  CapturedLogLines log;
  auto services = createRuntimeServices(inputs);
  ASSERT_NE(services, nullptr);
  EXPECT_TRUE(services->tickThread.joinable());
  EXPECT_EQ(services->ownedObjects.size(), 17u) << "the pipeline and the monitor's three adapters";
  ASSERT_EQ(registries.size(), 1u);
  auto* network = dynamic_cast<NetworkController*>(services->networkController.get());
  ASSERT_NE(network, nullptr);
  // Addresses are compared because the registries handed out must be the very ones of this
  // generation's controller, not equal ones.
  EXPECT_EQ(registries[0].first, &network->protocolErrorRegistry());
  EXPECT_EQ(registries[0].second, &network->portConflictRegistry());
  EXPECT_TRUE(posted.empty()) << "the server program opens no start-up discovery window";

  const std::vector<std::string> expected = {
      "Starting Marlix runtime",       "Creating NetworkLinkManager",
      "Local RDM UID initialized",     "Initializing NetworkController",
      "NetworkController initialized", "Marlix runtime started",
  };
  // The index moves on only when the next expected message turns up, so other records may lie
  // between. A message that is missing or comes too early leaves it short of the end.
  size_t next = 0;
  for (const auto& record : structuredRecords(log))
    if (next < expected.size() && record.value("message", "") == expected[next]) ++next;
  EXPECT_EQ(next, expected.size()) << "records out of order or missing";

  // The oracle: python3 -c "import zlib; print(hex(zlib.crc32(b'7c0c8f5e-...')))".
  const RdmUid uid(0x7FF7, 0xda35ec3c);
  // The same UID has to reach both the RDM device table and the local Art-Net device's default
  // responder.
  EXPECT_EQ(services->controller->rdmDevices().localUid(), uid);
  EXPECT_EQ(services->controller->artNetDeviceInfoManager().getLocalDevice()->defaultResponderUid,
            uid);
  const auto uidRecord = structuredRecords(log, "Local RDM UID initialized");
  ASSERT_EQ(uidRecord.size(), 1u);
  EXPECT_EQ(uidRecord[0]["metadata"]["rdmUid"], StringFunctions::rdmUidToString(uid));

  // No "server" object: the four engines this platform has run active.
  for (uint8_t code : {2, 1, 4, 7})
    EXPECT_EQ(services->networkManagers->protocolMode(code), ProtocolMode::Active) << int(code);

  services->shutdown();
  EXPECT_FALSE(services->tickThread.joinable());
  // The last call during shutdown passes null for both, so whoever received the registries no
  // longer points into a controller that is about to go.
  EXPECT_EQ(registries.back(), std::make_pair(static_cast<IProtocolErrorRegistry*>(nullptr),
                                              static_cast<IPortConflictRegistry*>(nullptr)));
}

// Stores one entry for each recipient, so a test can tell who got a frame. The lock is needed
// because frames may arrive from the monitor's own thread while the test reads.
class RestartErrorSessions : public mx::ws::IWsBroadcaster {
 public:
  void broadcast(const std::vector<std::string>& sessionIds, const std::string& text) override {
    std::lock_guard lock(mutex);
    for (const std::string& id : sessionIds) frames.emplace_back(id, text);
  }
  // Returns a copy, so the caller can walk through it without holding the lock.
  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard lock(mutex);
    return frames;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> frames;
};

// A rig closed and opened again builds a new runtime with a new DMX monitor: the sessions that
// followed a universe follow it on the new monitor too, and a subscription the new monitor
// refuses ends with an error frame that says to subscribe again.
TEST_F(RuntimeFactory, DmxUniverseSubscriptionsFollowEveryNewRuntime) {
  // These replace the empty fakes from SetUp. The subscription store lives outside the
  // generations, which is how a subscription can outlast a shutdown.
  auto store = std::make_shared<mx::ws::WsSubscriptionStore>();
  auto sessions = std::make_shared<RestartErrorSessions>();
  inputs.subscriptions = store;
  inputs.broadcaster = sessions;
  const std::string universe = "network/dmx-universe/artnet/1";
  const std::string unreadable = "network/dmx-universe/artnet/not-a-universe";
  ASSERT_TRUE(store->subscribe(universe, "s1"));
  // This topic names no DMX universe, so it must not raise the monitored count below.
  ASSERT_TRUE(store->subscribe("network/live", "s1"));

  for (int generation = 0; generation < 2; ++generation) {
    SCOPED_TRACE(generation);
    if (generation == 1) {
      // The store accepts the topic without judging it. It is added between the generations, so
      // the second monitor is the one that meets it and refuses it.
      ASSERT_TRUE(store->subscribe(unreadable, "s2"));
    }
    auto services = createRuntimeServices(inputs);
    // The count is one in both rounds: s1's universe is taken over each time, and the unreadable
    // topic adds nothing.
    EXPECT_EQ(services->dmxUniverseMonitor->monitoredCount(), 1u);
    EXPECT_EQ(store->subscribers(universe), std::vector<std::string>{"s1"});
    services->shutdown();
  }
  // The refused subscription is also removed from the store, so a third runtime would not meet it
  // again.
  EXPECT_TRUE(store->subscribers(unreadable).empty());
  // The universe's own frames may reach s1 meanwhile; the error frame goes to s2 alone.
  std::vector<std::pair<std::string, json>> errors;
  for (const auto& [session, text] : sessions->sent()) {
    json parsed = json::parse(text);
    // Frames of other types are skipped, as their number depends on timing.
    if (parsed.value("type", "") == "error") errors.emplace_back(session, std::move(parsed));
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "s2");
  const json& frame = errors[0].second;
  EXPECT_EQ(frame.value("op", ""), unreadable);
  EXPECT_EQ(frame["payload"].value("code", ""), "BAD_SUBSCRIPTION") << frame;
  EXPECT_NE(frame["payload"].value("message", "").find("subscribe again"), std::string::npos)
      << frame;
}

TEST(RuntimeFactoryUid, ACrcOfZeroGivesDeviceOne) {
  EXPECT_EQ(localRdmUid(""), RdmUid(0x7FF7, 1));  // zlib.crc32(b'') == 0
  // The device part of the UID is the CRC-32 of the install id. Only a CRC of zero is replaced, by
  // 1.
  EXPECT_EQ(localRdmUid("marlix"), RdmUid(0x7FF7, ::computeCrc32(std::string_view("marlix"))));
}

// The controller over the fakes has no Sig-Net engine, so only the other modes show here.
TEST_F(RuntimeFactory, DemoModeQueuesTheStartupDiscoveryWindowAndStoredModesApply) {
  // With this start mode the factory posts one closure, while the first test, which leaves the
  // mode alone, expects none.
  providers.runtimeStartMode = 1;
  // Only two protocols are named. Codes 2 and 4 take the stored modes, and code 1 has no entry and
  // stays active.
  settings = {
      {"server",
       {{"protocols", {{"artnet", {{"mode", "passive"}}}, {"llrp", {{"mode", "disabled"}}}}}}}};
  auto services = createRuntimeServices(inputs);
  EXPECT_EQ(services->networkManagers->protocolMode(2), ProtocolMode::Passive);
  EXPECT_EQ(services->networkManagers->protocolMode(4), ProtocolMode::Disabled);
  EXPECT_EQ(services->networkManagers->protocolMode(1), ProtocolMode::Active);
  ASSERT_EQ(posted.size(), 1u);
  // The test runs the closure in place of an event loop, and this is what opens the discovery
  // window.
  posted[0]();
  EXPECT_TRUE(services->networkManagers->isDiscoveryWindowActive());
  services->shutdown();
}

TEST_F(RuntimeFactory, LoadsTheActiveRigsSavedState) {
  // The id has to be set before the factory runs, because it decides whose saved state is loaded.
  OVLogging::LogSession::instance().setActiveRigId("rig-a");
  ServerState saved;
  UIDevice row("saved-1");
  row.stableKey = "MAC:0A1B2C3D4E5F";
  // A saved device is its id together with its JSON as text, so the row goes through the same
  // conversion as a real one.
  saved.devices.push_back({"saved-1", uiDeviceToJson(row).dump()});
  ASSERT_TRUE(ServerStateRepository(Keldra::instance()).saveServerState("rig-a", saved, "USER"));

  auto services = createRuntimeServices(inputs);
  const auto absent = services->networkController->snapshot();
  // Nothing was heard on the fake sockets, so this one device can only come from the saved state.
  ASSERT_EQ(absent.size(), 1u);
  EXPECT_EQ(absent[0].getId(), "saved-1");
  services->shutdown();
}

TEST_F(RuntimeFactory, TheMonitorWatchesTheOpenRigsUniverses) {
  // Each id is tried for both protocols: 3 counts twice and 70000 not at all, which makes two.
  inputs.openRigUniverses = [] { return std::vector<int>{3, 70000}; };
  auto services = createRuntimeServices(inputs);
  EXPECT_EQ(services->dmxUniverseMonitor->monitoredCount(), 2u)
      << "Art-Net and sACN universe 3; 70000 is a universe of neither";
  services->shutdown();
}

TEST_F(RuntimeFactory, TheMonitorsOverviewListsUniversesHeardOnTheNetwork) {
  // The registry is shared by the whole process. It is cleared first to drop what other tests
  // left, and again later so that they do not see this entry.
  ObservedUniverseRegistry& heard = ObservedUniverseRegistry::instance();
  heard.clear();
  heard.record(ObservedUniverseList::Sacn, 7, 24, IPv4::fromOctets(10, 95, 0, 2));
  auto services = createRuntimeServices(inputs);
  // The overview is taken as text while the registry still holds the entry, so clearing it
  // afterwards does not change what is checked.
  const json overview = json::parse(services->dmxUniverseMonitor->overview());
  heard.clear();
  services->shutdown();
  const json& rows = overview["payload"]["universes"];
  ASSERT_EQ(rows.size(), 1u) << overview.dump();
  EXPECT_EQ(rows[0]["label"], "sACN 7");
  EXPECT_EQ(rows[0]["sources"], json::array({"observed"}));
  EXPECT_EQ(rows[0]["sourceAddresses"], json::array({"10.95.0.2"}));
}

TEST_F(RuntimeFactory, AProviderThatReturnsNothingFailsTheStart) {
  // The link manager provider still works here, so the start gets as far as the controller, and
  // the exact text shows which provider failed.
  providers.createController = [](const ServerBootstrapOptions&, const OVConfig&) {
    return std::unique_ptr<OVController>();
  };
  try {
    createRuntimeServices(inputs);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Controller provider returned null");
  }
  // Now both providers return null, and only the type of the error is checked.
  providers.createNetworkLinkManager = [] { return std::unique_ptr<OVX86NetworkLinkManager>(); };
  EXPECT_THROW(createRuntimeServices(inputs), std::runtime_error);
}

// A failure once the tick thread runs: the thread is stopped and joined before the record is
// given up (a record released under a running tick thread would end the process).
// Under the address sanitizer this also catches the monitor's worker reading the factory's
// adapters after they were freed.
TEST_F(RuntimeFactory, AFailureAfterTheTickThreadStartedStopsItFirst) {
  // The count is atomic because the tick thread raises it while the test thread reads it.
  std::atomic<int> ticks{0};
  providers.onControllerTick = [&] { ++ticks; };
  // This is where the start is made to fail: the factory calls it after the tick thread has begun.
  inputs.runAfter = [](std::chrono::milliseconds, std::function<void()>) {
    throw std::runtime_error("no event loop");
  };
  EXPECT_THROW(createRuntimeServices(inputs), std::runtime_error);
  // The first reading is taken after the factory has thrown. A thread still running would raise
  // the count during the pause, so an equal second reading shows that it has ended.
  const int seen = ticks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ticks.load(), seen) << "no tick thread is left running";
}

TEST_F(RuntimeFactory, EachGenerationIsNewAndCyclesStayCleanWhileProxiesAreCalled) {
  // Every start of the host calls the factory again with the same inputs, so whatever differs
  // between generations was built anew.
  MarlixRuntimeHost host([this] { return createRuntimeServices(inputs); });
  LazyNetworkManagers managers(host);
  LazyNetworkController network(host);
  LazyDeviceController devices(host);
  // The deleter does nothing because the proxy is a local of this test. The inputs hold the
  // pointer longer than the proxy lives, and releasing it then must not touch the object.
  inputs.standByDeviceController = std::shared_ptr<IDeviceController>(&devices, [](auto*) {});

  host.start();
  auto first = pipelines.back();
  // Held across the stop, so a new object cannot take the old one's address.
  auto firstMonitor = host.currentServices()->dmxUniverseMonitor;
  // The object is picked by position, so this relies on the order in which the factory fills
  // ownedObjects.
  auto firstAuditLog = host.currentServices()->ownedObjects.at(1);
  host.stop();
  host.start();
  auto second = pipelines.back();
  EXPECT_NE(first.coordinator, second.coordinator);
  EXPECT_NE(first.networkController, second.networkController);
  EXPECT_NE(host.currentServices()->dmxUniverseMonitor, firstMonitor);
  EXPECT_NE(host.currentServices()->ownedObjects.at(1), firstAuditLog);
  EXPECT_NE(host.currentServices()->dmxUniverseMonitor, nullptr);
  auto* current = dynamic_cast<NetworkController*>(host.currentServices()->networkController.get());
  ASSERT_NE(current, nullptr);
  // The latest registries must be those of the second controller, not the nulls that the first
  // stop passed.
  EXPECT_EQ(registries.back().first, &current->protocolErrorRegistry());
  host.stop();
  // The kept copies are dropped before the cycles begin, so that they do not hold on to parts of
  // stopped generations.
  first = {};
  second = {};
  pipelines.clear();

  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  // The callers hit the proxies in every phase of a cycle. The answers do not matter, and the
  // unavailable error is the normal one between runtimes. Any other exception would leave the
  // thread and end the process.
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (!done) {
        try {
          (void)managers.protocolMode(2);
          (void)network.devices();
          (void)devices.listPropertyUpdates();
          (void)managers.isDiscoveryWindowActive();
        } catch (const MarlixRuntimeUnavailableError&) {
        }
      }
    });
  }
  for (int cycle = 0; cycle < 100; ++cycle) {
    host.start();
    // The callbacks are installed again while the callers are busy, so this overlaps with calls
    // through the same proxies.
    managers.reinstallCallbacks();
    devices.reinstallCallbacks();
    host.stop();
    // The lock ends with each pass. Held into the next start it would block forever, because
    // makeDeviceController takes the same mutex.
    std::lock_guard lock(mutex);
    pipelines.clear();
  }
  // The flag has to be set before the join, as the callers loop until they see it.
  done = true;
  for (auto& caller : callers) caller.join();
  // Two starts above and 100 in the loop give 102.
  EXPECT_EQ(host.generation(), 102u);
  EXPECT_EQ(host.state(), MarlixRuntimeHost::State::Stopped);
}

TEST(RuntimeFactorySettings, SensorPollingIsReadTolerantly) {
  // An empty interval means that no polling by interval was chosen. The warnedKeys are the full
  // paths of the settings that had the wrong type.
  struct Case {
    const char* name;
    json settings;
    bool present;
    std::optional<uint64_t> interval;
    bool passive;
    std::vector<std::string> warnedKeys;
  };
  const auto polling = [](json value) { return json{{"server", {{"sensorPolling", value}}}}; };
  // A missing value and a value of the wrong type both fall back to the default, but only the
  // wrong type is warned about. Seconds that are missing or a text give 60, while the number 30 is
  // of the right type but not offered, so it gives no interval and no warning.
  const Case cases[] = {
      {"no server object", json::object(), false, std::nullopt, false, {}},
      {"no sensorPolling", {{"server", json::object()}}, false, std::nullopt, false, {}},
      {"on demand", polling({{"mode", "on_demand"}}), true, std::nullopt, false, {}},
      {"interval 30 is not offered",
       polling({{"mode", "interval"}, {"intervalSeconds", 30}}),
       true,
       std::nullopt,
       false,
       {}},
      {"interval without seconds", polling({{"mode", "interval"}}), true, 60, false, {}},
      {"interval 900 with passive",
       polling({{"mode", "interval"}, {"intervalSeconds", 900}, {"allowPassiveTransport", true}}),
       true,
       900,
       true,
       {}},
      {"a number as mode",
       polling({{"mode", 5}, {"allowPassiveTransport", true}}),
       true,
       std::nullopt,
       true,
       {"server.sensorPolling.mode"}},
      {"a text as seconds",
       polling({{"mode", "interval"}, {"intervalSeconds", "900"}}),
       true,
       60,
       false,
       {"server.sensorPolling.intervalSeconds"}},
      {"a text as passive",
       polling({{"allowPassiveTransport", "yes"}}),
       true,
       std::nullopt,
       false,
       {"server.sensorPolling.allowPassiveTransport"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own capture, so a warning is counted only for the row that caused it.
    CapturedLogLines log;
    const SensorPollingChoice choice = readSensorPolling(c.settings);
    EXPECT_EQ(choice.present, c.present);
    EXPECT_EQ(choice.intervalSeconds, c.interval);
    EXPECT_EQ(choice.allowPassiveTransport, c.passive);
    std::vector<std::string> warned;
    for (const auto& record : structuredRecords(log, "Ignoring server setting of the wrong type"))
      warned.push_back(record["metadata"]["key"]);
    // The whole list is compared, so an unexpected warning fails the row as well as a missing one.
    EXPECT_EQ(warned, c.warnedKeys);
  }
}

}  // namespace
