#pragma once

// The device controller as the runtime builds it, over a live controller core in a network
// namespace of its own: the network managers and the network controller over the process
// store, the gateways and senders, the coordinator, the tracker with its commands.log, the
// three runners and the controller, ticked after the core on real time. A second namespace
// holds the peers; `addPeer` gives it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ArtNetCommandRunner.h"
#include "ArtNetPacketSender.h"
#include "ArtNetSender.h"
#include "BoostUdpFactory.h"
#include "CommandAuditLog.h"
#include "CommandCoordinator.h"
#include "ControllerTestPlatform.h"
#include "DeviceController.h"
#include "DeviceProfileRegistry.h"
#include "Keldra.h"
#include "NetworkController.h"
#include "NetworkNamespace.h"
#include "OVConcreteSystemTime.h"
#include "OVController.h"
#include "OVLogSession.h"
#include "OlaPeer.h"
#include "OvArtNetGateway.h"
#include "OvNetworkManagers.h"
#include "OvRdmGateway.h"
#include "OvTolvexGateway.h"
#include "ProcessRunner.h"
#include "PropertyUpdateTracker.h"
#include "RdmCommandRunner.h"
#include "RdmPacketSender.h"
#include "RdmSender.h"
#include "SocketLayerFakes.h"
#include "StoreTestSupport.h"
#include "StringFunctions.h"
#include "TolvexCommandRunner.h"
#include "UnifiedDeviceManager.h"
#include "WaitUntil.h"

namespace mx::test {

// One finished request as commands.log holds it, read back by python3's json.
struct AuditLine {
  std::string requestId;
  std::string result;
  std::string property;
  std::string errorMessage;
};

inline std::string trimmedOutput(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The moving light among olad's six dummy responders, by its model description.
inline std::optional<RdmUid> findMovingLight(const OlaPeer& ola) {
  for (uint32_t i = 0; i < 6; ++i) {
    const RdmUid uid(0x7A70, 0xFFFFFF00 + i);
    const std::string model =
        ola.rdmGet(1, StringFunctions::rdmUidToString(uid), "device_model_description").output;
    if (model.find("Moving") != std::string::npos) return uid;
  }
  return std::nullopt;
}

class DeviceControllerRig {
 public:
  static constexpr int64_t kQuietWatchdogNs = 480'000'000'000;

  // `subnet` is the third octet of 10.72.X.0/24: ours is .1, the peer namespace's .2.
  DeviceControllerRig(const std::string& tag, int subnet)
      : ours_(bed_.addNamespace("mx" + tag)), peer_(bed_.addNamespace("pe" + tag)) {
    const std::string prefix = "10.72." + std::to_string(subnet) + ".";
    ourLink_ = "veth-m" + tag;
    peerLink_ = "veth-p" + tag;
    bed_.addVethPair(ours_, ourLink_, peer_, peerLink_);
    ours_.addAddress(ourLink_, prefix + "1/24");
    peer_.addAddress(peerLink_, prefix + "2/24");
    ourIp_ = IPv4::fromOctets(10, 72, uint8_t(subnet), 1);
    peerIp_ = prefix + "2";
    Keldra::configureInstance(store_test::optionsIn(folder_.path()));
    OVLogging::LogSession::instance().setActiveRigId("rig-device-peer");
    std::filesystem::create_directories(folder_.path() / "logs");
    auditPath_ = (folder_.path() / "logs" / "commands.log").string();
  }

  ~DeviceControllerRig() {
    stop_ = true;
    if (ticker_.joinable()) ticker_.join();
    if (refresher_.joinable()) refresher_.join();
    // The runtime's stop order: the core (and with it every receive path that may call the
    // device controller's listeners) goes before the device controller.
    ours_.run([&] {
      view.reset();
      controller.reset();
      managers.reset();
      device.reset();
      tolvexRunner.reset();
      rdmRunner.reset();
      artNetRunner.reset();
      rdmSender.reset();
      rdmPackets.reset();
      artNetSender.reset();
      artNetPackets.reset();
      tolvexGateway.reset();
      artNetGateway.reset();
      rdmGateway.reset();
      tracker.reset();
      coordinator.reset();
    });
    auditLog.reset();
    OVLogging::LogSession::instance().setActiveRigId("");
    Keldra::shutdownInstance();
  }

  NetworkNamespace& peer() { return peer_; }
  const std::string& peerIp() const { return peerIp_; }

  NetworkNamespace& ours() { return ours_; }
  const std::string& ourLink() const { return ourLink_; }
  const std::string& peerLink() const { return peerLink_; }

  // Builds everything in our namespace and starts the tick and refresh threads. `platform`
  // may add to the core's platform (its Sig-Net support); `prepare` runs once the core exists.
  void start(const std::function<void(OVControllerPlatform&)>& platformHook = {},
             const std::function<void(OVController&)>& prepare = {}) {
    links_.addLink(ourLink_, ourIp_, IPv4::fromOctets(255, 255, 255, 0));
    ours_.run([&] {
      OVControllerPlatform platform = controller_test::fakePlatform(time_, factory_, {});
      platform.socketMode = 0;
      if (platformHook) platformHook(platform);
      controller = std::make_unique<OVController>(platform);
      if (prepare) prepare(*controller);
      managers = std::make_unique<OvNetworkManagers>(*controller);
      view = NetworkController::createProduction(*managers, std::nullopt, {});
      auditLog = std::make_unique<CommandAuditLog>(auditPath_);
      coordinator = std::make_unique<CommandCoordinator>();
      tracker =
          std::make_unique<PropertyUpdateTracker>(view->deviceRegistry(), view->activityLogger());
      tracker->setAuditLog(auditLog.get());
      rdmGateway = std::make_unique<OvRdmGateway>(controller.get());
      artNetGateway = std::make_unique<OvArtNetGateway>(controller.get());
      tolvexGateway = std::make_unique<OvTolvexGateway>(controller.get());
      artNetPackets = std::make_unique<ArtNetPacketSender>(*artNetGateway);
      artNetSender = std::make_unique<ArtNetSender>(*artNetPackets);
      rdmPackets = std::make_unique<RdmPacketSender>(*rdmGateway);
      rdmSender = std::make_unique<RdmSender>(*rdmGateway, *rdmGateway, *rdmPackets, *coordinator);
      IdentifyStateTables tables{&managers->unifiedDeviceManager(),
                                 &managers->artNetRemoteDeviceManager(),
                                 &managers->rdmDeviceInfoManager(), &managers->llrpDeviceManager(),
                                 &managers->tolvexManager()};
      artNetRunner = std::make_unique<ArtNetCommandRunner>(*artNetSender, *coordinator,
                                                           view->deviceRegistry(), tables);
      tolvexRunner = std::make_unique<TolvexCommandRunner>(*tolvexGateway, *coordinator);
      rdmRunner = std::make_unique<RdmCommandRunner>(*rdmGateway, *rdmSender, *coordinator);
      device = std::make_unique<DeviceController>(
          *managers, *view, profiles, *coordinator, *tracker, *tracker, *artNetRunner, *rdmRunner,
          *tolvexRunner, kQuietWatchdogNs, DeviceController::Clock{});
      // The runtime's tick loop: the core, then the device controller, on one thread.
      ticker_ = std::thread([this] {
        while (!stop_.load()) {
          controller->tick();
          device->tick();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      refresher_ = std::thread([this] {
        while (!stop_.load()) {
          view->refreshNetwork();
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
      });
    });
  }

  // The unified device's id of `pick`'s choice, once there is one.
  std::optional<std::string> waitForDevice(const std::function<bool(UnifiedDevice&)>& pick,
                                           std::chrono::milliseconds timeout) {
    std::optional<std::string> id;
    waitUntil(
        [&] {
          TickLock lock = managers->lockTick();
          managers->unifiedDeviceManager().forEachDevice([&](UnifiedDevice& d) {
            if (!pick(d)) return true;
            id = d.getId().getUuidString();
            return false;
          });
          return id.has_value();
        },
        timeout);
    return id;
  }

  // The finished requests in commands.log, read by python3's json, one per line of the file.
  std::vector<AuditLine> auditLines() const {
    const ProcessResult read =
        runProcess({"python3", "-c",
                    "import json, sys\n"
                    "for line in open(sys.argv[1], encoding='utf-8'):\n"
                    "    e = json.loads(line)\n"
                    "    print('\\t'.join([e.get('request_id', ''), e.get('result', ''),\n"
                    "                     e.get('property', ''), e.get('error_message', '')]))\n",
                    auditPath_});
    std::vector<AuditLine> lines;
    if (read.exitCode != 0) return lines;
    size_t start = 0;
    while (start < read.output.size()) {
      size_t end = read.output.find('\n', start);
      if (end == std::string::npos) end = read.output.size();
      std::vector<std::string> parts;
      size_t from = start;
      for (int i = 0; i < 3; ++i) {
        const size_t tab = read.output.find('\t', from);
        if (tab == std::string::npos || tab > end) break;
        parts.push_back(read.output.substr(from, tab - from));
        from = tab + 1;
      }
      parts.push_back(read.output.substr(from, end - from));
      if (parts.size() == 4) lines.push_back({parts[0], parts[1], parts[2], parts[3]});
      start = end + 1;
    }
    return lines;
  }

  // The request's line, once it has one.
  std::optional<AuditLine> waitForRequest(const std::string& requestId,
                                          std::chrono::milliseconds timeout) const {
    std::optional<AuditLine> found;
    waitUntil(
        [&] {
          for (const AuditLine& line : auditLines())
            if (line.requestId == requestId) found = line;
          if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return found.has_value();
        },
        timeout);
    return found;
  }

  std::unique_ptr<CommandAuditLog> auditLog;
  std::unique_ptr<OVController> controller;
  std::unique_ptr<OvNetworkManagers> managers;
  std::shared_ptr<NetworkController> view;
  std::unique_ptr<CommandCoordinator> coordinator;
  std::unique_ptr<PropertyUpdateTracker> tracker;
  std::unique_ptr<OvRdmGateway> rdmGateway;
  std::unique_ptr<OvArtNetGateway> artNetGateway;
  std::unique_ptr<OvTolvexGateway> tolvexGateway;
  std::unique_ptr<ArtNetPacketSender> artNetPackets;
  std::unique_ptr<ArtNetSender> artNetSender;
  std::unique_ptr<RdmPacketSender> rdmPackets;
  std::unique_ptr<RdmSender> rdmSender;
  std::unique_ptr<ArtNetCommandRunner> artNetRunner;
  std::unique_ptr<TolvexCommandRunner> tolvexRunner;
  std::unique_ptr<RdmCommandRunner> rdmRunner;
  DeviceProfileRegistry profiles;
  std::unique_ptr<DeviceController> device;

 private:
  store_test::TempFolder folder_;
  NetnsTestbed bed_;
  NetworkNamespace& ours_;
  NetworkNamespace& peer_;
  std::string ourLink_;
  std::string peerLink_;
  IPv4 ourIp_;
  std::string peerIp_;
  std::string auditPath_;
  fakes::FakeLinkManager links_;
  OVConcreteSystemTime time_;
  BoostUdpFactory factory_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
  std::thread refresher_;
};

}  // namespace mx::test
