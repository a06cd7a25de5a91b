// The controller over the socket layer's fakes (Direct mode): construction and its refusals,
// what it leaves behind, which steps each tick runs in every mode, the step budget on a
// scripted clock, a throwing step and the suspend wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ArtNetTestPackets.h"
#include "CapturedLogLines.h"
#include "ControllerLogRecords.h"
#include "EnabledControllerSupport.h"
#include "ExternalControllerTracker.h"
#include "FakeSignetSupport.h"
#include "LlrpTestSupport.h"
#include "OVController.h"
#include "QueuedFakeHttpClient.h"
#include "RdmControllerManager.h"
#include "RdmTestSupport.h"
#include "SacnMulticastRegistry.h"
#include "SignetSettings.h"
#include "SocketLayerFakes.h"
#include "TickWatchdog.h"

namespace {

using controller_test::eventRecords;
using Protocol = UnifiedDevice::Protocol;
constexpr int64_t kControllerStartMicros = 1'700'000'000'000'000;
constexpr int64_t kUs = 1'000;

std::unique_ptr<tolvex::IHttpClient> previousClients() { return nullptr; }
std::unique_ptr<tolvex::IHttpClient> firstClients() {
  static int made = 0;
  ++made;
  return nullptr;
}
std::unique_ptr<tolvex::IHttpClient> secondClients() {
  static int made = 0;
  made += 2;
  return nullptr;
}

class ControllerScriptedTime : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros.load(); }
  std::atomic<int64_t> micros{kControllerStartMicros};
};

using controller_test::FakeSignetSupport;

class OVControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tolvex::setHttpClientFactory(previousClients);
    links.addLink("eth-test", IPv4::fromOctets(10, 0, 0, 1), IPv4::fromOctets(255, 255, 255, 0));
  }
  void TearDown() override { tolvex::setHttpClientFactory(nullptr); }

  OVControllerPlatform platform(bool withSignet = true) {
    OVControllerPlatform p;
    p.timeInterface = &time;
    p.udpFactory = &factory;
    p.socketMode = 1;
    p.tolvexHttpClientFactory = firstClients;
    p.monotonic = [this] { return monotonic.fetch_add(step.load()) + step.load(); };
    if (withSignet) {
      p.signetSupport = [this] {
        auto support = std::make_unique<FakeSignetSupport>();
        signet = support.get();
        return support;
      };
    }
    return p;
  }
  // The protocols of the steps the last ticks ran, with a zero budget and a clock that
  // moves 1 ns a reading: every timed step that runs reports itself.
  std::vector<std::string> stepsOf(OVController& controller, int ticks = 1) {
    controller.setProtocolTickMaxDurationUs(0);
    step = 1;
    log.take();
    for (int i = 0; i < ticks; ++i) controller.tick();
    std::vector<std::string> steps;
    for (const auto& record : eventRecords(log, "controller.watchdog.tick_exceeded")) {
      steps.push_back(record.field("protocol"));
    }
    return steps;
  }

  ControllerScriptedTime time;
  std::atomic<int64_t> monotonic{5'000'000'000};
  std::atomic<int64_t> step{0};
  fakes::FakeUdpSocketFactory factory;
  fakes::FakeLinkManager links;
  FakeSignetSupport* signet = nullptr;
  mx::test::CapturedLogLines log;
};

TEST_F(OVControllerTest, MissingCollaboratorsAreRefusedWithNothingLoggedOrInstalled) {
  const struct {
    const char* what;
    std::function<void(OVControllerPlatform&)> spoil;
    const char* text;
  } cases[] = {
      {"clock", [](OVControllerPlatform& p) { p.timeInterface = nullptr; },
       "OVCommonDevice timeInterface must not be null"},
      {"factory", [](OVControllerPlatform& p) { p.udpFactory = nullptr; },
       "OVCommonDevice udpFactory must not be null"},
      {"all three", [](OVControllerPlatform& p) { p = OVControllerPlatform{}; },
       "OVCommonDevice timeInterface must not be null"},
      {"HTTP client factory", [](OVControllerPlatform& p) { p.tolvexHttpClientFactory = nullptr; },
       "OVControllerPlatform.tolvexHttpClientFactory must not be null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OVControllerPlatform p = platform();
    c.spoil(p);
    try {
      OVController controller(p);
      ADD_FAILURE() << "constructed";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(tolvex::httpClientFactory(), previousClients);
    EXPECT_TRUE(factory.created.empty()) << "no socket was opened";
    EXPECT_EQ(signet, nullptr);
  }
}

TEST_F(OVControllerTest, ConstructionWiresTheEnginesAndRegistersTheLocalRecords) {
  OVController controller(platform());
  const auto registered = eventRecords(log, "controller.device_registered");
  ASSERT_EQ(registered.size(), 4u);
  const char* protocols[] = {"<none>", "artnet", "rdm", "llrp"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(registered[i].severity, OVLogging::Severity::debug);
    EXPECT_EQ(registered[i].field("protocol"), protocols[i]);
  }

  UnifiedDeviceManager& unified = controller.unifiedDevices();
  unified.withLock([&] {
    UnifiedDevice* root = unified.getRootDevice();
    EXPECT_TRUE(root->hasProtocol(Protocol::ARTNET));
    EXPECT_TRUE(root->hasProtocol(Protocol::RDM));
    EXPECT_TRUE(root->hasProtocol(Protocol::LLRP));
    EXPECT_EQ(root->getDeviceInfo(Protocol::RDM), controller.rdmDevices().getLocalDevice());
    auto* llrpLocal =
        dynamic_cast<OV::LLRP::LlrpLocalDeviceInfo*>(root->getDeviceInfo(Protocol::LLRP));
    ASSERT_NE(llrpLocal, nullptr);
    EXPECT_EQ(llrpLocal->uid, controller.rdmDevices().localUid());
    EXPECT_EQ(llrpLocal->cid, OVController::kLlrpCid);
  });
  const AcnCid cid = {0x7a, 0x70, 0xc0, 0xde, 0x12, 0x34, 0x45, 0x67,
                      0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
  EXPECT_EQ(OVController::kLlrpCid, cid);

  // Art-Net, sACN and LLRP sockets; the sACN registry has the sACN one.
  for (uint16_t port : {uint16_t(6454), uint16_t(5568), uint16_t(5569)}) {
    EXPECT_NE(controller.socketManager().findSocket(port), nullptr) << port;
  }
  EXPECT_EQ(SacnMulticastRegistry::instance(), &controller.sacnRegistry());
  EXPECT_EQ(RdmControllerManager::processWideManager(), &controller.rdm());
  EXPECT_EQ(tolvex::httpClientFactory(), firstClients);
  ASSERT_NE(signet, nullptr);
  EXPECT_TRUE(signet->initialized);
  EXPECT_EQ(signet->uid, controller.rdmDevices().localUid());
  EXPECT_EQ(controller.watchdog(), &TickWatchdog::instance());
  EXPECT_NE(controller.statistics(), nullptr);
  EXPECT_EQ(controller.protocolTickMaxDurationUs(), 4000);
  for (uint8_t key : {uint8_t(1), uint8_t(2), uint8_t(4), uint8_t(7)}) {
    EXPECT_EQ(controller.discoveryCoordinator().protocolMode(key), ProtocolMode::Active);
  }
}

TEST_F(OVControllerTest, ServerProgramControllerOwnsItsClockAndFactory) {
  auto ownedFactory = std::make_unique<fakes::FakeUdpSocketFactory>();
  fakes::FakeUdpSocketFactory* sockets = ownedFactory.get();
  {
    OVController controller(std::make_unique<ControllerScriptedTime>(), std::move(ownedFactory), 1,
                            secondClients);
    EXPECT_EQ(&controller.udpFactory(), sockets);
    EXPECT_FALSE(sockets->created.empty());
    EXPECT_EQ(tolvex::httpClientFactory(), secondClients);
    controller.tick();
  }
  EXPECT_EQ(tolvex::httpClientFactory(), previousClients);
}

TEST_F(OVControllerTest, ControllersInSequenceAndInterleavedLeaveOnlyTheNewerFactory) {
  { OVController first(platform()); }
  EXPECT_EQ(tolvex::httpClientFactory(), previousClients);
  EXPECT_EQ(RdmControllerManager::processWideManager(), nullptr);
  EXPECT_EQ(SacnMulticastRegistry::instance(), nullptr);

  auto first = std::make_unique<OVController>(platform());
  OVControllerPlatform other = platform();
  other.tolvexHttpClientFactory = secondClients;
  auto second = std::make_unique<OVController>(other);
  EXPECT_EQ(tolvex::httpClientFactory(), secondClients);
  first->tick();
  second->tick();
  first.reset();
  EXPECT_EQ(tolvex::httpClientFactory(), secondClients) << "the newer factory stays";
  EXPECT_EQ(RdmControllerManager::processWideManager(), &second->rdm());
  EXPECT_EQ(SacnMulticastRegistry::instance(), &second->sacnRegistry());
  second->tick();
  second.reset();
  EXPECT_EQ(RdmControllerManager::processWideManager(), nullptr);
  EXPECT_EQ(SacnMulticastRegistry::instance(), nullptr);
  for (fakes::FakeUdpSocket* socket : factory.created) {
    EXPECT_TRUE(factory.wasDestroyed(socket) || !socket->isOpen) << "a socket was left open";
  }
}

// Which steps run and what the poll transports are, mode by mode.
TEST_F(OVControllerTest, TickStepsAndPollTransportsFollowTheModes) {
  const std::vector<std::string> all = {"artnet", "sacn",   "rdm",      "llrp",
                                        "signet", "tolvex", "universes"};
  const struct {
    const char* what;
    std::function<void(OVController&)> set;
    std::vector<std::string> steps;
    std::array<bool, 3> active;
    std::array<bool, 2> passiveAllowed;
  } cases[] = {
      {"all active", [](OVController&) {}, all, {true, true, true}, {false, false}},
      {"paused",
       [](OVController& c) { c.suspendTickMonitoring(); },
       {},
       {false, false, false},
       {false, false}},
      {"Tolvex disabled",
       [](OVController& c) { c.setProtocolMode(7, ProtocolMode::Disabled); },
       {"artnet", "sacn", "rdm", "llrp", "signet", "universes"},
       {true, true, true},
       {false, false}},
      {"Tolvex passive",
       [](OVController& c) { c.setProtocolMode(7, ProtocolMode::Passive); },
       all,
       {true, true, true},
       {false, false}},
      {"RDM passive, passive transport allowed",
       [](OVController& c) {
         c.setAllowPassiveTransport(true);
         c.setProtocolMode(1, ProtocolMode::Passive);
         c.setProtocolMode(2, ProtocolMode::Passive);
         c.setProtocolMode(4, ProtocolMode::Passive);
       },
       all,
       {false, false, false},
       {true, true}},
      {"RDM disabled",
       [](OVController& c) {
         c.setAllowPassiveTransport(true);
         c.setProtocolMode(1, ProtocolMode::Disabled);
         c.setProtocolMode(2, ProtocolMode::Passive);
       },
       all,
       {false, false, false},
       {false, false}},
      {"Art-Net passive, RDM active",
       [](OVController& c) {
         c.setAllowPassiveTransport(true);
         c.setProtocolMode(2, ProtocolMode::Passive);
       },
       all,
       {false, true, true},
       {true, false}},
      {"Sig-Net inactive",
       [this](OVController&) { signet->active = false; },
       all,
       {true, true, false},
       {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OVController controller(platform());
    c.set(controller);
    const int signetTicks = signet->ticks;
    EXPECT_EQ(stepsOf(controller), c.steps);
    EXPECT_EQ(signet->ticks - signetTicks, c.steps.empty() ? 0 : 1);
    for (size_t t = 0; t < 3; ++t) {
      EXPECT_EQ(controller.pollManager().transportActive(t), c.steps.empty() ? true : c.active[t])
          << "transport " << t;
    }
    for (size_t t = 0; t < 2; ++t) {
      EXPECT_EQ(controller.pollManager().passiveTransportAllowed(t), c.passiveAllowed[t])
          << "passive transport " << t;
    }
  }

  signet = nullptr;
  OVController without(platform(false));
  EXPECT_EQ(stepsOf(without),
            (std::vector<std::string>{"artnet", "sacn", "rdm", "llrp", "tolvex", "universes"}));
  EXPECT_FALSE(without.signetPollingAllowed());
  EXPECT_FALSE(without.pollManager().transportActive(2));
}

TEST_F(OVControllerTest, RdmExpiryRunsUnlessTheRdmEngineIsPassive) {
  const struct {
    ProtocolMode mode;
    uint8_t state;
  } cases[] = {{ProtocolMode::Active, util::DeviceInfoBase::Silent},
               {ProtocolMode::Passive, util::DeviceInfoBase::Answering},
               {ProtocolMode::Disabled, util::DeviceInfoBase::Silent}};
  const RdmUid uid(0x7A70, 0x12345678);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    OVController controller(platform());
    controller.setProtocolMode(1, c.mode);
    controller.rdmDevices().withLock([&] {
      RdmDevice* record = controller.rdmDevices().getOrCreateRemoteDevice(uid, false);
      record->state = util::DeviceInfoBase::Answering;
      record->lastSeen = kControllerStartMicros;
    });
    time.micros = kControllerStartMicros + controller.rdmDevices().timeoutMs() * 1000 + 1;
    controller.tick();
    EXPECT_EQ(controller.rdmDevices().copyRemoteDevice(uid)->state, c.state);
    time.micros = kControllerStartMicros;
  }
}

TEST_F(OVControllerTest, PausedTickStillEndsWindowsAndReportsToTheWatchdog) {
  OVController controller(platform());
  int finished = 0;
  controller.setDiscoveryWindowFinishedCallback([&] { ++finished; });
  controller.startTickWatchdog();
  controller.startDiscoveryWindow(10 * kUs, true);
  controller.suspendTickMonitoring();
  const int64_t ticksBefore = TickWatchdog::instance().statistics().tickCount;
  monotonic += 10 * kUs;
  EXPECT_TRUE(stepsOf(controller).empty());
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(controller.discoveryCoordinator().isWindowActive());
  EXPECT_EQ(TickWatchdog::instance().statistics().tickCount, ticksBefore + 1);
  EXPECT_EQ(signet->ticks, 0);

  controller.resumeTickMonitoring();
  EXPECT_FALSE(controller.communicationPaused());
  EXPECT_EQ(stepsOf(controller).size(), 7u);
}

TEST_F(OVControllerTest, StepBudgetIsStrictOnAScriptedClock) {
  OVController controller(platform());
  for (int64_t stepUs : {int64_t(4000), int64_t(4001)}) {
    SCOPED_TRACE(stepUs);
    log.take();
    signet->onTick = [this, stepUs] { monotonic += stepUs * kUs; };
    controller.tick();
    const auto exceeded = eventRecords(log, "controller.watchdog.tick_exceeded");
    if (stepUs == 4000) {
      EXPECT_TRUE(exceeded.empty());
      continue;
    }
    ASSERT_EQ(exceeded.size(), 1u);
    EXPECT_EQ(exceeded[0].severity, OVLogging::Severity::warning);
    EXPECT_EQ(exceeded[0].keys(), (std::vector<std::string>{"protocol", "durationMs", "maxUs"}));
    EXPECT_EQ(exceeded[0].field("protocol"), "signet");
    EXPECT_EQ(exceeded[0].field("durationMs"), "4");
    EXPECT_EQ(exceeded[0].field("maxUs"), "4000");
    EXPECT_TRUE(exceeded[0].line.contains("message"));
  }
}

TEST_F(OVControllerTest, ThrowingStepFreesTheMutexAndReportsNoTick) {
  OVController controller(platform());
  controller.startTickWatchdog();
  std::atomic<int> finished{0};
  std::atomic<bool> lockFreeInCallback{false};
  controller.setDiscoveryWindowFinishedCallback([&] {
    ++finished;
    lockFreeInCallback = std::async(std::launch::async, [&] {
                           const bool free = controller.tickMutex().try_lock();
                           if (free) controller.tickMutex().unlock();
                           return free;
                         }).get();
  });
  controller.startDiscoveryWindow(0, false);
  signet->onTick = [] { throw std::runtime_error("step failed"); };
  const int64_t ticksBefore = TickWatchdog::instance().statistics().tickCount;
  EXPECT_THROW(controller.tick(), std::runtime_error);
  EXPECT_TRUE(controller.tickMutex().try_lock());
  controller.tickMutex().unlock();
  EXPECT_EQ(TickWatchdog::instance().statistics().tickCount, ticksBefore);
  EXPECT_EQ(finished, 1) << "the window that ended in that tick is still reported";
  EXPECT_TRUE(lockFreeInCallback) << "the callback runs after the mutex is released";

  signet->onTick = nullptr;
  controller.tick();
  EXPECT_EQ(TickWatchdog::instance().statistics().tickCount, ticksBefore + 1);
}

TEST_F(OVControllerTest, SuspendReturnsOnlyOnceATickHeldInAStepHasEnded) {
  OVController controller(platform());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  signet->onTick = [&] {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  std::thread ticker([&] { controller.tick(); });
  entered.get_future().wait();

  auto suspended = std::async(std::launch::async, [&] { controller.suspendTickMonitoring(); });
  EXPECT_EQ(suspended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(controller.communicationPaused());
  release.set_value();
  ticker.join();
  EXPECT_EQ(suspended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const int ticks = signet->ticks;
  controller.tick();
  EXPECT_EQ(signet->ticks, ticks) << "the next tick is a paused one";
}

// LLRP probe requests heard (the LLRP engine hears them with its responder on): another
// controller's is recorded, our own (sent less than 120 s ago) and any from a local address
// are not.
TEST_F(OVControllerTest, ProbeRequestsOfOthersMakeExternalControllersOursDoNot) {
  ExternalControllerTracker& tracker = ExternalControllerTracker::instance();
  tracker.clear();
  rdm_test::loadConfig(OVConfig::instance(),
                       R"({"protocols":{"llrp":{"responder":{"enabled":true}}}})");
  struct Restore {
    ~Restore() { rdm_test::loadConfig(OVConfig::instance(), "{}"); }
  } restore;
  OVController controller(platform());
  ASSERT_TRUE(controller.llrp().responderEnabled());
  controller.tick();  // sends the first probe request
  uint32_t own = 0;
  {
    std::lock_guard lock(tracker.mutex());
    ASSERT_FALSE(tracker.ownProbeTransactions().empty());
    own = tracker.ownProbeTransactions().begin()->first;
  }
  const auto heard = [&](IPv4 source, uint32_t transaction) {
    controller.llrp().onDatagram(
        llrp_test::sourceAt(source),
        llrp_test::probeRequest(RdmUid(0, 0), RdmUid(0xFFFF, 0xFFFFFFFF), 0, transaction));
    std::lock_guard lock(tracker.mutex());
    return tracker.controllers(ControllerProtocol::Llrp).count(source.value()) != 0;
  };
  const IPv4 other = IPv4::fromOctets(10, 0, 0, 9);
  const IPv4 echo = IPv4::fromOctets(10, 0, 0, 10);
  EXPECT_FALSE(heard(IPv4::fromOctets(10, 0, 0, 1), own + 1000)) << "a local address";
  EXPECT_FALSE(heard(echo, own)) << "our own probe";
  EXPECT_TRUE(heard(other, own + 1000));
  monotonic += 121 * kUs * 1'000'000;
  EXPECT_TRUE(heard(echo, own)) << "our probe is forgotten after 120 s";
  tracker.clear();
}

// An RDM answer carried by Sig-Net reaches this controller's own RDM table, also while a newer
// controller holds the process-wide RDM engine.
TEST_F(OVControllerTest, SignetRdmFramesReachTheControllersOwnRdmEngine) {
  OVController older(platform());
  FakeSignetSupport* olderSignet = signet;
  OVController newer(platform());
  ASSERT_EQ(RdmControllerManager::processWideManager(), &newer.rdm());
  const RdmUid device = rdm_test::kDevice;
  const RdmFrame answer =
      rdm_test::makeFrame(older.rdmDevices().localUid(), device, rdm::GET_COMMAND_RESPONSE,
                          rdm::DEVICE_LABEL, rdm_test::labelBytes("Stage left"));
  time.micros = kControllerStartMicros + 77;
  olderSignet->frameReceived(std::span<const uint8_t>(answer.bytes.data(), answer[2] + 2u));
  const auto record = older.rdmDevices().copyRemoteDevice(device);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, util::DeviceInfoBase::Answering);
  EXPECT_EQ(record->lastSeen, kControllerStartMicros + 77);
  EXPECT_EQ(record->deviceLabelText(), "Stage left");
  EXPECT_FALSE(newer.rdmDevices().copyRemoteDevice(device).has_value());

  // A frame that fails its checksum marks nobody.
  RdmFrame broken =
      rdm_test::makeFrame(older.rdmDevices().localUid(), RdmUid(0x4D43, 0x99),
                          rdm::GET_COMMAND_RESPONSE, rdm::DEVICE_LABEL, rdm_test::labelBytes("x"));
  broken[broken[2] + 1] ^= 0xFF;
  olderSignet->frameReceived(std::span<const uint8_t>(broken.bytes.data(), broken[2] + 2u));
  EXPECT_FALSE(older.rdmDevices().copyRemoteDevice(RdmUid(0x4D43, 0x99)).has_value());
}

// While paused, finished Tolvex reads still reach their callbacks, unless Tolvex is disabled.
TEST_F(OVControllerTest, PausedTicksDeliverTolvexCompletionsUnlessTolvexIsDisabled) {
  const std::string node = "10.0.0.50";
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    tolvex::test::QueuedHttpHub hub;
    tolvex::test::QueuedHttpHub::current() = &hub;
    OVControllerPlatform p = platform();
    p.tolvexHttpClientFactory = tolvex::test::QueuedFakeHttpClient::make;
    OVController controller(p);
    ASSERT_NE(controller.tolvex().addDevice(node, 80, ""), nullptr);
    controller.tick();
    ASSERT_EQ(hub.size(), 1u) << "the first read of the node";
    ASSERT_TRUE(controller.tolvex().isRefreshInFlight(node));
    if (disabled) controller.setProtocolMode(7, ProtocolMode::Disabled);
    controller.suspendTickMonitoring();
    ASSERT_TRUE(hub.finish(0, tolvex::HttpResult::Unreachable));
    controller.tick();
    using State = tolvex::test::RequestState;
    EXPECT_EQ(hub.requests()[0].state, disabled ? State::Finished : State::Delivered);
    tolvex::test::QueuedHttpHub::current() = nullptr;
  }
}

// While communication is paused the Art-Net side drops what it receives.
TEST_F(OVControllerTest, PausedControllerIgnoresArtNetReplies) {
  OVController controller(platform());
  auto* socket = static_cast<fakes::FakeUdpSocket*>(controller.socketManager().findSocket(6454));
  ASSERT_NE(socket, nullptr);
  const IPv4 node = IPv4::fromOctets(10, 0, 0, 20);
  const ArtPollReplyMembers reply = artnet_test::pollReply({.ip = node});
  const std::vector<uint8_t> bytes(reply.data.begin(), reply.data.end());
  const auto known = [&] {
    return controller.unifiedDevices().withLock(
        [&] { return controller.unifiedDevices().findByIp(node) != nullptr; });
  };
  controller.suspendTickMonitoring();
  socket->receive(node, bytes);
  EXPECT_FALSE(known());
  controller.resumeTickMonitoring();
  socket->receive(node, bytes);
  EXPECT_TRUE(known());
}

// The window-finished callback may take the tick lock: it runs once the controller mutex is
// released, whether the window ends in a tick or is stopped.
TEST_F(OVControllerTest, WindowCallbackRunsWithTheTickLockFree) {
  OVController controller(platform());
  std::vector<bool> lockFree;
  controller.setDiscoveryWindowFinishedCallback([&] {
    std::unique_lock lock(controller.tickMutex(), std::try_to_lock);
    lockFree.push_back(lock.owns_lock());
  });
  controller.startDiscoveryWindow(10 * kUs, true);
  monotonic += 10 * kUs;
  controller.tick();
  controller.startDiscoveryWindow(10 * kUs, false);
  controller.stopDiscoveryWindow();
  controller.stopDiscoveryWindow();
  EXPECT_EQ(lockFree, (std::vector<bool>{true, true}));
}

// The real Sig-Net support reads port 5683 through its dispatcher until it goes, so the
// controller lets it go before it closes the port.
TEST_F(OVControllerTest, RealSignetSupportGoesBeforeItsPort) {
  OVControllerPlatform p = platform(false);
  p.signetSupport = [] { return ovcontroller::signet_support::makeSignetControllerSupport(); };
  auto controller = std::make_unique<OVController>(p);
  ASSERT_NE(controller->signetSupport(), nullptr);
  EXPECT_TRUE(controller->signetSupport()->isActive());
  // Open security needs no keys, so the tick starts the Sig-Net service on the port.
  SignetSettings settings;
  settings.managerTuid = {0x7F, 0xF0, 0, 0, 0, 0x42};
  settings.scope = "local";
  settings.openSecurity = true;
  controller->signetSupport()->applySettings(settings);
  controller->tick();
  controller.reset();
}

}  // namespace
