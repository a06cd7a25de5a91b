// The node side of Art-Net: each input is one datagram to a simulated node's dispatcher with
// the nine node handlers (ArtAddress, ArtIpProg, ArtInput, the table of devices requests and
// the rest). The node lives across inputs; its record never grows past eight bind indexes,
// its names stay within their fields and its queue within 100 packets.

#include <array>
#include <memory>
#include <vector>

#include "ArtNetControllerHandlers.h"
#include "ArtNetDeviceInfoManager.h"
#include "ArtNetDispatcher.h"
#include "ArtNetNodeHandlers.h"
#include "ArtNetScheduler.h"
#include "ArtPollHandler.h"
#include "ArtTodController.h"
#include "ExternalControllerTracker.h"
#include "FuzzSockets.h"
#include "FuzzSupport.h"
#include "OVSocketManager.h"
#include "ObservedUniverseRegistry.h"
#include "UdpSocketFactory.h"

namespace {

// Takes what a controller programs, as a simulated device does.
class Node : public ArtNetDeviceInfoManager {
 public:
  using ArtNetDeviceInfoManager::ArtNetDeviceInfoManager;
  bool requestIpAddressChange(IPv4 ip) override {
    local_.network.ip = ip;
    return true;
  }
  bool requestSubnetMaskChange(IPv4 mask) override {
    local_.network.mask = mask;
    return true;
  }
  bool requestDhcpChange(bool on) override {
    local_.network.dhcp = on;
    return true;
  }
};

class Tod : public ArtTodController {
 public:
  void todRequestReceived(IPv4, uint8_t, std::span<const uint8_t> addresses) override {
    MX_FUZZ_CHECK(addresses.size() <= artnet::ART_TOD_REQUEST_MAX_ADDRESSES);
  }
  void todDataReceived(IPv4, OVNetworkLinkInterface*, std::span<const uint8_t>) override {}
};

ArtNetDeviceInfo nodeRecord() {
  ArtNetNetworkIdentity identity;
  identity.ip = IPv4::fromOctets(10, 71, 0, 5);
  identity.mask = IPv4::fromOctets(255, 255, 255, 0);
  ArtNetDeviceInfo record(identity);
  for (uint8_t bindIndex = 1; bindIndex <= 4; ++bindIndex) {
    ArtNetOutputPort port;
    port.swOut = bindIndex;
    record.addPort(port, bindIndex);
  }
  record.lowestBindIndex = 1;
  return record;
}

struct NodeHarness {
  int64_t now = 1'000'000'000;
  mx::fuzz::SinkFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  ArtNetScheduler scheduler{[this] { return now; }, sockets, 15};
  Node node{nodeRecord()};
  Tod tod;
  ExternalControllerTracker tracker;
  ObservedUniverseRegistry observed;
  ArtPollHandler poll{&tracker, [this] { return now * 1000; }};
  ArtDmxHandler dmx{&observed, &tracker, [this] { return now * 1000; }};
  ArtSyncHandler sync;
  ArtAddressHandler address;
  ArtInputHandler input;
  ArtIpProgHandler ipProg;
  ArtRdmHandler rdm;
  ArtTodRequestHandler todRequest{&tod};
  ArtTodControlHandler todControl{&tod};
  ArtNetDispatcher<9> dispatcher{
      {&poll, &dmx, &sync, &address, &input, &ipProg, &rdm, &todRequest, &todControl},
      node,
      &scheduler};
  unsigned inputs = 0;

  NodeHarness() {
    node.setScheduler(&scheduler);
    sockets.openUdpSocket(artnet::ARTNET_PORT);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NodeHarness h;
  ConnectionInfo connection;
  connection.sourceIp = IPv4::fromOctets(10, 71, 0, uint8_t(1 + h.inputs % 3));
  connection.sourcePort = artnet::ARTNET_PORT;
  // An exactly sized copy, so a read past the end trips the sanitizer.
  const std::vector<uint8_t> datagram(data, data + size);
  h.dispatcher.handleBuffer(datagram.data(), datagram.size(), connection);

  const ArtNetDeviceInfo& record = h.node.localDevice();
  MX_FUZZ_CHECK(record.bindIndexes.size() <= ArtNetDeviceInfo::MAX_BIND_INDEXES);
  MX_FUZZ_CHECK(record.shortNameText().size() <= 17);
  MX_FUZZ_CHECK(record.longNameText().size() <= 63);
  std::array<ArtNetPort, 32> ports;
  MX_FUZZ_CHECK(record.listPorts(ports) == 4);  // a node programmed keeps its ports
  MX_FUZZ_CHECK(h.scheduler.queuedCount() <= ArtNetScheduler::MAX_QUEUED_PACKETS);

  h.now += 50'000;
  if (++h.inputs % 8 == 0) h.scheduler.tick();
  return 0;
}
