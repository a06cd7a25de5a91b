// The four stand-by proxies: every operation before the first start and while a runtime
// runs, the remembered callbacks over two generations, and the state while starting.

#include <gtest/gtest.h>

#include <future>

#include "LazyDeviceController.h"
#include "LazyNetworkController.h"
#include "LazyNetworkLinkManager.h"
#include "LazyNetworkManagers.h"
#include "MarlixRuntimeHost.h"
#include "PropertyUpdateTracker.h"
#include "RdmDispatchResult.h"
#include "RuntimeFakes.h"
#include "SignetControllerSupport.h"
#include "SignetSettings.h"

namespace {

using namespace mx::test;
using namespace org::openapitools::server::model;

// A host whose generations are made of recording fakes; `latest` is the newest one's.
struct FakeRuntime {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  RecordingNetworkManagers* managers = nullptr;
  RecordingNetworkController* network = nullptr;
  RecordingDeviceController* devices = nullptr;
  Gate* holdStart = nullptr;
  int generations = 0;

  MarlixRuntimeHost host{[this] {
    if (holdStart) holdStart->wait();
    auto services = std::make_shared<MarlixRuntimeServices>();
    services->networkLinkManager = std::make_unique<RecordingLinkManager>(journal);
    auto m = std::make_shared<RecordingNetworkManagers>(journal);
    auto n = std::make_shared<RecordingNetworkController>(journal);
    auto d = std::make_shared<RecordingDeviceController>(journal);
    managers = m.get();
    network = n.get();
    devices = d.get();
    services->networkManagers = m;
    services->networkController = n;
    services->deviceController = d;
    ++generations;
    return services;
  }};
  LazyDeviceController deviceProxy{host};
  LazyNetworkManagers managersProxy{host};
  LazyNetworkController networkProxy{host};
  LazyNetworkLinkManager linksProxy{host};

  void start() {
    host.start();
    managersProxy.reinstallCallbacks();
    deviceProxy.reinstallCallbacks();
  }
  ~FakeRuntime() { host.stop(); }
};

enum class Without { Throws, Default };

struct ProxyCase {
  const char* name;
  Without without;
  // Runs the operation; for a default, returns whether the answer is the default.
  std::function<bool(FakeRuntime&)> call;
};

template <class F>
ProxyCase throws(const char* name, F f) {
  return {name, Without::Throws, [f](FakeRuntime& r) {
            f(r);
            return true;
          }};
}
ProxyCase answers(const char* name, std::function<bool(FakeRuntime&)> f) {
  return {name, Without::Default, std::move(f)};
}

const ResolvedDevice kDevice{};

std::vector<ProxyCase> deviceControllerCases() {
  auto& d = kDevice;
  using D = FakeRuntime;
  return {
      answers("tick",
              [](D& r) {
                r.deviceProxy.tick();
                return true;
              }),
      throws("resolveDevice", [](D& r) { (void)r.deviceProxy.resolveDevice("d1"); }),
      throws("ensureTolvexTransport",
             [](D& r) { (void)r.deviceProxy.ensureTolvexTransport("d1"); }),
      throws("getFirmwareUpdateSession",
             [](D& r) { (void)r.deviceProxy.getFirmwareUpdateSession("d1"); }),
      answers("getQuietUpdateSession",
              [](D& r) {
                auto s = r.deviceProxy.getQuietUpdateSession();
                return !s.active && s.sessionId.empty() && s.progress == 0 && s.items.empty();
              }),
      answers("listPropertyUpdates",
              [](D& r) { return r.deviceProxy.listPropertyUpdates().empty(); }),
      throws("abortFirmwareUpdateSession",
             [](D& r) { (void)r.deviceProxy.abortFirmwareUpdateSession("k"); }),
      answers("isTolvexEnabled", [](D& r) { return !r.deviceProxy.isTolvexEnabled(); }),
      answers("isCommunicationPaused", [](D& r) { return !r.deviceProxy.isCommunicationPaused(); }),
      answers("activityLogger", [](D& r) { return r.deviceProxy.activityLogger() == nullptr; }),
      throws("setLongName", [d](D& r) { (void)r.deviceProxy.setLongName(d, "n", {}); }),
      throws("setPortName", [d](D& r) { (void)r.deviceProxy.setPortName(d, 1, "p"); }),
      throws("setPortUniverse", [d](D& r) { (void)r.deviceProxy.setPortUniverse(d, 1, 2); }),
      throws("setPortProtocol", [d](D& r) { (void)r.deviceProxy.setPortProtocol(d, 1, true); }),
      throws("setArtNetPort", [d](D& r) { (void)r.deviceProxy.setArtNetPort(d, 1, {}, {}, {}); }),
      throws("setIpAndSubnet", [d](D& r) { (void)r.deviceProxy.setIpAndSubnet(d, {}, {}, {}); }),
      throws("enableDhcp", [d](D& r) { (void)r.deviceProxy.enableDhcp(d); }),
      throws("setIpAndSubnetArtNet",
             [d](D& r) { (void)r.deviceProxy.setIpAndSubnetArtNet(d, {}, {}, {}); }),
      throws("enableDhcpArtNet", [d](D& r) { (void)r.deviceProxy.enableDhcpArtNet(d); }),
      throws("setIpAndSubnetLlrp",
             [d](D& r) { (void)r.deviceProxy.setIpAndSubnetLlrp(d, {}, {}, {}); }),
      throws("enableDhcpLlrp", [d](D& r) { (void)r.deviceProxy.enableDhcpLlrp(d); }),
      throws("identify", [d](D& r) { (void)r.deviceProxy.identify(d, 1, {}); }),
      throws("setDeviceName", [d](D& r) { (void)r.deviceProxy.setDeviceName(d, "n", {}); }),
      throws("setDeviceLabel", [d](D& r) { (void)r.deviceProxy.setDeviceLabel(d, "l", {}); }),
      throws("setDmxStartAddress", [d](D& r) { (void)r.deviceProxy.setDmxStartAddress(d, 1); }),
      throws("setDmxPersonality", [d](D& r) { (void)r.deviceProxy.setDmxPersonality(d, 1); }),
      throws("resetDevice", [d](D& r) { (void)r.deviceProxy.resetDevice(d, 1, {}); }),
      throws("setSettings", [d](D& r) { (void)r.deviceProxy.setSettings(d, {}, {}); }),
      throws("setDmxPorts", [d](D& r) { (void)r.deviceProxy.setDmxPorts(d, {}); }),
      throws("setDmxInputs", [d](D& r) { (void)r.deviceProxy.setDmxInputs(d, {}); }),
      throws("setDmxMerge", [d](D& r) { (void)r.deviceProxy.setDmxMerge(d, {}); }),
      throws("setIpConfig", [d](D& r) { (void)r.deviceProxy.setIpConfig(d, {}); }),
      throws("setNetworkPorts", [d](D& r) { (void)r.deviceProxy.setNetworkPorts(d, {}); }),
      throws("setNetworkQoS", [d](D& r) { (void)r.deviceProxy.setNetworkQoS(d, {}); }),
      throws("setNetworkVlan", [d](D& r) { (void)r.deviceProxy.setNetworkVlan(d, {}); }),
      throws("setNetworkIgmp", [d](D& r) { (void)r.deviceProxy.setNetworkIgmp(d, {}); }),
      throws("setCueOption", [d](D& r) { (void)r.deviceProxy.setCueOption(d, {}); }),
      throws("rebootDevice", [d](D& r) { (void)r.deviceProxy.rebootDevice(d, {}); }),
      throws("factoryResetDevice", [d](D& r) { (void)r.deviceProxy.factoryResetDevice(d, {}); }),
      throws("saveCueSettings", [d](D& r) { (void)r.deviceProxy.saveCueSettings(d, {}); }),
      throws("runCue", [d](D& r) { (void)r.deviceProxy.runCue(d, {}); }),
      throws("saveCue", [d](D& r) { (void)r.deviceProxy.saveCue(d, {}); }),
      throws("loadUserPreset", [d](D& r) { (void)r.deviceProxy.loadUserPreset(d, {}); }),
      throws("loadFactoryPreset", [d](D& r) { (void)r.deviceProxy.loadFactoryPreset(d, {}); }),
      throws("saveUserPreset", [d](D& r) { (void)r.deviceProxy.saveUserPreset(d, {}); }),
      throws("setRemoteInputs", [d](D& r) { (void)r.deviceProxy.setRemoteInputs(d, {}); }),
      throws("setRemoteInputSettings",
             [d](D& r) { (void)r.deviceProxy.setRemoteInputSettings(d, {}); }),
      throws("setOutputPorts", [d](D& r) { (void)r.deviceProxy.setOutputPorts(d, {}); }),
      throws("setEmergencyCue", [d](D& r) { (void)r.deviceProxy.setEmergencyCue(d, {}); }),
      throws("testEmergencyCue", [d](D& r) { (void)r.deviceProxy.testEmergencyCue(d); }),
      throws("uploadFirmwareData",
             [d](D& r) { (void)r.deviceProxy.uploadFirmwareData(d, {}, "f"); }),
      throws("uploadWebInterfaceData",
             [d](D& r) { (void)r.deviceProxy.uploadWebInterfaceData(d, {}, "w"); }),
      throws("uploadFirmwareFile",
             [d](D& r) { (void)r.deviceProxy.uploadFirmwareFile(d, nullptr); }),
      throws("uploadFirmwareDataQuiet",
             [d](D& r) { (void)r.deviceProxy.uploadFirmwareDataQuiet(d, {}, "f"); }),
      throws("uploadWebInterfaceFile",
             [d](D& r) { (void)r.deviceProxy.uploadWebInterfaceFile(d, nullptr); }),
      throws("uploadWebInterfaceDataQuiet",
             [d](D& r) { (void)r.deviceProxy.uploadWebInterfaceDataQuiet(d, {}, "w", {}); }),
      throws("uploadFirmwareAndWebInterface",
             [d](D& r) {
               (void)r.deviceProxy.uploadFirmwareAndWebInterface(d, {}, "f", {}, "w", {});
             }),
      throws("requestTolvexEndpoints",
             [](D& r) { (void)r.deviceProxy.requestTolvexEndpoints("d1", {}, {}); }),
      throws("releaseTolvexEndpoints",
             [](D& r) { (void)r.deviceProxy.releaseTolvexEndpoints("d1", {}, {}); }),
  };
}

std::vector<ProxyCase> networkManagersCases() {
  using D = FakeRuntime;
  return {
      throws("lockTick", [](D& r) { (void)r.managersProxy.lockTick(); }),
      throws("unifiedDeviceManager", [](D& r) { (void)r.managersProxy.unifiedDeviceManager(); }),
      throws("tolvexManager", [](D& r) { (void)r.managersProxy.tolvexManager(); }),
      throws("rdmControllerManager", [](D& r) { (void)r.managersProxy.rdmControllerManager(); }),
      throws("artNetRemoteDeviceManager",
             [](D& r) { (void)r.managersProxy.artNetRemoteDeviceManager(); }),
      throws("rdmDeviceInfoManager", [](D& r) { (void)r.managersProxy.rdmDeviceInfoManager(); }),
      throws("llrpDeviceManager", [](D& r) { (void)r.managersProxy.llrpDeviceManager(); }),
      throws("llrpUnifiedDeviceBridge",
             [](D& r) { (void)r.managersProxy.llrpUnifiedDeviceBridge(); }),
      throws("refreshTolvexDevice", [](D& r) { (void)r.managersProxy.refreshTolvexDevice(""); }),
      throws("protocolMode", [](D& r) { (void)r.managersProxy.protocolMode(2); }),
      throws("setProtocolMode",
             [](D& r) { (void)r.managersProxy.setProtocolMode(2, ProtocolMode::Passive); }),
      throws("applySignetSettings", [](D& r) { (void)r.managersProxy.applySignetSettings({}); }),
      throws("startDiscoveryWindow",
             [](D& r) { (void)r.managersProxy.startDiscoveryWindow(1, false); }),
      throws("stopDiscoveryWindow", [](D& r) { (void)r.managersProxy.stopDiscoveryWindow(); }),
      answers("isDiscoveryWindowActive",
              [](D& r) { return !r.managersProxy.isDiscoveryWindowActive(); }),
      answers("isTolvexEnabled", [](D& r) { return !r.managersProxy.isTolvexEnabled(); }),
      answers("isCommunicationPaused",
              [](D& r) { return !r.managersProxy.isCommunicationPaused(); }),
      throws("setTolvexEnabled", [](D& r) { (void)r.managersProxy.setTolvexEnabled(true); }),
      throws("clearRdmPolling", [](D& r) { (void)r.managersProxy.clearRdmPolling(); }),
      throws("suspendTickMonitoring", [](D& r) { (void)r.managersProxy.suspendTickMonitoring(); }),
      throws("resumeTickMonitoring", [](D& r) { (void)r.managersProxy.resumeTickMonitoring(); }),
      throws("enterRdmBurstMode", [](D& r) { (void)r.managersProxy.enterRdmBurstMode(); }),
      throws("setSensorPollingInterval",
             [](D& r) { (void)r.managersProxy.setSensorPollingInterval({}); }),
      throws("setAllowPassiveTransport",
             [](D& r) { (void)r.managersProxy.setAllowPassiveTransport(true); }),
      throws("requestSensorRefresh",
             [](D& r) { (void)r.managersProxy.requestSensorRefresh({}, false); }),
      throws("sendArtRdm", [](D& r) { (void)r.managersProxy.sendArtRdm(kDevice, {0xCC}); }),
      throws("sensorHistory", [](D& r) { (void)r.managersProxy.sensorHistory({}, 1); }),
  };
}

std::vector<ProxyCase> networkControllerCases() {
  using D = FakeRuntime;
  return {
      answers("state", [](D& r) { return r.networkProxy.state() == 0; }),
      throws("devices", [](D& r) { (void)r.networkProxy.devices(); }),
      throws("snapshot", [](D& r) { (void)r.networkProxy.snapshot(); }),
      throws("device", [](D& r) { (void)r.networkProxy.device("d1"); }),
      throws("deviceByAlternateId", [](D& r) { (void)r.networkProxy.deviceByAlternateId("k"); }),
      throws("removeDevice", [](D& r) { (void)r.networkProxy.removeDevice("d1"); }),
      throws("setConnectionStatus",
             [](D& r) { (void)r.networkProxy.setConnectionStatus("d1", {}); }),
      throws("discoverNetworkInterfaces",
             [](D& r) { (void)r.networkProxy.discoverNetworkInterfaces(); }),
      answers("refreshNetwork",
              [](D& r) {
                r.networkProxy.refreshNetwork();
                return true;
              }),
      throws("reorderDevices", [](D& r) { (void)r.networkProxy.reorderDevices({}, "req"); }),
      throws("rediscoverNetwork", [](D& r) { (void)r.networkProxy.rediscoverNetwork(); }),
      throws("activityLogger", [](D& r) { (void)r.networkProxy.activityLogger(); }),
  };
}

std::vector<ProxyCase> linkManagerCases() {
  using D = FakeRuntime;
  return {
      answers("getNetworkLinks", [](D& r) { return r.linksProxy.getNetworkLinks().empty(); }),
      answers("getAllLinks", [](D& r) { return r.linksProxy.getAllLinks().empty(); }),
      answers("getEnabledLinks", [](D& r) { return r.linksProxy.getEnabledLinks().empty(); }),
      throws("setLinkEnabled", [](D& r) { (void)r.linksProxy.setLinkEnabled(nullptr, true); }),
      answers("isLinkEnabled", [](D& r) { return !r.linksProxy.isLinkEnabled(nullptr); }),
      answers("updateNetworkLinks",
              [](D& r) {
                r.linksProxy.updateNetworkLinks();
                return true;
              }),
      answers("setDisabledInterfaceNames",
              [](D& r) {
                r.linksProxy.setDisabledInterfaceNames({"eth9"});
                return r.linksProxy.getDisabledInterfaceNames().empty();
              }),
      answers("getDisabledInterfaceNames",
              [](D& r) { return r.linksProxy.getDisabledInterfaceNames().empty(); }),
  };
}

TEST(StandByProxies, EveryOperationBeforeTheFirstStartThrowsOrAnswersItsDefault) {
  FakeRuntime runtime;
  const std::pair<const char*, std::vector<ProxyCase>> tables[] = {
      {"device controller", deviceControllerCases()},
      {"network managers", networkManagersCases()},
      {"network controller", networkControllerCases()},
      {"link manager", linkManagerCases()},
  };
  for (const auto& [proxy, cases] : tables) {
    for (const ProxyCase& c : cases) {
      SCOPED_TRACE(std::string(proxy) + " " + c.name);
      if (c.without == Without::Throws) {
        try {
          c.call(runtime);
          ADD_FAILURE() << "did not throw";
        } catch (const MarlixRuntimeUnavailableError& e) {
          EXPECT_STREQ(e.what(), "Marlix runtime is starting");
        }
      } else {
        EXPECT_TRUE(c.call(runtime));
      }
    }
  }
  EXPECT_EQ(runtime.generations, 0);
}

// While a runtime runs the device controller's operations reach its controller: nothing is
// refused, and an operation the fake records arrives under its own name.
TEST(StandByProxies, DeviceControllerOperationsReachTheRunningController) {
  FakeRuntime runtime;
  runtime.start();
  for (const ProxyCase& c : deviceControllerCases()) {
    SCOPED_TRACE(c.name);
    const size_t before = runtime.devices->calls.size();
    try {
      c.call(runtime);
    } catch (const MarlixRuntimeUnavailableError&) {
      ADD_FAILURE() << "refused while running";
    } catch (const std::exception&) {
      // the fake's own answer
    }
    if (runtime.devices->calls.size() > before) {
      EXPECT_EQ(runtime.devices->calls.back().operation, c.name);
    }
  }
  runtime.deviceProxy.tick();
  EXPECT_GE(runtime.devices->ticks, 1);
  EXPECT_EQ(runtime.managersProxy.protocolMode(2), ProtocolMode::Passive);
  runtime.networkProxy.rediscoverNetwork();
  EXPECT_EQ(runtime.network->calls, std::vector<std::string>{"rediscoverNetwork"});
}

TEST(StandByProxies, NetworkStateIsStartingOnlyWhileTheHostStarts) {
  FakeRuntime runtime;
  Gate release;
  runtime.holdStart = &release;
  EXPECT_EQ(runtime.networkProxy.state(), 0);
  auto started = std::async(std::launch::async, [&] { runtime.start(); });
  for (int i = 0; i < 2000 && runtime.host.state() != MarlixRuntimeHost::State::Starting; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(runtime.networkProxy.state(), 1);
  release.open();
  started.get();
  runtime.network->currentState = kServerRunning;
  EXPECT_EQ(runtime.networkProxy.state(), kServerRunning);
  runtime.host.stop();
  EXPECT_EQ(runtime.networkProxy.state(), 0);
}

TEST(StandByProxies, RememberedCallbacksAndListenersReachEveryGeneration) {
  FakeRuntime runtime;
  std::vector<std::string> ran;
  runtime.managersProxy.setDiscoveryWindowFinishedCallback([&] { ran.push_back("first"); });
  runtime.managersProxy.setSecondDiscoveryWindowFinishedCallback([&] { ran.push_back("second"); });
  int heard = 0;
  auto listener = [&](const RdmResponseDetails&) { ++heard; };
  runtime.managersProxy.addRdmResponseListener(listener);
  runtime.managersProxy.addRdmResponseListener(listener);
  runtime.managersProxy.setBindFailureCallback([](uint16_t, const std::string&) {});

  for (int generation = 1; generation <= 2; ++generation) {
    SCOPED_TRACE(generation);
    runtime.start();
    runtime.managersProxy.reinstallCallbacks();  // a second call adds nothing
    ASSERT_EQ(runtime.host.generation(), static_cast<uint64_t>(generation));
    ASSERT_TRUE(runtime.managers->finished);
    ran.clear();
    runtime.managers->finished();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(runtime.managers->listeners.size(), 2u);
    EXPECT_TRUE(runtime.managers->bindFailure);
    runtime.host.stop();
  }

  // A listener added while attached goes in at once; the others are not added again.
  runtime.start();
  runtime.managersProxy.addRdmResponseListener(listener);
  EXPECT_EQ(runtime.managers->listeners.size(), 3u);
  heard = 0;
  for (auto& l : runtime.managers->listeners) l(RdmResponseDetails{});
  EXPECT_EQ(heard, 3);
}

TEST(StandByProxies, AFirmwareCallbackIsInstalledAtOnceAndOnTheNextGeneration) {
  FakeRuntime runtime;
  std::vector<std::string> heard;
  runtime.deviceProxy.setFirmwareUpdateSessionChangedCallback(
      [&](const std::string& id) { heard.push_back("old " + id); });
  runtime.start();
  ASSERT_TRUE(runtime.devices->firmwareCallback);
  runtime.devices->firmwareCallback("d1");

  runtime.deviceProxy.setFirmwareUpdateSessionChangedCallback(
      [&](const std::string& id) { heard.push_back("new " + id); });
  runtime.devices->firmwareCallback("d2");

  runtime.host.stop();
  runtime.start();
  ASSERT_TRUE(runtime.devices->firmwareCallback);
  runtime.devices->firmwareCallback("d3");
  EXPECT_EQ(heard, (std::vector<std::string>{"old d1", "new d2", "new d3"}));

  runtime.deviceProxy.clearFirmwareUpdateSessionChangedCallback();
  EXPECT_FALSE(runtime.devices->firmwareCallback);
  runtime.host.stop();
  runtime.start();
  EXPECT_FALSE(runtime.devices->firmwareCallback) << "a cleared callback stays forgotten";
}

TEST(StandByProxies, SignetWritesAndActivityLoggersGoToTheRunningGeneration) {
  FakeRuntime runtime;
  std::vector<std::pair<bool, std::string>> completions;
  auto completion = [&](bool ok, const std::string& text) { completions.emplace_back(ok, text); };

  EXPECT_FALSE(runtime.managersProxy.sendSignetRdm({}, completion));
  ASSERT_EQ(completions.size(), 1u) << "the caller hears once that the write timed out";
  EXPECT_FALSE(completions[0].first);
  EXPECT_EQ(completions[0].second, LazyNetworkManagers::kSignetNoRuntimeText);

  runtime.start();
  EXPECT_TRUE(runtime.managersProxy.sendSignetRdm({}, completion));
  EXPECT_EQ(runtime.managers->signetWrites, 1);
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_TRUE(completions[1].first);

  RecordingActivityLogger deviceLogger;
  runtime.devices->logger = &deviceLogger;
  EXPECT_EQ(runtime.deviceProxy.activityLogger(), &deviceLogger);
  EXPECT_EQ(&runtime.networkProxy.activityLogger(), &runtime.network->logger);
  runtime.host.stop();
  EXPECT_EQ(runtime.deviceProxy.activityLogger(), nullptr);
}

}  // namespace
