/*
 * Runs the Art-Net side of the simulated node: it takes address changes, answers RDM requests for
 * the root and downstream devices, and reports their UIDs as table-of-devices packets. Datagrams
 * enter through the node manager, which drops them while the protocol is disabled. RDM requests
 * are routed by destination UID to an engine, and the reply goes through the simulated wire, when
 * there is one, to the Art-Net scheduler. Address changes update the node's network record and
 * mirror it into the main RDM device's interface record, and are undone when they cannot be
 * persisted. The table gateway needs both a scheduler and a device table before it can answer.
 */
#include "ResponderArtNetNode.h"

#include <cstdio>

#include "ArtNetPacketLayout.h"
#include "CommandJournal.h"
#include "FailureInjection.h"
#include "OVLogging.h"
#include "OVSystemTimeInterface.h"
#include "QueuedMessageStore.h"
#include "RdmParameterId.h"
#include "ResponderIntegrationFiles.h"
#include "SimulatedDmxWire.h"
#include "StringFunctions.h"

using namespace rdm;

namespace {

constexpr RdmUid kBroadcastUid{0xFFFF, 0xFFFFFFFF};
constexpr uint16_t kInterfaceId = 1;
constexpr uint16_t kHardwareTypeEthernet = 6;
constexpr size_t kMaxRdmBytes = 256;
// Offsets of the ArtTodData header.
constexpr size_t kTodRdmVer = 12;
constexpr size_t kTodPort = 13;
constexpr size_t kTodBindIndex = 20;
constexpr size_t kTodNet = 21;
constexpr size_t kTodCommandResponse = 22;
constexpr size_t kTodAddress = 23;
constexpr size_t kTodUidTotal = 24;
constexpr size_t kTodBlockCount = 26;
constexpr size_t kTodUidCount = 27;

std::string text(IPv4 address) { return StringFunctions::ipv4ToString(address); }

// A frame too short to hold a parameter id is logged as "?", so that it is not mistaken for PID 0.
std::string pidText(bool known, uint16_t pid) { return known ? std::to_string(pid) : "?"; }

}  // namespace

std::string rdmUidUpperText(const RdmUid& uid) {
  // Four digits, a colon, eight digits and the final zero need 14 bytes: manufacturer 0x7FF0 with
  // device 1 gives "7FF0:00000001".
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04X:%08X", unsigned(uid.manufacturerId),
                unsigned(uid.deviceId));
  return buffer;
}

// Copies the node's network settings into interface 1 of the table's local device, creating the
// record when it is missing. The whole change happens under the table's lock, so a reader that
// takes the lock never sees a new address with an old prefix. The gateway is returned even when no
// record could be made.
IPv4 syncRdmInterfaceRecord(RdmDeviceInfoManager& table, const ArtNetNetworkIdentity& network) {
  table.withLock([&] {
    RdmDevice::InterfaceTable& interfaces = table.getLocalDevice()->interfaces;
    E137_2::Interface* record = interfaces.findValue(kInterfaceId);
    if (record == nullptr) {
      // Hardware type and label are set only on creation, so later syncs leave a label changed in
      // the meantime as it is.
      E137_2::Interface created;
      created.interfaceId = kInterfaceId;
      created.hardwareType = kHardwareTypeEthernet;
      std::snprintf(created.label.data(), created.label.size(), "%s", "primary");
      interfaces.add(uint32_t(kInterfaceId), created);
      // Looked up again because the writes below must reach the table's own entry, not the local
      // `created`. If the entry was not stored, the return leaves only the lambda.
      record = interfaces.findValue(kInterfaceId);
      if (record == nullptr) return;
    }
    record->macAddress = network.mac.bytes();
    record->dhcp = network.dhcp ? 1 : 0;
    record->prefixLength = prefixFromMask(network.mask);
    record->ipv4Address = network.ip.value();
    record->defaultRoute = network.gateway.value();
  });
  return network.gateway;
}

// Builds the target text for the command journal, as "label (UID)" or the bare UID when the label
// is empty. Only a downstream device has a port; for the others `hasPort` is false and the 0 means
// nothing. The caller keeps `downstream` stable during the call, and the device's table lock is
// taken inside it.
RdmTarget describeRdmTarget(const RdmUid& destination, const RdmUid& main,
                            const std::string& shortName, const DownstreamDeviceMap& downstream) {
  const std::string uidText = rdmUidUpperText(destination);
  auto labelled = [&](const std::string& label) {
    return label.empty() ? uidText : label + " (" + uidText + ")";
  };
  if (destination == main) return RdmTarget{labelled(shortName), 0, false};
  auto it = downstream.find(destination);
  if (it != downstream.end() && it->second != nullptr) {
    RdmDeviceInfoManager& table = *it->second->devices;
    const std::string label =
        table.withLock([&] { return table.getLocalDevice()->deviceLabelText(); });
    return RdmTarget{labelled(label), it->second->port, true};
  }
  return RdmTarget{uidText, 0, false};
}

ResponderArtNetDeviceInfoManager::ResponderArtNetDeviceInfoManager(
    const ArtNetDeviceInfo& record, const ResponderRdmRouting& routing,
    OVSystemTimeInterface& clock, AddressPersistence persistence)
    : ArtNetDeviceInfoManager(record),
      routing_(routing),
      clock_(clock),
      persistence_(std::move(persistence)),
      startAddress_(record.network.ip) {}

std::optional<IPv4> ResponderArtNetDeviceInfoManager::announcedAddress() const {
  if (local_.network.ip == startAddress_) return std::nullopt;
  return local_.network.ip;
}

// Only the first change of a programming request takes the snapshot. When address and mask both
// change, a second snapshot would save the new address with the old mask, and a revert would
// restore that mixture.
void ResponderArtNetDeviceInfoManager::rememberPreviousNetwork() {
  if (addressChangePending_) return;
  previousAddress_ = local_.network.ip;
  previousMask_ = local_.network.mask;
  addressChangePending_ = true;
}

// The broadcast address follows the address as well as the mask: an ArtIpProg that sets
// only the address must not leave the old subnet's broadcast behind.
bool ResponderArtNetDeviceInfoManager::requestIpAddressChange(IPv4 address) {
  rememberPreviousNetwork();
  setNetworkAddress(address, local_.network.mask);
  return true;
}

bool ResponderArtNetDeviceInfoManager::requestSubnetMaskChange(IPv4 mask) {
  rememberPreviousNetwork();
  setNetworkAddress(local_.network.ip, mask);
  return true;
}

void ResponderArtNetDeviceInfoManager::setNetworkAddress(IPv4 address, IPv4 mask) {
  local_.network.ip = address;
  local_.network.mask = mask;
  local_.network.broadcast = IPv4::broadcastFor(IPv4(address.value() & mask.value()), mask);
  syncRdmInterfaceRecord();
}

// Closes the sequence begun by the change requests. The command is journaled even when it changed
// nothing, while persistence runs once per request with the final address and mask. Without a
// persistence function the new values simply stay.
void ResponderArtNetDeviceInfoManager::networkProgrammingRequestFinished() {
  recordArtNetCommand("ArtIPProg", local_.shortNameText());
  if (!addressChangePending_) return;
  addressChangePending_ = false;
  if (persistence_ && !persistence_(local_.network.ip, local_.network.mask)) {
    OVPLOG_ERROR << "Art-Net IP request persistence failed, reverting to previous values";
    // Calls the setter directly rather than the request methods, which would mark a new change as
    // pending.
    setNetworkAddress(previousAddress_, previousMask_);
    return;
  }
  OVPLOG_INFO << "Art-Net requested IP " << text(local_.network.ip) << " mask "
              << text(local_.network.mask);
}

IPv4 ResponderArtNetDeviceInfoManager::syncRdmInterfaceRecord() {
  if (routing_.mainRdm == nullptr) return local_.network.gateway;
  return ::syncRdmInterfaceRecord(routing_.mainRdm->devices(), local_.network);
}

void ResponderArtNetDeviceInfoManager::dispatchRdmToResponder(RdmEngine& device,
                                                              const RdmFrame& request,
                                                              size_t length,
                                                              RdmDispatchResult& result) {
  // Broadcast and addressed requests share this path, so both get the same queued-message store,
  // clock and transport mark.
  runRdmRequest(routing_.queuedMessages, device, request, length, result,
                uint64_t(clock_.nowMicros()), RdmTransport::ART_RDM);
}

void ResponderArtNetDeviceInfoManager::sendArtRdm(IPv4 destination, OVNetworkLinkInterface* link,
                                                  ArtNetUniverseAddress address,
                                                  std::span<const uint8_t> rdm) {
  if (scheduler() == nullptr || rdm.empty()) return;
  scheduler()->scheduleArtRdmPacket(destination, link, address, rdm);
}

// Handles one RDM request: checks it, finds the addressed device, applies a failure rule, runs the
// engine and hands over the reply. The routing lock is held from the device lookup to the end, so
// the downstream map and its devices cannot change under it as long as other users take the same
// lock.
void ResponderArtNetDeviceInfoManager::rdmCommandReceived(std::span<const uint8_t> rdm, IPv4 sender,
                                                          ArtNetUniverseAddress address,
                                                          OVNetworkLinkInterface* link) {
  if (!routing_.rdmEnabled || routing_.mainRdm == nullptr || routing_.rdmLock == nullptr) return;
  if (scheduler() == nullptr) {
    OVPLOG_WARNING << "Art-Net RDM: no scheduler";
    return;
  }
  if (rdm.empty() || rdm.size() > kMaxRdmBytes) {
    OVPLOG_WARNING << "Art-Net RDM: invalid payload size " << rdm.size();
    return;
  }
  RdmFrame request;
  // ArtRdm carries an RDM message without its start code, while the engines expect a full frame.
  // The byte is put back here, so a 25-byte payload makes a frame of length 26.
  request.bytes[0] = RDM_START_CODE;
  std::copy(rdm.begin(), rdm.end(), request.bytes.begin() + 1);
  const size_t length = rdm.size() + 1;
  const RdmUid destination = request.destinationUid();
  const bool broadcast = destination == kBroadcastUid;
  const RdmUid mainUid = routing_.mainRdm->devices().localUid();

  // Taken before any device table's lock, which `describeRdmTarget` acquires further down; taking
  // them the other way round elsewhere could deadlock.
  std::lock_guard rdmLock(*routing_.rdmLock);
  DownstreamDeviceMap empty;
  const DownstreamDeviceMap& downstream = routing_.downstream ? *routing_.downstream : empty;
  auto downstreamDevice = downstream.find(destination);
  const bool known = destination == mainUid || downstreamDevice != downstream.end();

  if (routing_.filterEnabled) {
    // RDM response classes are odd (GET response is 0x21, GET is 0x20), so this drops other
    // devices' replies and keeps requests.
    if (request.commandClass() & 1) return;
    if (!known && !broadcast) return;
  }
  const bool pidKnown = length >= RDM_MIN_FRAME_LENGTH;
  const uint16_t pid = pidKnown ? request.parameterId() : 0;
  const bool isSet =
      length > RDM_OFFSET_PARAMETER_DATA_LENGTH && request.commandClass() == SET_COMMAND;

  RdmFrame response;
  RdmDispatchResult result;
  result.response = &response;
  // A broadcast reaches the root first and then each downstream device, and is never answered. It
  // returns before the journal and the failure rules, so it neither appears there nor spends a
  // rule's use.
  if (broadcast) {
    dispatchRdmToResponder(*routing_.mainRdm, request, length, result);
    for (const auto& [uid, device] : downstream) {
      // All devices share one result, so what the previous one left must be cleared before the
      // next runs.
      result.clear();
      if (device != nullptr) dispatchRdmToResponder(*device->controller, request, length, result);
    }
    return;
  }

  const ArtNetUniverseAddress replyAddress = address;
  // Sender, link and address are captured by value because the wire takes the callable together
  // with a time and may call it after this method has returned. It also holds `this`, so the
  // manager must outlive any reply still waiting.
  auto send = [this, sender, link, replyAddress](std::span<const uint8_t> bytes) {
    sendArtRdm(sender, link, replyAddress, bytes);
  };
  // Replies for one port address share a key, and different universes get different ones: port
  // address 5 gives "artnet:5".
  const std::string wireKey = "artnet:" + std::to_string(address.portAddress);

  bool silentAfterState = false;
  if (pidKnown && known) {
    const std::string target = rdmFailureTarget(pid);
    const RdmTarget described =
        describeRdmTarget(destination, mainUid, local_.shortNameText(), downstream);
    CommandJournal::instance().record(CommandJournalEntry{
        "RDM", pid, rdmParameterName(RDMParameterID(pid)), isSet ? "SET" : "GET", described.text,
        described.port, described.hasPort, 0});
    std::optional<FailureInjectionRule> rule;
    // Taking a rule uses it up once, even if its mode turns out to have no meaning for RDM.
    if (routing_.failureRules != nullptr) rule = routing_.failureRules->takeFor(target, isSet);
    if (rule) {
      switch (rule->mode) {
        case FailureMode::NoResponse:
          OVPLOG_INFO << "RDM failure inject: " << target << " → no_response";
          // Returns before the engine runs, so the device's state stays unchanged, unlike the mode
          // below, which runs the request and then withholds the reply.
          return;
        case FailureMode::NoResponseAfterState:
          silentAfterState = true;
          break;
        case FailureMode::AckNoChange: {
          // A SET acknowledged without touching the device.
          RdmFrame ack;
          makeRdmAckResponse(ack, request);
          // The count is changed before the checksum is appended, since the checksum covers it.
          // Zero tells the controller that no queued messages wait.
          ack.bytes[RDM_OFFSET_MESSAGE_COUNT] = 0;
          appendRdmChecksum(ack);
          const std::span<const uint8_t> bytes(ack.bytes.data() + 1, ack.messageLength() + 1u);
          if (routing_.wire != nullptr) {
            routing_.wire->schedule(wireKey, bytes, uint64_t(clock_.nowMicros()), send);
          } else {
            send(bytes);
          }
          OVPLOG_INFO << "RDM failure inject: " << target << " → ack_no_change (state unchanged)";
          return;
        }
        default:
          break;  // the HTTP modes mean nothing here; the use is spent
      }
    }
  }

  RdmEngine* device = nullptr;
  if (downstreamDevice != downstream.end() && downstreamDevice->second != nullptr) {
    device = downstreamDevice->second->controller.get();
  } else if (destination == mainUid) {
    device = routing_.mainRdm;
  }
  // Without the filter, requests for unknown UIDs get this far; they are dropped here without a
  // reply.
  if (device == nullptr) return;

  dispatchRdmToResponder(*device, request, length, result);
  const std::string from = text(sender);
  if (silentAfterState) {
    OVPLOG_INFO << "RDM failure inject: pid=" << pid << " → no_response_after_state";
    return;
  }
  if (result.status != RDM_DISPATCH_OK) {
    OVPLOG_INFO << "RDM over Art-Net: from " << from << " pid=" << pidText(pidKnown, pid)
                << " answered=no error=" << result.status;
    OVPLOG_WARNING << "Art-Net RDM: processing error " << result.status;
    return;
  }
  if (!result.ready) {
    OVPLOG_INFO << "RDM over Art-Net: from " << from << " pid=" << pidText(pidKnown, pid)
                << " answered=no";
    return;
  }
  // The message length counts from the start code up to the checksum. Leaving out the start code
  // and adding the two checksum bytes gives length plus one: a message length of 24 sends 25
  // bytes.
  const std::span<const uint8_t> bytes(response.bytes.data() + 1, response.messageLength() + 1u);
  const bool taken =
      routing_.wire != nullptr
          ? routing_.wire->schedule(wireKey, bytes, uint64_t(clock_.nowMicros()), send)
          : (send(bytes), true);
  OVPLOG_INFO << "RDM over Art-Net: from " << from << " pid=" << pidText(pidKnown, pid)
              << (taken ? " answered=yes" : " answered=no wire=busy");
}

// The scheduler and the device table may be set in either order; whichever comes second restores
// the table to its initial entries.
void ArtTodControllerOutputGateway::setScheduler(ArtNetScheduler* scheduler) {
  scheduler_ = scheduler;
  if (scheduler_ != nullptr && devices_ != nullptr) resetTod();
}

void ArtTodControllerOutputGateway::setDeviceTable(ArtNetDeviceInfoManager* devices) {
  devices_ = devices;
  if (scheduler_ != nullptr && devices_ != nullptr) resetTod();
}

void ArtTodControllerOutputGateway::todRequestReceived(IPv4 requester, uint8_t,
                                                       std::span<const uint8_t>) {
  sendTodData(requester);
}

// Every control command, flush included, is answered with the full table: the table never
// changes at run time, so there is nothing to flush.
void ArtTodControllerOutputGateway::todControlReceived(IPv4 requester, uint8_t, uint8_t, uint8_t) {
  sendTodData(requester);
}

// Stored in both tables, so that the entry is reported at once and survives a reset.
bool ArtTodControllerOutputGateway::addTodEntry(uint8_t bindIndex, const RdmUid& uid) {
  initial_.emplace(bindIndex, uid);
  tod_.emplace(bindIndex, uid);
  return true;
}

void ArtTodControllerOutputGateway::resetTod() { tod_ = initial_; }

// Sends the requester the full list for each bind index that has ports, split over as many packets
// as needed. The packets share one timestamp, and a full queue loses only the block concerned, as
// the later ones are still tried.
void ArtTodControllerOutputGateway::sendTodData(IPv4 requester) {
  if (scheduler_ == nullptr || devices_ == nullptr) {
    OVPLOG_WARNING << "ArtTodController: No scheduler or deviceInfo set yet, cannot sendTodData()";
    return;
  }
  const uint64_t now = scheduler_->now();
  for (const auto& [bindIndex, reply] : devices_->localDevice().bindIndexes) {
    if (reply.numPorts() == 0) continue;
    const auto [first, last] = tod_.equal_range(bindIndex);
    const size_t total = size_t(std::distance(first, last));

    std::array<uint8_t, kTodDataHeaderLength + 6 * kUidsPerPacket> packet{};
    artnet::writeArtNetHeader(packet, artnet::OP_TOD_DATA);
    packet[kTodRdmVer] = artnet::ART_RDM_VERSION;
    packet[kTodPort] = 1;
    packet[kTodBindIndex] = bindIndex;
    packet[kTodNet] = reply.data[ArtPollReplyMembers::NET_SWITCH] & 0x7F;
    packet[kTodCommandResponse] = artnet::TOD_FULL;
    // Joins the low halves of the two switches into one address byte: sub-switch 2 and output
    // switch 3 give 0x23.
    packet[kTodAddress] = uint8_t((reply.data[ArtPollReplyMembers::SUB_SWITCH] << 4) |
                                  (reply.data[ArtPollReplyMembers::SW_OUT] & 0x0F));
    // This is the total for the bind index, repeated in each of its packets, so that the requester
    // can tell when it has all blocks.
    artnet::writeBigEndian16(&packet[kTodUidTotal], uint16_t(std::min<size_t>(total, 0xFFFF)));

    uint8_t block = 0;
    size_t inPacket = 0;
    // Sends the UIDs gathered so far and starts the next block; the header is reused. If a packet
    // held 200 UIDs, 450 would go out as blocks 0, 1 and 2 with 200, 200 and 50. The image ends
    // after the last UID, so leftovers of a fuller block are not sent.
    auto flush = [&] {
      packet[kTodBlockCount] = block++;
      packet[kTodUidCount] = uint8_t(inPacket);
      const std::span<const uint8_t> image(packet.data(), kTodDataHeaderLength + 6 * inPacket);
      if (!scheduler_->schedule(now, image, requester, nullptr)) {
        OVPLOG_WARNING << "ArtTodController: Scheduler queue full, dropping TOD response to "
                       << text(requester);
      }
      inPacket = 0;
    };
    // An empty list still gets one packet with zero UIDs, so the requester learns that there are
    // no devices instead of hearing nothing.
    if (total == 0) flush();
    for (auto it = first; it != last; ++it) {
      writeRdmUid(packet, kTodDataHeaderLength + 6 * inPacket, it->second);
      if (++inPacket == kUidsPerPacket) flush();
    }
    // Sends the incomplete last block; when the count is an exact multiple of the packet size,
    // nothing is left and no empty packet follows.
    if (inPacket > 0) flush();
  }
}

ArtNetNodeManager::ArtNetNodeManager(ResponderArtNetDeviceInfoManager& devices,
                                     OVSystemTimeInterface& clock, OVSocketManager& sockets)
    : ArtNetManager<0, 9>(devices, clock, sockets, handlers.table,
                          ArtNetScheduler::configuredMinPacketDelayMs()) {
  // Wired in the body because the scheduler belongs to the base and exists only once that is
  // constructed. The second call completes the pair and resets the table.
  ArtNetNodeManagerStorage::gateway.setScheduler(&scheduler_);
  ArtNetNodeManagerStorage::gateway.setDeviceTable(&devices);
}

// Closes the socket while the object is still whole, before the members and bases that datagram
// handling relies on are destroyed.
ArtNetNodeManager::~ArtNetNodeManager() { closeSocket(); }

// While disabled, the base's periodic work is skipped entirely; the mode is read anew on each
// call, so a switch takes effect at the next tick.
void ArtNetNodeManager::tick() {
  if (mode_.load() == ProtocolMode::Disabled) return;
  ArtNetManager<0, 9>::tick();
}

void ArtNetNodeManager::handleDatagram(const ConnectionInfo& connection,
                                       std::span<const uint8_t> bytes) {
  // Checked here as well as in `tick`, because a datagram can arrive while the protocol is off and
  // must then cause neither a reply nor a change.
  if (mode_.load() == ProtocolMode::Disabled) return;
  ArtNetManager<0, 9>::handleDatagram(connection, bytes);
}
