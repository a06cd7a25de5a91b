#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "LlrpManager.h"
#include "LlrpTestSupport.h"
#include "LlrpUnifiedDeviceBridge.h"
#include "OVSocketManager.h"
#include "RdmControllerManager.h"
#include "RdmTestSupport.h"
#include "RdmUnifiedDeviceBridge.h"
#include "SocketLayerFakes.h"
#include "UnifiedDeviceManager.h"

// Random, truncated and mutated datagrams through the manager's receive function, and probe
// replies and RDM answers on several links while the tick expires and clears and a reader
// walks the unified graph: the sanitizers find no fault, and every answer that leaves is a
// whole LLRP message.

namespace {

using namespace OV::LLRP;
using namespace rdm;

const IPv4 kRandomMask = IPv4::fromOctets(255, 255, 255, 0);

// The controller's LLRP engine wired as the controller wires it, over fake sockets.
struct Rig {
  Rig() {
    factory.keepSockets = true;
    rdm_test::loadConfig(config, R"({"protocols":{"llrp":{"responder":{"enabled":true}}}})");
    devices.setLocalUid(RdmUid(0x7FF0, 1));
    manager.configure(config);
    manager.targetTable().setLocalIdentity(RdmUid(0x7FF0, 1), llrp_test::kManagerCid);
    bridge.setUnifiedDeviceManager(&unified);
    bridge.setRdmDeviceTable(&devices);
    rdmBridge.setUnifiedDeviceManager(&unified);
    manager.probeReplyHandler().setDiscoveryObserver(&bridge);
    manager.rdmCommandHandler().setDiscoveryObserver(&bridge);
    manager.rdmCommandHandler().setRdmControllerManager(&rdm);
    unified.addProtocolManager(&manager);
    unified.addProtocolManager(&rdm);
    manager.init();
  }
  fakes::FakeUdpSocket* socket() {
    return static_cast<fakes::FakeUdpSocket*>(sockets.findSocket(LLRP_PORT));
  }
  // Delivers as a receive thread of `link` would: under the port's intake lock.
  void receive(const std::vector<uint8_t>& bytes, IPv4 from, OVNetworkLinkInterface* link) {
    std::lock_guard intake(*sockets.intakeLock(LLRP_PORT));
    manager.onDatagram(llrp_test::sourceAt(from, link), bytes);
  }

  fakes::FakeUdpSocketFactory factory;
  fakes::FakeLinkManager links;
  OVX86NetworkLink& eth0 = links.addLink("eth0", IPv4::fromOctets(10, 0, 0, 1), kRandomMask);
  OVX86NetworkLink& eth1 = links.addLink("eth1", IPv4::fromOctets(10, 1, 0, 1), kRandomMask);
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  rdm_test::ManualProcessClock clock;
  OVConfig config;
  RdmDeviceInfoManager devices;
  RdmControllerManager rdm{devices, clock, config};
  RdmUnifiedDeviceBridge rdmBridge{&devices};
  UnifiedDeviceManager unified;
  LlrpManager manager{sockets, clock, config, &links};
  LlrpUnifiedDeviceBridge bridge{manager.targetTable()};
};

void expectWholeMessage(const std::vector<uint8_t>& bytes) {
  ASSERT_GE(bytes.size(), LLRP_HEADER_LENGTH);
  EXPECT_EQ(readPduLength(bytes, OFFSET_ROOT_FLAGS_LENGTH) + 16, bytes.size());
  EXPECT_EQ(readPduLength(bytes, OFFSET_LLRP_FLAGS_LENGTH) + 39, bytes.size());
  EXPECT_EQ(readPduLength(bytes, OFFSET_INNER_FLAGS_LENGTH) + 66, bytes.size());
}

TEST(LlrpRandomInputTest, SeededRandomTruncatedAndMutatedDatagrams) {
  Rig rig;
  std::mt19937 random(0x11A9);
  const auto label = rdm_test::makeAnswer(DEVICE_LABEL, rdm_test::labelBytes("Random"));
  const std::vector<std::vector<uint8_t>> seeds = {
      llrp_test::probeRequest(RdmUid(0, 0), RdmUid(0xFFFF, 0xFFFFFFFF), 0, 1,
                              {RdmUid(1, 1), RdmUid(2, 2)}),
      llrp_test::probeReply(RdmUid(0x1234, 1)),
      llrp_test::rdmCommand(label),
      llrp_test::rdmCommand(rdm_test::makeRequest(DEVICE_INFO, {})),
      llrp_test::rdmCommand(
          rdm_test::makeRequest(DEVICE_LABEL, rdm_test::labelBytes("x"), SET_COMMAND)),
  };
  const size_t lengthOffsets[] = {16, 17, 18, 39, 40, 41, 66, 67, 68, 70, 71, 72};
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> bytes = seeds[random() % seeds.size()];
    switch (random() % 5) {
      case 0:  // truncated
        bytes.resize(random() % (bytes.size() + 1));
        break;
      case 1:  // a few bytes flipped
        for (int flips = 1 + random() % 4; flips > 0; --flips)
          bytes[random() % bytes.size()] ^= uint8_t(random());
        break;
      case 2:  // a length field or the RDM header overwritten
        bytes[lengthOffsets[random() % std::size(lengthOffsets)]] = uint8_t(random());
        bytes.resize(bytes.size() - random() % std::min<size_t>(bytes.size(), 8));
        break;
      case 3:  // extended with random bytes
        for (int extra = random() % 300; extra > 0; --extra) bytes.push_back(uint8_t(random()));
        break;
      default:  // random from the header on
        bytes.resize(random() % 400);
        for (size_t b = 66; b < bytes.size(); ++b) bytes[b] = uint8_t(random());
        break;
    }
    OVNetworkLinkInterface* link = random() % 2 ? &rig.eth0 : &rig.eth1;
    rig.receive(bytes, IPv4(0x0A000000u | (random() % 254 + 2)), link);
  }
  ASSERT_NE(rig.socket(), nullptr);
  for (const auto& sent : rig.socket()->sent) expectWholeMessage(sent.data);
  EXPECT_GT(rig.socket()->sent.size(), 0u);
}

TEST(LlrpRandomInputTest, RepliesAndAnswersOnSeveralLinksWhileTheTickExpiresAndClears) {
  Rig rig;
  std::atomic<bool> stop{false};
  std::vector<std::thread> receivers;
  for (int t = 0; t < 3; ++t) {
    receivers.emplace_back([&, t] {
      OVNetworkLinkInterface* link = t % 2 ? &rig.eth1 : &rig.eth0;
      for (int i = 0; i < 800; ++i) {
        const RdmUid uid(0x1234, uint32_t(1 + (i * 7 + t) % 60));
        const IPv4 from(0x0A000000u | (2 + (i + t) % 200));
        rig.receive(llrp_test::probeReply(uid, llrp_test::cidOf(uint8_t(uid.deviceId))), from,
                    link);
        const RdmFrame answer =
            rdm_test::makeAnswer(DEVICE_LABEL, rdm_test::labelBytes("T" + std::to_string(i)),
                                 RESPONSE_TYPE_ACK, GET_COMMAND_RESPONSE, uid);
        rig.receive(llrp_test::rdmCommand(answer, llrp_test::cidOf(uint8_t(uid.deviceId))), from,
                    link);
      }
    });
  }
  std::thread tick([&] {
    int round = 0;
    while (!stop.load()) {
      rig.clock.advance(40'000'000);
      rig.manager.tick();
      if (++round % 7 == 0) rig.manager.clearDevices();
      if (round % 11 == 0) rig.unified.clear();
      std::this_thread::yield();
    }
  });
  size_t copies = 0;
  std::thread walker([&] {
    while (!stop.load()) {
      // References taken under the unified lock are read only through the target table.
      const uint32_t counter = rig.manager.targetTable().changeCounter();
      std::vector<const util::DeviceInfoBase*> entries;
      rig.unified.withLock([&] {
        rig.unified.forEachDevice([&](UnifiedDevice& device) {
          (void)device.getDisplayName();
          if (auto* entry = device.getDeviceInfo(UnifiedDevice::Protocol::LLRP))
            entries.push_back(entry);
          return true;
        });
      });
      for (const auto* entry : entries) {
        if (auto copy = rig.manager.targetTable().copyLlrpInfo(entry, counter)) {
          EXPECT_EQ(copy->uid.manufacturerId, 0x1234);
          ++copies;
        }
      }
    }
  });
  for (auto& receiver : receivers) receiver.join();
  stop.store(true);
  tick.join();
  walker.join();
  for (const auto& sent : rig.socket()->sent) expectWholeMessage(sent.data);
  // Every target the graph still shows points into the table (locks in the system's order).
  rig.manager.targetTable().withLock([&] {
    rig.unified.withLock([&] {
      rig.unified.forEachDevice([&](UnifiedDevice& device) {
        if (auto* entry = device.getDeviceInfo(UnifiedDevice::Protocol::LLRP)) {
          EXPECT_NE(rig.manager.targetTable().findRecord(entry), nullptr);
        }
        return true;
      });
    });
  });
  EXPECT_GT(rig.devices.remoteDeviceCount() + copies, 0u);
}

}  // namespace
