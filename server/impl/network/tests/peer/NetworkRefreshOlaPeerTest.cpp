// The full view refresh against olad: its Art-Net node and dummy RDM responders in a namespace
// of their own, our controller ticking every 10 ms in another, and the update cycle, the
// controller's ports and every device's ports run once a second as the refresh scheduler
// does. The rows show what olad and ola_rdm_get say of the devices; the node port and the
// responders form one RDM chain, which a reorder reverses and a restart keeps.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BoostUdpFactory.h"
#include "ControllerTestPlatform.h"
#include "ControllerWorld.h"
#include "DeviceActivityLogger.h"
#include "DevicePortResolver.h"
#include "FakeActivityLogRepository.h"
#include "IArtNetPacketSender.h"
#include "ManufacturerRegistries.h"
#include "NetworkNamespace.h"
#include "OVConcreteSystemTime.h"
#include "OVController.h"
#include "OlaPeer.h"
#include "RdmChainResolver.h"
#include "SocketLayerFakes.h"
#include "StringFunctions.h"
#include "UIDeviceFactory.h"
#include "UIDeviceRegistry.h"
#include "UINetworkUpdater.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using Clock = std::chrono::steady_clock;
using RdmDeviceChain = org::openapitools::server::model::RdmDeviceChain;

const IPv4 kOurIp = IPv4::fromOctets(10, 74, 0, 1);
constexpr const char* kOlaAddress = "10.74.0.2";
constexpr const char* kOlaMac = "02:74:00:00:00:02";

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

std::string olaValue(const std::string& output, bool named = false) {
  const size_t colon = output.find(": ");
  std::string value = named && colon != std::string::npos ? output.substr(colon + 2) : output;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

// The value of "Name: value" in ola_rdm_get's output; empty when absent.
std::string olaField(const std::string& output, const std::string& name) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + ": ", 0) == 0) return olaValue(line, true);
  }
  return "";
}

// tshark's lines with this opcode (first field), split at '|'.
std::vector<std::vector<std::string>> tsharkRows(const std::string& output,
                                                 const std::string& opcode) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream parts(line);
    while (std::getline(parts, field, '|')) fields.push_back(field);
    if (fields.size() >= 2 && fields[0] == opcode) rows.push_back(fields);
  }
  return rows;
}

// The one-time IP query of a newly found node, queued on the controller's Art-Net scheduler
// as the Art-Net gateway does.
class SchedulerSender : public IArtNetPacketSender {
 public:
  SchedulerSender(OVController& controller, const OVSystemTimeInterface& time)
      : controller_(controller), time_(time) {}
  ArtNetSendResult sendArtAddressPacket(IPv4, const ArtAddressMembers::Image&,
                                        const std::string&) override {
    return ArtNetSendResult::failure(CommandError{});
  }
  ArtNetSendResult sendArtIpProgPacket(IPv4 node, const artnet::ArtIpProgImage& image,
                                       const std::string&) override {
    if (!controller_.artNet().scheduler().schedule(uint64_t(time_.nowMicros()), image, node,
                                                   nullptr)) {
      return ArtNetSendResult::failure(CommandError{});
    }
    return ArtNetSendResult::success();
  }

 private:
  OVController& controller_;
  const OVSystemTimeInterface& time_;
};

// Our side: a controller ticking on its own thread and the view refreshed every second under
// one lock, as the network operation lock guards it.
struct OurServer {
  NetworkNamespace& ns;
  fakes::FakeLinkManager links;
  OVConcreteSystemTime time;
  BoostUdpFactory factory;
  std::unique_ptr<OVController> controller;
  std::unique_ptr<OvNetworkManagers> managers;
  UIDeviceRegistry registry;
  FakeActivityLogRepository store;
  DeviceActivityLogger logger{store, {}, [] { return std::string("rig"); }};
  RdmChainResolver chains{registry, logger};
  std::unique_ptr<DevicePortResolver> ports;
  std::unique_ptr<UINetworkUpdater> updater;
  std::unique_ptr<SchedulerSender> sender;
  std::shared_ptr<UIDevice> controllerRow = UIDeviceFactory::createControllerDevice("controller");
  std::recursive_mutex operationLock;
  std::atomic<bool> stop{false};
  std::thread ticker;
  std::thread refresher;

  OurServer(NetworkNamespace& space, const IRdmChainResolver::ChainMap& restored) : ns(space) {
    links.addLink("veth-m", kOurIp, IPv4::fromOctets(255, 255, 255, 0));
    chains.restoreFromState(restored);
    registry.addDevice(controllerRow);
    ns.run([&] {
      OVControllerPlatform platform = controller_test::fakePlatform(time, factory, {});
      platform.socketMode = 0;
      controller = std::make_unique<OVController>(platform);
      controller->pollManager().setSensorPollingInterval({10, true});
    });
    managers = std::make_unique<OvNetworkManagers>(*controller);
    ports = std::make_unique<DevicePortResolver>(*managers, registry, chains);
    updater = std::make_unique<UINetworkUpdater>(*managers, registry, logger, "controller",
                                                 std::make_shared<UINetworkUpdater::StableIdMap>(),
                                                 UINetworkUpdater::CanonicalIdResolver{});
    sender = std::make_unique<SchedulerSender>(*controller, time);
    updater->setArtNetPacketSender(sender.get());
    ticker = std::thread([this] {
      while (!stop.load()) {
        controller->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    refresher = std::thread([this] {
      while (!stop.load()) {
        {
          std::lock_guard lock(operationLock);
          registry.clearChangedIds();
          updater->update();
          ports->updateControllerPorts(controllerRow);
          ports->updateDevicesPorts();
        }
        for (int i = 0; i < 10 && !stop.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
  }
  ~OurServer() {
    stop = true;
    if (refresher.joinable()) refresher.join();
    if (ticker.joinable()) ticker.join();
    ns.run([&] { controller.reset(); });
  }

  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(operationLock);
    return f();
  }
  std::shared_ptr<UIDevice> rowWithKey(const std::string& key) {
    for (const auto& row : registry.allDevices()) {
      if (row->stableKey == key) return row;
    }
    return nullptr;
  }
  std::shared_ptr<UIDevice> olaNode() {
    for (const auto& row : registry.allDevices()) {
      if (row->getIpAddress() == kOlaAddress && row->getRdmUid().empty()) return row;
    }
    return nullptr;
  }
  // The UID texts of the chain from the olad node's port, in cable order.
  std::vector<std::string> chain() {
    return locked([&] {
      std::vector<std::string> order;
      auto node = olaNode();
      if (!node) return order;
      std::string next;
      for (const auto& port : node->getPorts()) {
        if (!port.getTarget().empty()) next = port.getTarget();
      }
      for (int guard = 0; !next.empty() && guard < 10; ++guard) {
        auto row = registry.getDevice(next);
        if (!row || !*row) break;
        order.push_back((*row)->getRdmUid());
        const auto links = (*row)->getPorts();
        if (links.size() > 1) break;
        next = links.empty() ? "" : links.front().getTarget();
      }
      return order;
    });
  }
};

TEST(NetworkRefreshOlaPeerTest, RowsAndTheRdmChainOfOladsResponders) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("mx");
  NetworkNamespace& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-m", peer, "veth-o");
  peer.setMac("veth-o", kOlaMac);
  ours.addAddress("veth-m", "10.74.0.1/24");
  peer.addAddress("veth-o", "10.74.0.2/24");
  mx::test::OlaPeerOptions options;
  options.artnetLongName = "Marlix peer node";
  mx::test::OlaPeer ola(peer, options);
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);

  // olad's poll replies and the IP queries it gets from us, as tshark decodes them.
  auto tshark = peer.spawn(
      {"tshark",
       "-l",
       "-n",
       "-i",
       "veth-o",
       "-f",
       "udp port 6454",
       "-Y",
       "(artnet.header.opcode == 0x2100 && ip.src == 10.74.0.2) || (artnet.header.opcode == "
       "0xf800 && ip.src == 10.74.0.1)",
       "-T",
       "fields",
       "-E",
       "separator=|",
       "-e",
       "artnet.header.opcode",
       "-e",
       "ip.dst",
       "-e",
       "artnet.poll_reply.esta_man",
       "-e",
       "artnet.ip_prog.command"});
  ASSERT_TRUE(tshark->waitForOutput("Capture started", 15000)) << tshark->output();

  std::vector<std::string> uids;
  for (uint32_t n = 0; n < 6; ++n) {
    uids.push_back(StringFunctions::rdmUidToString(RdmUid(0x7A70, 0xFFFFFF00 + n)));
  }
  std::vector<std::string> reordered;
  IRdmChainResolver::ChainMap saved;
  {
    OurServer server(ours, {});
    ASSERT_TRUE(
        waitUntil([&] { return server.chain().size() == uids.size(); }, std::chrono::seconds(60)))
        << ola.log();

    server.locked([&] {
      auto node = server.olaNode();
      ASSERT_TRUE(node);
      EXPECT_EQ(node->getNodeType().getValue(),
                org::openapitools::server::model::NodeType::eNodeType::Node);
      EXPECT_EQ(node->getArtnetLongName(), "Marlix peer node");
      EXPECT_EQ(node->getMacAddress(), "02:74:00:00:00:02");
      EXPECT_EQ(node->stableKey.rfind("mac:", 0), 0u) << node->stableKey;
      // The ESTA code of olad's ArtPollReply, as tshark reads it.
      tshark->waitForOutput("0x2100", 5000);
      const auto replies = tsharkRows(tshark->output(), "0x2100");
      ASSERT_FALSE(replies.empty()) << tshark->output();
      ASSERT_GE(replies[0].size(), 3u);
      const auto esta = uint16_t(std::stoul(replies[0][2], nullptr, 16));
      EXPECT_EQ(node->getManufacturerLabel(),
                StringFunctions::sanitizeText(estaManufacturerName(esta)));
      EXPECT_EQ(node->getManufacturerLabel().rfind("Unknown", 0), std::string::npos);
    });

    // Each responder's row against what ola_rdm_get prints.
    for (size_t n = 0; n < uids.size(); ++n) {
      const std::string& uid = uids[n];
      SCOPED_TRACE(uid);
      const auto label = ola.rdmGet(1, uid, "device_label");
      const auto model = ola.rdmGet(1, uid, "device_model_description");
      const auto address = ola.rdmGet(1, uid, "dmx_start_address");
      const auto personality = ola.rdmGet(1, uid, "dmx_personality");
      const bool hasAddress = address.ok() && address.output.find("NACK") == std::string::npos;
      const auto filled = [&] {
        return server.locked([&] {
          for (const auto& row : server.registry.allDevices()) {
            if (row->getRdmUid() != uid) continue;
            return (!label.ok() || row->getRdmDeviceLabel() == olaValue(label.output)) &&
                   row->getModelDescription() == olaValue(model.output);
          }
          return false;
        });
      };
      EXPECT_TRUE(waitUntil(filled, std::chrono::seconds(60)));
      server.locked([&] {
        std::shared_ptr<UIDevice> row;
        for (const auto& candidate : server.registry.allDevices()) {
          if (candidate->getRdmUid() == uid) row = candidate;
        }
        ASSERT_TRUE(row);
        EXPECT_EQ(row->stableKey, "rdm:7A70:FFFFFF0" + std::to_string(n));
        const auto type = row->getNodeType().getValue();
        EXPECT_TRUE(type == org::openapitools::server::model::NodeType::eNodeType::Fixture ||
                    type == org::openapitools::server::model::NodeType::eNodeType::Switch);
        EXPECT_EQ(row->getManufacturerLabel(),
                  StringFunctions::sanitizeText(estaManufacturerName(0x7A70)));
        EXPECT_EQ(row->getManufacturerLabel().find("Unknown"), std::string::npos);
        const std::string current = olaField(personality.output, "Current Personality");
        if (!current.empty()) {
          EXPECT_EQ(std::to_string(int(row->getDmxPersonalityIndex())), current);
          EXPECT_EQ(std::to_string(row->getDmxPersonalityCount()),
                    olaField(personality.output, "Personality Count"));
        }
        if (hasAddress) {
          EXPECT_EQ(std::to_string(row->getDmxAddress()), olaValue(address.output, true));
        }
      });
    }

    // The sensor responder's sensors against ola_rdm_get's definitions and readings.
    // Once its sensors (it has more than one) are all read and each has a reading: the
    // definitions arrive one poll at a time, so a row can show the first alone for a while.
    const auto sensorRow = [&]() -> std::shared_ptr<UIDevice> {
      for (const auto& row : server.registry.allDevices()) {
        if (!row->sensorsIsSet() || row->getSensors().size() < 2) continue;
        for (const auto& sensor : row->getSensors()) {
          if (sensor.getRawCurrentValue() == 0 && sensor.getHighestDetectedValue() == 0) {
            return nullptr;
          }
        }
        return row;
      }
      return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return server.locked([&] { return sensorRow() != nullptr; }); },
                          std::chrono::seconds(60)));
    const auto [sensorUid, sensors] = server.locked([&] {
      return std::pair{sensorRow()->getRdmUid(), sensorRow()->getSensors()};
    });
    EXPECT_GE(sensors.size(), 2u);
    for (const auto& sensor : sensors) {
      SCOPED_TRACE(sensor.getDescription());
      const std::string number = std::to_string(sensor.getId());
      const auto definition = ola.rdmGet(1, sensorUid, "sensor_definition", {number});
      const auto value = ola.rdmGet(1, sensorUid, "sensor_value", {number});
      ASSERT_TRUE(definition.ok() && value.ok()) << definition.output << value.output;
      EXPECT_EQ(sensor.getDescription(), olaField(definition.output, "Name"));
      EXPECT_EQ(sensor.getTypeLabel(), olaField(definition.output, "Type"));
      EXPECT_EQ(sensor.getPrefixLabel(), olaField(definition.output, "Prefix"));
      // Our reading came first, so it lies within what olad has seen since.
      const double raw = sensor.getRawCurrentValue();
      EXPECT_LE(std::stod(olaField(value.output, "Lowest")), raw);
      EXPECT_GE(std::stod(olaField(value.output, "Highest")), raw);
      if (raw == 0) continue;
      const double scale = sensor.getCurrentValue() / raw;
      EXPECT_NEAR(std::log10(scale), std::round(std::log10(scale)), 1e-9);
      const auto scaled = [&](const std::string& name, double ours) {
        const std::string text = olaField(definition.output, name);
        if (text == "Undefined" || text.empty()) return;
        EXPECT_NEAR(ours, std::stod(text) * scale, 1e-6 * std::max(1.0, std::abs(ours))) << name;
      };
      scaled("Range Min", sensor.getRangeMin());
      scaled("Range Max", sensor.getRangeMax());
      scaled("Normal Min", sensor.getNormalMin());
      scaled("Normal Max", sensor.getNormalMax());
      const std::string normalMin = olaField(definition.output, "Normal Min");
      const std::string normalMax = olaField(definition.output, "Normal Max");
      if (normalMin != "Undefined" && normalMax != "Undefined") {
        const bool inside = raw >= std::stod(normalMin) && raw <= std::stod(normalMax);
        EXPECT_EQ(sensor.getStatus() == "normal", inside) << sensor.getStatus();
      }
    }

    // Node port, first responder, ... in discovery order; the last has no port.
    const std::vector<std::string> first = server.chain();
    EXPECT_EQ(first.size(), uids.size());
    std::vector<std::string> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected = uids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);

    // A reorder reverses the chain at the next refresh.
    const std::vector<std::string> wanted(first.rbegin(), first.rend());
    const bool changed = server.locked([&] {
      auto node = server.olaNode();
      std::vector<std::string> ids;
      for (const std::string& uid : wanted) ids.push_back(*server.registry.findDevice(uid));
      double portIndex = 0;
      for (const auto& port : node->getPorts()) {
        if (!port.getTarget().empty()) portIndex = port.getIndex();
      }
      RdmDeviceChain request;
      request.setArtnetDeviceId(node->getId());
      request.setPortIndex(portIndex);
      request.setRdmDeviceIds(ids);
      return server.chains.reorderDevices({request}, "peer-reorder");
    });
    EXPECT_TRUE(changed);
    EXPECT_TRUE(waitUntil([&] { return server.chain() == wanted; }, std::chrono::seconds(15)))
        << "chain stays in discovery order";
    saved = server.locked([&] { return server.chains.universeMap(); });

    // One IP query for the one node, however many refreshes ran.
    tshark->waitForOutput("\x01", 500);
    const auto queries = tsharkRows(tshark->output(), "0xf800");
    ASSERT_EQ(queries.size(), 1u) << tshark->output();
    EXPECT_EQ(queries[0][1], kOlaAddress);
    EXPECT_EQ(queries[0].at(3), "0x00") << "a query, no programming";
    reordered = wanted;
  }

  // A restart with the saved chains keeps the order.
  OurServer restarted(ours, saved);
  EXPECT_TRUE(
      waitUntil([&] { return restarted.chain().size() == uids.size(); }, std::chrono::seconds(60)));
  EXPECT_EQ(restarted.chain(), reordered);
}

}  // namespace
