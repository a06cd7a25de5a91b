#include "ArtNetControllerHandlers.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "ArtNetConnectionInfo.h"
#include "ArtNetDeviceInfoManager.h"
#include "ArtNetInput.h"
#include "ArtNetRemoteDeviceManager.h"
#include "ArtNetUniverseAddress.h"
#include "ArtPollReplyMembers.h"
#include "ArtTodController.h"
#include "ExternalControllerTracker.h"
#include "IStatisticsReporter.h"
#include "OVLogging.h"
#include "OVSocketManager.h"
#include "ObservedUniverseRegistry.h"
#include "StringFunctions.h"
#include "UniverseManager.h"
#include "UniverseOwnerCache.h"

namespace {
constexpr const char* kProtocol = "ArtNet";
constexpr const char* kSourceOnlyReason =
    "ArtDMX received, but the source did not answer our ArtPoll.";

void writeName(char* buffer, size_t size, const char* text) {
  std::snprintf(buffer, size, "%s", text);
}
}  // namespace

void ArtPollReplyHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager&,
                                 const ConnectionInfo& connection, ArtNetScheduler*) {
  if (statistics_ != nullptr) statistics_->recordPollReceived(kProtocol);
  if (nodes_ == nullptr) return;
  const ArtPollReplyMembers reply = ArtPollReplyMembers::fromBytes(packet);
  nodes_->handleArtPollReply(&reply, ArtNetConnectionInfo(connection));
}

void ArtPollReplyHandler::name(char* buffer, size_t size) const {
  writeName(buffer, size, "ArtPollReply");
}

void ArtDiagDataHandler::name(char* buffer, size_t size) const {
  writeName(buffer, size, "ArtDiagData");
}

ArtDmxHandler::ArtDmxHandler(IObservedUniverseRegistry* observed,
                             ExternalControllerTracker* tracker, MonotonicNanos clock)
    : ArtNetHandler(artnet::OP_DMX),
      observed_(observed != nullptr ? observed : &ObservedUniverseRegistry::instance()),
      tracker_(tracker != nullptr ? tracker : &ExternalControllerTracker::instance()),
      clock_(clock ? std::move(clock) : MonotonicNanos(monotonicNanos)) {}

size_t ArtDmxHandler::slotCount(std::span<const uint8_t> packet) {
  if (packet.size() < DATA) return 0;
  const size_t length = artnet::readBigEndian16(&packet[16]);
  return std::min({length, packet.size() - DATA, MAX_SLOTS});
}

void ArtDmxHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
                           const ConnectionInfo& connection, ArtNetScheduler*) {
  if (packet.size() < DATA) return;
  const uint8_t sequence = packet[12];
  const uint8_t physical = packet[13];
  const uint8_t subUni = packet[14];
  const uint8_t net = packet[15] & 0x7F;
  const uint16_t portAddress = uint16_t(net * 256 + subUni);
  const size_t slots = slotCount(packet);
  const uint8_t* data = packet.data() + DATA;
  const IPv4 source = connection.sourceIp;

  if (!isLocalOrIgnoredAddress(source, connection.localIp)) {
    observed_->record(ObservedUniverseList::ArtNet, portAddress, uint16_t(slots), source,
                      {.hostChecked = true});
    bool polledRecently = false;
    {
      std::lock_guard lock(tracker_->mutex());
      auto it = tracker_->controllers().find(source.value());
      polledRecently = it != tracker_->controllers().end() &&
                       clock_() - it->second.lastSeenNanos <= CONTROLLER_FRESH_NANOS;
    }
    if (!polledRecently) manager.sourceWithoutPollReply(source, connection, kSourceOnlyReason);
  }

  UniverseManager* universes = UniverseManager::instance();
  if (universes == nullptr) {
    if (const auto heldBack = refusals_.admit()) {
      OVPLOG_WARNING << "ArtDmxHandler::handle: No UniverseManager (yet)"
                     << suppressedNote(*heldBack);
    }
    return;
  }
  UniverseManager::GraphLock lock;
  static constinit thread_local UniverseOwnerCache<ArtNetInput> inputs;
  ArtNetInput* input = inputs.find(*universes, {UniverseAddress::ArtNetInputKind, 0, portAddress});
  if (input == nullptr) return;
  OVPLOG_VERBOSE << "ArtDmxHandler::handle UniAddr " << portAddress << " (ArtNet net=" << int(net)
                 << " subUni=" << int(subUni) << " uni=" << (packet[14] | packet[15] << 8)
                 << "), physical port " << int(physical) << ", length " << slots
                 << ", data (first 10B): "
                 << OVLogging::writeHexDump(std::span(data, std::min<size_t>(slots, 10)), " ", " ",
                                            0);
  input->inputUniverse(uint16_t(slots), data, source, sequence);
}

void ArtDmxHandler::name(char* buffer, size_t size) const { writeName(buffer, size, "ArtDmx"); }

void ArtSyncHandler::handle(std::span<const uint8_t>, ArtNetDeviceInfoManager&,
                            const ConnectionInfo& connection, ArtNetScheduler*) {
  UniverseManager* universes = UniverseManager::instance();
  if (universes == nullptr) return;
  universes->forEachOwner([&](UniverseOwner* owner) {
    auto* input = dynamic_cast<ArtNetInput*>(owner);
    if (input != nullptr && input->lastSource() == connection.sourceIp) input->sync();
  });
}

void ArtTodRequestHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
                                  const ConnectionInfo& connection, ArtNetScheduler*) {
  if (statistics_ != nullptr) statistics_->recordPacketReceived(kProtocol, "TodRequest");
  if (context_ == nullptr || packet.size() < ADDRESSES) return;
  const size_t count = std::min<size_t>(
      {packet[AD_COUNT], packet.size() - ADDRESSES, artnet::ART_TOD_REQUEST_MAX_ADDRESSES});
  const std::span<const uint8_t> addresses = packet.subspan(ADDRESSES, count);
  const uint8_t net = packet[NET];
  // Only a request that names one of the node's outputs is the node's to answer.
  std::array<ArtNetPort, 4 * ArtNetDeviceInfo::MAX_BIND_INDEXES> ports;
  const size_t portCount = manager.localDevice().listPorts(ports);
  for (uint8_t address : addresses) {
    for (size_t i = 0; i < portCount; ++i) {
      const ArtNetPort& port = ports[i];
      const uint16_t portAddress = port.outputPortAddress();
      if (port.direction != ArtNetPort::Output || (portAddress >> 8) != (net & 0x7F) ||
          (portAddress & 0xFF) != address)
        continue;
      context_->todRequestReceived(connection.sourceIp, net, addresses);
      return;
    }
  }
}

void ArtTodRequestHandler::name(char* buffer, size_t size) const {
  writeName(buffer, size, "ArtTodRequest");
}

void ArtTodControlHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager&,
                                  const ConnectionInfo& connection, ArtNetScheduler*) {
  if (context_ == nullptr || packet.size() < artnet::ART_TOD_CONTROL_LENGTH) return;
  context_->todControlReceived(connection.sourceIp, packet[22], packet[21], packet[23]);
}

bool ArtTodDataHandler::acceptsPacketLength(std::span<const uint8_t> packet, size_t length,
                                            const ConnectionInfo& connection) const {
  const auto refuse = [&](auto&& describe) {
    if (const auto heldBack = refusals_.admit()) {
      OVPLOG_WARNING << describe() << suppressedNote(*heldBack);
    }
    return false;
  };
  const auto source = [&] { return StringFunctions::ipv4ToString(connection.sourceIp); };
  if (length < MIN_LENGTH || length > MAX_LENGTH || packet.size() < length) {
    return refuse([&] {
      return "Invalid ArtTodData length from src=" + source() + " len=" + std::to_string(length);
    });
  }
  const size_t uidCount = packet[UID_COUNT];
  const size_t expected = MIN_LENGTH + 6 * uidCount;
  if (uidCount > MAX_UIDS) {
    return refuse([&] {
      return "Oversized ArtTodData from src=" + source() + " expected=" + std::to_string(expected) +
             " max=" + std::to_string(MAX_LENGTH);
    });
  }
  if (length < expected) {
    return refuse([&] {
      return "Truncated ArtTodData from src=" + source() + " len=" + std::to_string(length) +
             " expected>=" + std::to_string(expected);
    });
  }
  return true;
}

void ArtTodDataHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager&,
                               const ConnectionInfo& connection, ArtNetScheduler*) {
  if (statistics_ != nullptr) statistics_->recordPacketReceived(kProtocol, "TodData");
  if (context_ != nullptr) context_->todDataReceived(connection.sourceIp, connection.link, packet);
}

void ArtTodDataHandler::name(char* buffer, size_t size) const {
  writeName(buffer, size, "ArtTodData");
}

void ArtRdmHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
                           const ConnectionInfo& connection, ArtNetScheduler*) {
  if (statistics_ != nullptr) statistics_->recordPacketReceived(kProtocol, "Rdm");
  if (packet.size() < MIN_LENGTH) return;
  const uint8_t messageLength = packet[MESSAGE_LENGTH];
  if (messageLength < 23) return;
  const size_t rdmLength = size_t(messageLength) + 1;
  if (packet.size() < RDM + rdmLength) return;
  manager.rdmCommandReceived(packet.subspan(RDM, rdmLength), connection.sourceIp,
                             ArtNetUniverseAddress::fromNetAndAddress(packet[NET], packet[ADDRESS]),
                             connection.link);
}

void ArtRdmHandler::name(char* buffer, size_t size) const { writeName(buffer, size, "ArtRdm"); }

void ArtIpProgReplyHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager&,
                                   const ConnectionInfo& connection, ArtNetScheduler*) {
  if (packet.size() < MIN_LENGTH) {
    if (const auto heldBack = refusals_.admit()) {
      OVPLOG_WARNING << "Truncated ArtIpProgReply from src="
                     << StringFunctions::ipv4ToString(connection.sourceIp)
                     << " len=" << packet.size() << " expected>=" << artnet::ART_IP_PROG_LENGTH
                     << suppressedNote(*heldBack);
    }
    return;
  }
  if (nodes_ != nullptr) nodes_->handleArtIpProgReply(packet, ArtNetConnectionInfo(connection));
}

void ArtIpProgReplyHandler::name(char* buffer, size_t size) const {
  writeName(buffer, size, "ArtIpProgReply");
}
