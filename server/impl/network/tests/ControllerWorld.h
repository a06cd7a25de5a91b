#pragma once

// A real controller over the socket layer's fakes, the network managers over it, Art-Net
// datagrams written from the standard for two nodes with RDM responders, and a Tolvex node that
// answers every page from the fixture pages.

#include <atomic>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "ArtNetTestPackets.h"
#include "LlrpMessage.h"
#include "OVController.h"
#include "OvNetworkManagers.h"
#include "QueuedFakeHttpClient.h"
#include "SimplePcapReader.h"
#include "SocketLayerFakes.h"
#include "SourceTree.h"
#include "TolvexManager.h"

namespace network_test {

// Still unless a feed moves it: a node is confirmed by a second reply a second or more after
// its first, as a real node answering the controller's polls gives it.
class FixedTime : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros.load(); }
  std::atomic<int64_t> micros{1'700'000'000'000'000};
};

inline const IPv4 kNodeA = IPv4::fromOctets(10, 0, 0, 20);
inline const IPv4 kNodeB = IPv4::fromOctets(10, 0, 0, 21);
inline const RdmUid kLeadingZeros(0x7ff0, 0x12c);
inline const RdmUid kLlrpTarget(0x7a70, 0x200);
inline const IPv4 kLlrpAddress = IPv4::fromOctets(10, 0, 0, 30);
inline constexpr const char* kLeadingZerosText = "7ff0:12c";
// Node B also answers the Tolvex pages.
inline constexpr const char* kTolvexAddress = "10.0.0.21";

struct Engines {
  // A real node answers polls across a whole Art-Net time-out (16 s by default).
  static constexpr int64_t kConfirmingGapMicros = 16'500'000;
  FixedTime time;
  fakes::FakeUdpSocketFactory factory;
  tolvex::test::QueuedHttpHub tolvexPages;
  std::unique_ptr<OVController> controller;
  std::unique_ptr<OvNetworkManagers> managers;
  size_t capturedResponders = 0;

  Engines() : previousHub_(tolvex::test::QueuedHttpHub::current()) {
    tolvex::test::QueuedHttpHub::current() = &tolvexPages;
    tolvexPages.setResponder([](const std::string& url) {
      return std::optional(
          std::pair(tolvex::HttpResult::Success, tolvex::test::fixtureBodyFor(url)));
    });
    OVControllerPlatform p;
    p.timeInterface = &time;
    p.udpFactory = &factory;
    p.socketMode = 1;
    p.tolvexHttpClientFactory = &tolvex::test::QueuedFakeHttpClient::make;
    controller = std::make_unique<OVController>(p);
    managers = std::make_unique<OvNetworkManagers>(*controller);
  }
  ~Engines() {
    managers.reset();
    controller.reset();
    tolvex::test::QueuedHttpHub::current() = previousHub_;
  }
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  // The Tolvex node at kTolvexAddress, read through the manager until the bridge has joined it
  // to the graph; the ticks it took, or 0 when it never arrived. Feed the Art-Net nodes first.
  int feedTolvexNode() {
    {
      const tolvex::TolvexManager::Lock held = controller->tolvex().lock();
      if (!controller->tolvex().hasDevice(kTolvexAddress)) {
        controller->tolvex().addDevice(kTolvexAddress, 80, "");
      }
    }
    for (int ticks = 1; ticks <= 20; ++ticks) {
      controller->tick();
      const auto held = controller->unifiedDevices().lock();
      const UnifiedDevice* device =
          controller->unifiedDevices().findByIp(tolvex::ipFromText(kTolvexAddress));
      if (device != nullptr && device->hasProtocol(UnifiedDevice::Protocol::TOLVEX)) return ticks;
    }
    return 0;
  }

  // The datagrams olad sent in the kept capture (its node's ArtPollReply and the ArtRdm
  // answers of its responders); the number fed.
  size_t feedCapture() {
    auto* socket = static_cast<fakes::FakeUdpSocket*>(controller->socketManager().findSocket(6454));
    SimplePcapReader reader;
    if (socket == nullptr ||
        !reader.open(mx::test::sourceTreePath(
            "server/impl/device/tests/fixtures/ola-artnet-rdm-answers.pcap"))) {
      return 0;
    }
    size_t fed = 0;
    const std::vector<PcapPacket> packets = reader.readAllPackets();
    for (const PcapPacket& packet : packets) {
      if (packet.sourceIp != 0x0A600002) continue;  // olad's side only
      socket->receive(IPv4(packet.sourceIp), packet.payload);
      ++fed;
    }
    // olad answers the next poll too.
    time.micros += kConfirmingGapMicros;
    for (const PcapPacket& packet : packets) {
      if (packet.sourceIp == 0x0A600002 &&
          artnet::readOpCode(packet.payload) == artnet::OP_POLL_REPLY)
        socket->receive(IPv4(packet.sourceIp), packet.payload);
    }
    // olad's node announces its responders in a TOD written here from the UIDs they answered
    // with, so they hang under the node.
    std::vector<RdmUid> answered;
    controller->rdmDevices().withLock([&] {
      for (const auto& [uid, record] : controller->rdmDevices().getRemoteDevices()) {
        answered.push_back(uid);
      }
    });
    capturedResponders = answered.size();
    // Two tables, as a node gives when it is asked twice.
    for (int table = 0; table < 2; ++table)
      socket->receive(IPv4(0x0A600002),
                      artnet_test::todData({.uidTotal = uint16_t(answered.size())}, answered));
    return fed;
  }

  // An LLRP target's probe reply (E1.33) to the controller's component.
  void feedLlrpTarget() {
    auto* socket = static_cast<fakes::FakeUdpSocket*>(controller->socketManager().findSocket(5569));
    ASSERT_NE(socket, nullptr);
    std::vector<uint8_t> bytes(OV::LLRP::PROBE_REPLY_LENGTH);
    const AcnCid target = {0x4c, 0x4c, 0x52, 0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    OV::LLRP::writeProbeReply(bytes, {target, OVController::kLlrpCid, 0},
                              {kLlrpTarget, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 2});
    socket->receive(kLlrpAddress, bytes);
  }

  // Each node's reply and table twice, the second time a confirming gap later.
  void feed() {
    auto* socket = static_cast<fakes::FakeUdpSocket*>(controller->socketManager().findSocket(6454));
    ASSERT_NE(socket, nullptr);
    for (int round = 0; round < 2; ++round) {
      if (round == 1) time.micros += kConfirmingGapMicros;
      feedOnce(*socket);
    }
  }
  void feedOnce(fakes::FakeUdpSocket& socket) {
    for (auto [address, mac, uids] :
         {std::tuple{kNodeA, MacAddress::fromBytes({0x02, 0, 0, 0, 0, 0x20}),
                     std::vector<RdmUid>{kLeadingZeros, RdmUid(0x7a70, 0x10)}},
          std::tuple{kNodeB, MacAddress::fromBytes({0x02, 0, 0, 0, 0, 0x21}),
                     std::vector<RdmUid>{RdmUid(0x7a70, 0x11)}}}) {
      ArtPollReplyMembers reply = artnet_test::pollReply({.ip = address});
      reply.setMac(mac);
      socket.receive(address, std::vector<uint8_t>(reply.data.begin(), reply.data.end()));
      socket.receive(address, artnet_test::todData({.uidTotal = uint16_t(uids.size())}, uids));
    }
  }

 private:
  tolvex::test::QueuedHttpHub* previousHub_;
};

}  // namespace network_test
