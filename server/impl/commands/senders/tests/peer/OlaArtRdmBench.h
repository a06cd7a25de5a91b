#pragma once

// olad with dummy responders in a network namespace of its own, and the Art-Net side of our
// controller cut down to what reaches them: the node table, the scheduler on a clock the test
// moves, and a thin RDM gateway over them whose frames the RDM engine writes. Every datagram
// that reaches our socket can also be handed to the test.

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ArtNetControllerIntake.h"
#include "ArtNetPacketLayout.h"
#include "ArtNetScheduler.h"
#include "BoostUdpFactory.h"
#include "IRdmGateway.h"
#include "IRdmPacketBuilder.h"
#include "LlrpManager.h"
#include "NetworkNamespace.h"
#include "OVSocketManager.h"
#include "OlaPeer.h"
#include "RdmControllerManager.h"
#include "RdmPacketSender.h"
#include "RdmSender.h"
#include "RdmTestSupport.h"
#include "ResolvedDeviceFixture.h"
#include "SocketLayerFakes.h"
#include "StringFunctions.h"
#include "WaitUntil.h"

namespace mx::test {

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The controller's RDM gateway cut down to the engines a test runs: Art-RDM routes and the
// links of the nodes from the node table, ArtRdm through the Art-Net scheduler, LLRP through
// the LLRP manager to the target that carries the UID, Sig-Net into a list; frames written
// by the RDM engine.
class ThinRdmGateway : public IRdmGateway, public IRdmPacketBuilder {
 public:
  explicit ThinRdmGateway(RdmControllerManager& engine) : engine_(engine) {}

  ArtNetRemoteDeviceManager* nodes = nullptr;
  ArtNetScheduler* scheduler = nullptr;
  OV::LLRP::LlrpManager* llrp = nullptr;
  OV::LLRP::LlrpDeviceManager* llrpTargets = nullptr;  // where targets are looked up
  std::set<RdmUid> signetUids;
  std::vector<std::vector<uint8_t>> signetFrames;

  std::optional<RdmDevice> findRdmDevice(const RdmUid&) override { return std::nullopt; }
  std::optional<ArtNetTodEntry> artRdmRoute(const RdmUid& uid) override {
    ArtNetTodEntry route;
    if (nodes == nullptr || !nodes->findTodEntry(uid, route) || route.advertisers.empty())
      return std::nullopt;
    return route;
  }
  OVNetworkLinkInterface* nodeLink(IPv4 node) override {
    if (nodes == nullptr) return nullptr;
    auto lock = nodes->lock();
    ArtNetRemoteDeviceInfo* record = nodes->findDeviceByIp(node);
    return record != nullptr ? record->connection().link : nullptr;
  }
  RdmSendResult scheduleArtRdm(IPv4 node, OVNetworkLinkInterface* link, uint8_t net,
                               uint8_t address, std::span<const uint8_t> rdm,
                               const std::string&) override {
    if (scheduler == nullptr ||
        !scheduler->scheduleArtRdmPacket(
            node, link, ArtNetUniverseAddress::fromNetAndAddress(net, address), rdm))
      return Unexpected<CommandError>(DeviceError::ScheduleFailed);
    return std::optional(std::chrono::steady_clock::now());
  }
  RdmSendResult sendLlrpRdmByUid(const RdmUid& uid, std::span<const uint8_t> frame,
                                 const std::string&) override {
    const auto target = llrpTargets ? llrpTargets->copyRemoteDevice(uid) : std::nullopt;
    if (!target || llrp == nullptr) return Unexpected<CommandError>(LlrpError::DeviceNotFound);
    if (!llrp->sendRdmCommand(target->cid, llrp->nextTransactionNumber(), frame.subspan(1)))
      return Unexpected<CommandError>(DeviceError::ScheduleFailed);
    return std::optional(std::chrono::steady_clock::now());
  }
  RdmSendResult sendSignetRdmByUid(const RdmUid& uid, std::span<const uint8_t> frame, int64_t,
                                   const std::string&) override {
    if (!signetUids.count(uid)) return Unexpected<CommandError>(DeviceError::ScheduleFailed);
    signetFrames.emplace_back(frame.begin(), frame.end());
    return std::optional<std::chrono::steady_clock::time_point>();
  }

  RdmRequestBytes buildSetIdentify(const RdmUid& uid, bool on) override {
    return set(uid, rdm::IDENTIFY_DEVICE, {uint8_t(on)});
  }
  RdmRequestBytes buildSetDeviceLabel(const RdmUid& uid,
                                      const std::array<char, 32>& label) override {
    const size_t length = std::find(label.begin(), label.end(), '\0') - label.begin();
    return set(uid, rdm::DEVICE_LABEL, {label.begin(), label.begin() + length});
  }
  RdmRequestBytes buildSetDmxStartAddress(const RdmUid& uid, uint16_t address) override {
    return set(uid, rdm::DMX_START_ADDRESS, {uint8_t(address >> 8), uint8_t(address)});
  }
  RdmRequestBytes buildSetDmxPersonality(const RdmUid& uid, uint8_t personality) override {
    return set(uid, rdm::DMX_PERSONALITY, {personality});
  }
  RdmRequestBytes buildGetIdentify(const RdmUid& uid) override {
    return get(uid, rdm::IDENTIFY_DEVICE, {});
  }
  RdmRequestBytes buildGetDeviceLabel(const RdmUid& uid) override {
    return get(uid, rdm::DEVICE_LABEL, {});
  }
  RdmRequestBytes buildGetDmxStartAddress(const RdmUid& uid) override {
    return get(uid, rdm::DMX_START_ADDRESS, {});
  }
  RdmRequestBytes buildGetDmxPersonality(const RdmUid& uid) override {
    return get(uid, rdm::DMX_PERSONALITY, {});
  }
  RdmRequestBytes buildGetQueuedMessage(const RdmUid& uid, uint8_t statusType) override {
    return get(uid, rdm::QUEUED_MESSAGE, {statusType});
  }
  RdmRequestBytes buildGetIpv4CurrentAddress(const RdmUid& uid, uint32_t interfaceId) override {
    return get(uid, rdm::IPV4_CURRENT_ADDRESS, be32(interfaceId));
  }
  RdmRequestBytes buildGetIpv4DhcpMode(const RdmUid& uid, uint32_t interfaceId) override {
    return get(uid, rdm::IPV4_DHCP_MODE, be32(interfaceId));
  }
  RdmRequestBytes buildResetDevice(const RdmUid& uid, uint8_t kind) override {
    return set(uid, rdm::RESET_DEVICE, {kind});
  }
  RdmRequestBytes buildSetIpv4StaticAddress(const RdmUid& uid, IPv4 address, uint8_t prefixLength,
                                            uint32_t interfaceId) override {
    std::vector<uint8_t> data = be32(interfaceId);
    for (const uint8_t byte : be32(address.value())) data.push_back(byte);
    data.push_back(prefixLength);
    return set(uid, rdm::IPV4_STATIC_ADDRESS, data);
  }
  RdmRequestBytes buildSetIpv4DhcpMode(const RdmUid& uid, bool enable,
                                       uint32_t interfaceId) override {
    std::vector<uint8_t> data = be32(interfaceId);
    data.push_back(enable ? 1 : 0);
    return set(uid, rdm::IPV4_DHCP_MODE, data);
  }
  RdmRequestBytes buildApplyInterfaceConfiguration(const RdmUid& uid,
                                                   uint32_t interfaceId) override {
    return set(uid, rdm::INTERFACE_APPLY_CONFIGURATION, be32(interfaceId));
  }

 private:
  static std::vector<uint8_t> be32(uint32_t value) {
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  }
  RdmRequestBytes frame(const RdmUid& uid, uint8_t commandClass, uint16_t pid,
                        const std::vector<uint8_t>& data) {
    std::array<uint8_t, rdm::RDM_FRAME_SIZE> buffer{};
    const std::span<uint8_t> written = engine_.writeRequest(uid, buffer, commandClass, pid, data);
    if (written.empty()) return std::nullopt;
    return std::vector<uint8_t>(written.begin(), written.end());
  }
  RdmRequestBytes get(const RdmUid& uid, uint16_t pid, const std::vector<uint8_t>& data) {
    return frame(uid, rdm::GET_COMMAND, pid, data);
  }
  RdmRequestBytes set(const RdmUid& uid, uint16_t pid, const std::vector<uint8_t>& data) {
    return frame(uid, rdm::SET_COMMAND, pid, data);
  }

  RdmControllerManager& engine_;
};

// The two namespaces 10.<subnet>.0.1 (ours) and .2 (olad's), joined by a veth pair, olad's
// dummy port and Art-Net input patched to universe 1, our engine polling it.
struct OlaArtRdmBench {
  OlaArtRdmBench(int subnet, const std::string& ourLink, const std::string& peerLink,
                 OlaPeerOptions options = movingLightOnly())
      : ourIp(IPv4::fromOctets(10, uint8_t(subnet), 0, 1)),
        olaIp(IPv4::fromOctets(10, uint8_t(subnet), 0, 2)) {
    ours = &bed.addNamespace("mx");
    peer = &bed.addNamespace("ola");
    bed.addVethPair(*ours, ourLink, *peer, peerLink);
    const std::string prefix = "10." + std::to_string(subnet) + ".0.";
    ours->addAddress(ourLink, prefix + "1/24");
    peer->addAddress(peerLink, prefix + "2/24");
    ola = std::make_unique<OlaPeer>(*peer, options);
    ola->patchChecked(OlaPeer::kDummyDevice, 0, 1);
    ola->patchChecked(OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
    links.addLink(ourLink, ourIp, IPv4::fromOctets(255, 255, 255, 0));
    socket = ours->run([&] { return sockets.openUdpSocket(artnet::ARTNET_PORT); });
    if (socket != nullptr) {
      socket->setReceiveHandler([this](ConnectionInfo& info, std::span<const uint8_t> bytes) {
        if (info.sourceIp == ourIp) return;
        intake.dispatcher.handleBuffer(bytes.data(), bytes.size(), info);
        if (onDatagram) onDatagram(bytes);
      });
    }
  }
  ~OlaArtRdmBench() { sockets.closeAll(); }

  static OlaPeerOptions movingLightOnly() {
    OlaPeerOptions options;
    options.dimmerCount = 0;
    options.advancedDimmerCount = 0;
    options.movingLightCount = 1;
    options.sensorCount = 0;
    options.networkDeviceCount = 0;
    return options;
  }

  void tick() {
    clock += 20'000;
    ours->run([&] { scheduler.tick(); });
  }

  // Polls olad until its table of devices routes a responder whose label holds `label`; an
  // empty text when found, else what was seen.
  std::string findResponder(const std::string& label, RdmUid& found) {
    if (socket == nullptr) return "no Art-Net socket";
    const ArtNetDeviceInfo own;
    if (scheduler.addRecurringArtPoll(2'900'000, IPv4(), 0, artnet::ART_POLL_DEFAULT_DIAG_PRIORITY,
                                      own.estaManufacturer, own.oem) < 0) {
      return "no ArtPoll";
    }
    clock += 2'900'000;
    ours->run([&] { scheduler.tick(); });
    if (!waitUntil([&] { return intake.table.findDeviceByIp(olaIp) != nullptr; })) {
      return "olad never answered: " + ola->log();
    }
    std::string routed;
    const bool seen = waitUntil([&] {
      tick();
      intake.table.forEachTodEntry([&](const RdmUid& uid, const ArtNetTodEntry& entry) {
        if (entry.advertisers.empty()) return true;
        const std::string text = StringFunctions::rdmUidToString(uid);
        const std::string shown = trimmed(ola->rdmGet(1, text, "device_label").output);
        routed += text + " " + shown + "; ";
        if (shown.find(label) != std::string::npos) found = uid;
        return found.isZero();
      });
      return !found.isZero();
    });
    return seen ? std::string() : routed + ola->log();
  }
  std::string findMovingLight() { return findResponder("Moving Light", movingLight); }

  const IPv4 ourIp;
  const IPv4 olaIp;
  NetnsTestbed bed;
  NetworkNamespace* ours = nullptr;
  NetworkNamespace* peer = nullptr;
  std::unique_ptr<OlaPeer> ola;
  fakes::FakeLinkManager links;
  BoostUdpFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  std::atomic<int64_t> clock{1'000'000'000};
  ArtNetScheduler scheduler{[this] { return clock.load(); }, sockets, 15, nullptr, &links};
  artnet_test::ControllerIntake intake{scheduler, clock, sockets.intakeLock(artnet::ARTNET_PORT)};
  OVUdpSocket* socket = nullptr;
  RdmUid movingLight;
  // Every datagram from olad, on the receive thread, after our intake took it.
  std::function<void(std::span<const uint8_t>)> onDatagram;
};

// The RDM side of the controller for one device: the device's tables, the RDM engine that
// writes the frames, the thin gateway over it, and the senders queued on `Coordinator`.
template <class Coordinator>
struct RdmDeviceBench {
  RdmDeviceBench(const RdmUid& device, const RdmUid& controller) {
    world.uid = device;
    world.rdmTable.setLocalUid(controller);
    world.addRdmRecord();
  }
  DeviceWorld world;
  rdm_test::ManualProcessClock processClock;
  OVConfig config;
  RdmControllerManager engine{world.rdmTable, processClock, config};
  ThinRdmGateway gateway{engine};
  RdmPacketSender packets{gateway};
  Coordinator coordinator;
  RdmSender sender{gateway, gateway, packets, coordinator};
};

}  // namespace mx::test
