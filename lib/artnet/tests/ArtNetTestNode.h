#pragma once

// An Art-Net node built in-process from the node-side handlers, as a simulated device of the
// demo builds one: the nine handlers over a device information manager that takes the
// network settings a controller programs, a table-of-devices context that records what it
// is asked, and the engine base with its own scheduler and socket manager.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ArtNetControllerHandlers.h"
#include "ArtNetDeviceInfoManager.h"
#include "ArtNetManager.h"
#include "ArtNetNodeHandlerSet.h"
#include "ArtNetNodeHandlers.h"
#include "ArtNetTestPackets.h"
#include "ArtPollHandler.h"
#include "ArtTodController.h"
#include "ExternalControllerTracker.h"
#include "OVSocketManager.h"
#include "ObservedUniverseRegistry.h"
#include "SocketLayerFakes.h"
#include "StringFunctions.h"

namespace artnet_test {

// Records every hook the node side calls; applies the network settings and, unless told
// otherwise, every port change.
class ProgrammableNode : public ArtNetDeviceInfoManager {
 public:
  using ArtNetDeviceInfoManager::ArtNetDeviceInfoManager;

  bool requestIpAddressChange(IPv4 ip) override {
    calls.push_back("ip " + StringFunctions::ipv4ToString(ip));
    local_.network.ip = ip;
    return true;
  }
  bool requestSubnetMaskChange(IPv4 mask) override {
    calls.push_back("mask " + StringFunctions::ipv4ToString(mask));
    local_.network.mask = mask;
    local_.network.broadcast = IPv4::broadcastFor(local_.network.ip, mask);
    return true;
  }
  bool requestDhcpChange(bool on) override {
    calls.push_back(on ? "dhcp on" : "dhcp off");
    if (on || !keepDhcp) local_.network.dhcp = on;
    return true;
  }
  bool requestGatewayChange(IPv4 gateway) override {
    calls.push_back("gateway " + StringFunctions::ipv4ToString(gateway));
    local_.network.gateway = gateway;
    return true;
  }
  void requestNetworkReset() override { calls.push_back("reset"); }
  void networkProgrammingRequestFinished() override { calls.push_back("finished"); }
  bool portChangeRequested(size_t index) override {
    calls.push_back("port " + std::to_string(index));
    return allowPortChanges;
  }

  ArtNetDeviceInfo& record() { return local_; }

  std::vector<std::string> calls;
  bool keepDhcp = false;  // refuse to leave DHCP
  bool allowPortChanges = true;
};

class RecordingTodContext : public ArtTodController {
 public:
  void todRequestReceived(IPv4 source, uint8_t net, std::span<const uint8_t> addresses) override {
    requests.push_back({source, net, {addresses.begin(), addresses.end()}});
  }
  void todControlReceived(IPv4 source, uint8_t command, uint8_t net, uint8_t address) override {
    controls.push_back({source, command, net, address});
  }
  void todDataReceived(IPv4, OVNetworkLinkInterface*, std::span<const uint8_t>) override {}

  struct Request {
    IPv4 source;
    uint8_t net;
    std::vector<uint8_t> addresses;
  };
  struct Control {
    IPv4 source;
    uint8_t command, net, address;
  };
  std::vector<Request> requests;
  std::vector<Control> controls;
};

struct TestNodeStorage {
  explicit TestNodeStorage(ExternalControllerTracker& tracker, IObservedUniverseRegistry& observed)
      : handlers(&tod, &tracker, &observed) {}

  RecordingTodContext tod;
  ArtNetNodeHandlerSet handlers;
};

// One output port per bind index 1..ports, port i on universe i + 1 of net and sub-net 0.
inline ArtNetDeviceInfo nodeRecord(IPv4 ip, size_t ports) {
  ArtNetNetworkIdentity identity;
  identity.ip = ip;
  identity.mask = IPv4::fromOctets(255, 255, 255, 0);
  identity.broadcast = IPv4::broadcastFor(ip, identity.mask);
  identity.mac = MacAddress::fromBytes({0x02, 0, 0, 0, 0, 0x05});
  ArtNetDeviceInfo record(identity);
  record.style = 0;
  record.setShortNameText("Sim Node");
  record.setLongNameText("Simulated Art-Net node");
  for (size_t i = 0; i < ports; ++i) {
    ArtNetOutputPort port;
    port.swOut = uint16_t(i + 1);
    record.addPort(port, uint8_t(i + 1));
  }
  record.lowestBindIndex = 1;
  return record;
}

// What the storage's handlers point at, built first.
struct TestNodeCollaborators {
  ManualClock nodeClock;
  ExternalControllerTracker tracker;
  ObservedUniverseRegistry observed;
};

class TestNode : private TestNodeCollaborators,
                 private TestNodeStorage,
                 public ArtNetManager<0, 9> {
 public:
  TestNode(ProgrammableNode& devices, OVSocketManager& sockets,
           OVNetworkLinkManagerInterface* links)
      : TestNodeStorage(tracker, observed),
        ArtNetManager<0, 9>(devices, nodeClock, sockets, handlers.table, 15, links) {}
  ~TestNode() override { closeSocket(); }

  using TestNodeCollaborators::nodeClock;
  using TestNodeStorage::tod;
};

}  // namespace artnet_test
