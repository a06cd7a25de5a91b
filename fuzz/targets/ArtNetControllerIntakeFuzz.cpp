// The controller's Art-Net engine with its bridge into the unified model: each input is a
// series of datagrams (each behind a two-byte length, high byte first) from up to eight node
// addresses (the byte before each length picks it), with the clock moving, silent nodes
// expiring and the tables cleared now and then. The engine, the node table, the routes, the
// RDM device table and the unified devices live across inputs.
//
// Every unified device's Art-Net record must be a record of the node table and every parent a
// stored device: the bridge never leaves a device pointing at a record the table erased.

#include <memory>
#include <set>
#include <vector>

#include "ArtNetControllerManager.h"
#include "ExternalControllerTracker.h"
#include "FuzzSupport.h"
#include "OVControllerArtNetDeviceInfoManager.h"
#include "OVSocketManager.h"
#include "OVSystemTimeInterface.h"
#include "ObservedUniverseRegistry.h"
#include "RdmControllerManager.h"
#include "UdpSocketFactory.h"
#include "UnifiedDeviceManager.h"

namespace {

class NoSockets : public UdpSocketFactory {
 public:
  bool canCreateSocket() override { return false; }
  OVUdpSocket& createSocket() override { std::abort(); }
  std::unique_ptr<OVUdpSocket> releaseSocket(OVUdpSocket&) override { return nullptr; }
};

class ControllerClock : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros; }
  int64_t micros = 1'700'000'000'000'000;
};

struct ControllerHarness {
  ControllerClock clock;
  NoSockets factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  ExternalControllerTracker tracker;
  ObservedUniverseRegistry observed;
  UnifiedDeviceManager unified;
  RdmDeviceInfoManager rdmTable;
  RdmControllerManager rdm{rdmTable, clock};
  OVControllerArtNetDeviceInfoManager local;
  std::unique_ptr<ArtNetControllerManager> controller;
  unsigned inputs = 0;

  ControllerHarness() {
    ArtNetControllerOptions options;
    options.tracker = &tracker;
    options.observed = &observed;
    controller = std::make_unique<ArtNetControllerManager>(local, clock, sockets, options);
    local.setRemoteDeviceManager(&controller->nodeTable());
    local.setRdmEngine(&rdm);
    rdmTable.setUnifiedDeviceManager(&unified);
    unified.addProtocolManager(&rdm);
    unified.addProtocolManager(controller.get());
    controller->setUnifiedDeviceManager(&unified);
    rdmTable.setFieldChangedCallback(
        [this](const RdmUid& uid, rdm::RDMParameterID pid, const void* data, size_t size) {
          controller->handleRdmFieldResponse(uid, pid, data, size);
        });
  }

  void checkModel() {
    auto table = controller->nodeTable().lock();
    std::set<const util::DeviceInfoBase*> records;
    for (const auto& [id, record] : controller->nodeTable().getRemoteDevices())
      records.insert(&record);
    unified.withLock([&] {
      std::set<const UnifiedDevice*> stored{unified.getRootDevice()};
      unified.forEachDevice([&](UnifiedDevice& device) { return stored.insert(&device), true; });
      unified.forEachDevice([&](UnifiedDevice& device) {
        if (const util::DeviceInfoBase* node =
                device.getDeviceInfo(UnifiedDevice::Protocol::ARTNET))
          MX_FUZZ_CHECK(records.count(node) == 1);
        MX_FUZZ_CHECK(device.getParent() == nullptr || stored.count(device.getParent()) == 1);
        return true;
      });
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ControllerHarness h;
  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t node = data[at] % 8;
    const size_t length = std::min<size_t>(size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    at += 3;
    ConnectionInfo connection;
    connection.sourceIp = IPv4::fromOctets(10, 72, 0, uint8_t(10 + node));
    connection.sourcePort = artnet::ARTNET_PORT;
    // An exactly sized copy, so a read past the end trips the sanitizer.
    const std::vector<uint8_t> datagram(data + at, data + at + length);
    at += length;
    h.controller->handleDatagram(connection, datagram);
    h.clock.micros += 250'000;
  }
  ++h.inputs;
  if (h.inputs % 4 == 0) h.controller->removeTimeoutedDevices(h.clock.micros += 20'000'000);
  if (h.inputs % 64 == 0) h.controller->clearDevices();
  if (h.inputs % 97 == 0) h.unified.clear();
  h.checkModel();
  MX_FUZZ_CHECK(h.rdmTable.remoteDeviceCount() <= RdmRemoteDevices::capacity);
  return 0;
}
