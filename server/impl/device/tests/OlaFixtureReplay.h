#pragma once

// Datagrams captured from OLA's olad (an ArtPollReply of its Art-Net node and ArtRdm answers
// of its dummy RDM responders) fed through the controller's Art-Net dispatcher and RDM engine,
// and the unified devices the view reads the resulting records through.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ArtNetControllerHandlers.h"
#include "ArtNetDispatcher.h"
#include "ArtNetRemoteDeviceManager.h"
#include "OVConfig.h"
#include "OVControllerArtNetDeviceInfoManager.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "SimplePcapReader.h"
#include "SourceTree.h"
#include "UnifiedDevice.h"

namespace device_test {

// The fixture olad's datagrams were kept in, and the addresses of the capture.
inline std::filesystem::path olaFixturePath() {
  return mx::test::sourceTreePath("server/impl/device/tests/fixtures/ola-artnet-rdm-answers.pcap");
}
inline constexpr uint32_t kOlaAddress = 0x0A600002;  // 10.96.0.2, olad's namespace
inline constexpr uint32_t kOwnAddress = 0x0A600001;  // 10.96.0.1, ours
inline constexpr uint16_t kArtNetPort = 6454;

class FixedClock : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return 1'800'000'000'000'000; }
};

class OlaFixtureReplay {
 public:
  OlaFixtureReplay() {
    nodes_.setTimeInterface(&clock_);
    artNet_.setRemoteDeviceManager(&nodes_);
    artNet_.setRdmEngine(&rdm_);
    rdmDevices_.setLocalUid(RdmUid(0x7FF0, 0x36));
  }

  // Every datagram of the file to the Art-Net dispatcher, as the socket layer hands it over;
  // the number of datagrams read.
  size_t feed(const std::filesystem::path& pcap) {
    SimplePcapReader reader;
    if (!reader.open(pcap)) return 0;
    const std::vector<PcapPacket> packets = reader.readAllPackets();
    for (const PcapPacket& packet : packets) {
      ConnectionInfo connection;
      connection.sourceIp = IPv4(packet.sourceIp);
      connection.sourcePort = packet.sourcePort;
      connection.destinationIp = IPv4(packet.destinationIp);
      connection.localIp = IPv4(kOwnAddress);
      dispatcher_.handleBuffer(packet.payload.data(), packet.payload.size(), connection);
    }
    return packets.size();
  }

  // The node of the ArtPollReply as the unified model holds it; null before one was fed.
  const UnifiedDevice* nodeDevice() {
    ArtNetRemoteDeviceInfo* node = nodes_.findDeviceByIp(IPv4(kOlaAddress));
    if (node == nullptr) return nullptr;
    devices_.push_back(std::make_unique<UnifiedDevice>(
        UnifiedDeviceId(UnifiedDeviceId::generateUuid(), IPv4(kOlaAddress), {}, {})));
    devices_.back()->addDevice(UnifiedDevice::Protocol::ARTNET, node);
    return devices_.back().get();
  }

  // One unified device per RDM responder that answered, in UID order.
  std::vector<const UnifiedDevice*> responderDevices() {
    std::vector<const UnifiedDevice*> out;
    for (auto& [uid, record] : rdmDevices_.getRemoteDevices()) {
      devices_.push_back(std::make_unique<UnifiedDevice>(
          UnifiedDeviceId(UnifiedDeviceId::generateUuid(), IPv4(), uid, {})));
      devices_.back()->addDevice(UnifiedDevice::Protocol::RDM, &record);
      out.push_back(devices_.back().get());
    }
    return out;
  }

 private:
  FixedClock clock_;
  OVConfig config_;
  RdmDeviceInfoManager rdmDevices_;
  RdmControllerManager rdm_{rdmDevices_, clock_, config_};
  ArtNetRemoteDeviceManager nodes_{nullptr, &config_};
  OVControllerArtNetDeviceInfoManager artNet_;
  ArtPollReplyHandler replyHandler_{&nodes_};
  ArtRdmHandler rdmHandler_;
  ArtNetDispatcher<2> dispatcher_{{&replyHandler_, &rdmHandler_}, artNet_, nullptr};
  std::vector<std::unique_ptr<UnifiedDevice>> devices_;
};

}  // namespace device_test
