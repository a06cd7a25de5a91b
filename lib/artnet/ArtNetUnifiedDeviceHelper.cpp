#include "ArtNetUnifiedDeviceHelper.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ArtNetRemoteDeviceManager.h"
#include "OVLogging.h"
#include "RdmManager.h"
#include "StringFunctions.h"
#include "UnifiedDeviceManager.h"

namespace {

using Protocol = UnifiedDevice::Protocol;

std::string text(IPv4 ip) { return StringFunctions::ipv4ToString(ip); }
std::string text(const RdmUid& uid) { return StringFunctions::rdmUidToString(uid); }

size_t portsOf(const ArtPollReplyMembers& reply) { return std::min<size_t>(reply.numPorts(), 4); }

// Every record of the port number takes the port's Art-Net description; a port record that
// leads to a child carries the description of the port the child hangs on.
void describePort(UnifiedDevice& device, uint16_t number,
                  const UnifiedDevice::PortInformation& description) {
  auto [first, last] = device.getPorts().equal_range(number);
  for (auto it = first; it != last; ++it) {
    UnifiedDevice::PortInformation& port = it->second;
    port.setName(description.getName());
    port.setIsOutput(description.isOutput());
    port.setProtocol(description.getProtocol());
    port.setUniverse(description.getUniverse());
  }
}

bool reachedBy(const UnifiedDevice& device, Protocol protocol) {
  const util::DeviceInfoBase* info = device.getDeviceInfo(protocol);
  return info != nullptr && info->state == util::DeviceInfoBase::Answering;
}

}  // namespace

ArtNetUnifiedDeviceHelper::Hold::Hold(ArtNetUnifiedDeviceHelper& bridge) {
  if (RdmDeviceInfoManager* table = bridge.rdmTable()) rdm_.emplace(*table);
  unified_ = bridge.unified_.lock();
}

ArtNetUnifiedDeviceHelper::ArtNetUnifiedDeviceHelper(UnifiedDeviceManager& unified,
                                                     ArtNetRemoteDeviceManager& nodes)
    : unified_(unified), nodes_(nodes) {}

void ArtNetUnifiedDeviceHelper::setRdmDeviceFoundCallback(RdmDeviceFound callback) {
  std::lock_guard lock(callbackMutex_);
  rdmDeviceFound_ = std::move(callback);
}

void ArtNetUnifiedDeviceHelper::reportRdmDeviceFound(const RdmUid& uid) {
  RdmDeviceFound callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = rdmDeviceFound_;
  }
  if (callback) callback(uid);
}

RdmDeviceInfoManager* ArtNetUnifiedDeviceHelper::rdmTable() {
  auto* engine = dynamic_cast<RdmEngine*>(unified_.getProtocolManager(Protocol::RDM));
  return engine != nullptr ? &engine->devices() : nullptr;
}

RdmDevice* ArtNetUnifiedDeviceHelper::findOrCreateRdmRecord(const RdmUid& uid) {
  RdmDeviceInfoManager* table = rdmTable();
  // The bridge attaches the record itself: no new-device notice.
  return table != nullptr ? table->getOrCreateRemoteDevice(uid, false) : nullptr;
}

bool ArtNetUnifiedDeviceHelper::isRdmOnlyChild(UnifiedDevice& device) {
  for (const auto& [protocol, info] : device.getDeviceInfos())
    if (protocol != Protocol::RDM && info != nullptr) return false;
  return device.getChildren().empty();
}

bool ArtNetUnifiedDeviceHelper::mayTakeArtNet(const UnifiedDevice& device) {
  for (Protocol protocol : {Protocol::ARTNET, Protocol::LLRP, Protocol::TOLVEX, Protocol::RDMNET})
    if (device.hasProtocol(protocol)) return true;
  return device.getParent() == nullptr || device.getParent() == unified_.getRootDevice();
}

UnifiedDevice* ArtNetUnifiedDeviceHelper::findArtNetDeviceByIp(IPv4 ip) {
  if (ip.isEmpty()) return nullptr;
  if (UnifiedDevice* indexed = unified_.findByIp(ip);
      indexed && indexed->hasProtocol(Protocol::ARTNET))
    return indexed;
  UnifiedDevice* found = nullptr;
  unified_.forEachDevice([&](UnifiedDevice& device) {
    if (device.getId().getIp() != ip || !device.hasProtocol(Protocol::ARTNET)) return true;
    found = &device;
    return false;
  });
  return found;
}

bool ArtNetUnifiedDeviceHelper::createOrUpdateUnifiedDevicePortsForDevice(
    const ArtNetDeviceIdentifier& id, ArtNetRemoteDeviceInfo& record) {
  const IPv4 ip = id.ip;
  auto table = nodes_.lock();
  Hold hold(*this);
  record.info().link = record.connection().link;

  UnifiedDevice* device = findArtNetDeviceByIp(ip);
  bool foundByIdentity = false;
  if (device == nullptr) {
    UnifiedDevice* sameIp = unified_.findByIp(ip);
    if (sameIp != nullptr && mayTakeArtNet(*sameIp)) {
      device = sameIp;
      OVPLOG_INFO << "Found existing same-IP UnifiedDevice for " << text(ip)
                  << " to attach Art-Net protocol";
    }
  }
  if (device == nullptr) {
    for (const auto& [bindIndex, reply] : record.bindIndexes) {
      const RdmUid uid = reply.defaultResponderUid();
      if (uid.isZero()) continue;
      UnifiedDevice* byUid = unified_.findByRdmUid(uid);
      if (byUid == nullptr || !mayTakeArtNet(*byUid)) continue;
      device = byUid;
      foundByIdentity = true;
      OVPLOG_INFO << "Found existing UnifiedDevice for " << text(ip) << " via RDM UID " << text(uid)
                  << " (IP changed)";
      break;
    }
  }
  if (device == nullptr && !record.network.mac.isZero()) {
    unified_.forEachDevice([&](UnifiedDevice& candidate) {
      const auto* info =
          dynamic_cast<const ArtNetDeviceInfo*>(candidate.getDeviceInfo(Protocol::ARTNET));
      if (info == nullptr || info->network.mac != record.network.mac) return true;
      device = &candidate;
      return false;
    });
    if (device != nullptr) {
      foundByIdentity = true;
      OVPLOG_INFO << "Found existing UnifiedDevice for " << text(ip)
                  << " via MAC address (IP changed)";
    }
  }
  std::optional<IPv4> previousIp;
  if (foundByIdentity && device->getId().getIp() != ip) {
    previousIp = device->getId().getIp();
    device->setIp(ip);
    OVPLOG_INFO << "Updated IP id for device " << device->getId() << " from " << text(*previousIp)
                << " to " << text(ip);
  }

  bool created = false;
  if (device == nullptr) {
    if (const auto heldBack = discoveryNotes_.admit()) {
      OVPLOG_INFO << "Could not find existing UnifiedDevice for " << text(ip)
                  << " to update ports, creating it" << suppressedNote(*heldBack);
    }
    device = createAndStoreUnifiedDevice(
        UnifiedDeviceId(UnifiedDeviceId::generateUuid(), ip, RdmUid{}, zeroCid()));
    if (!initUnifiedDeviceForArtNetDevice(ip, record, device)) return false;
    unified_.getRootDevice()->addChild(0, device);
    created = true;
  } else if (device->hasProtocol(Protocol::ARTNET)) {
    device->setDeviceInfo(Protocol::ARTNET, &record.info());
  } else {
    OVPLOG_INFO << "Found UnifiedDevice for " << text(ip)
                << " without support flag for ARTNET, adding it";
    if (!initUnifiedDeviceForArtNetDevice(ip, record, device)) return false;
  }
  // A device another engine made (an RDM record learned over LLRP has no parent) joins the
  // graph where a node it made would: under the root. Off the graph, neither it nor the RDM
  // devices about to hang under it would be listed.
  if (!created && device->getParent() == nullptr && unified_.getRootDevice()->addChild(0, device)) {
    OVPLOG_INFO << "ArtNet device " << text(ip) << " hung under the root";
  }

  if (previousIp) {
    unified_.setDeviceIp(device, *previousIp, ip);
  } else if (device->getId().getIp() == ip) {
    unified_.setDeviceIp(device, ip, ip);
  }
  if (record.sourceOnly) {
    device->setName(record.sourceOnlyReason);
  } else {
    device->clearName();
  }
  populateArtNetPorts(device, record, ip);
  if (!record.unconfirmed) {
    if (util::DeviceInfoBase* rdm = device->getDeviceInfo(Protocol::RDM)) rdm->unconfirmed = false;
  }

  // RDM devices follow their gateway's device.
  std::vector<std::pair<RdmUid, ArtNetTodEntry>> routes;
  if (ArtNetTodManager* tod = nodes_.todManager()) {
    tod->forEachRoute([&](const RdmUid& uid, const ArtNetTodEntry& route) {
      if (!route.advertisers.empty() && route.hasPreferred && route.preferred.gateway == ip)
        routes.emplace_back(uid, route);
      return true;
    });
  }
  for (const auto& [uid, route] : routes)
    createUnifiedDeviceForRdmDevice(uid, route, record.defaultResponderUidOf(route.bindIndex));

  if (created) {
    if (const auto heldBack = discoveryNotes_.admit()) {
      OVPLOG_INFO << "ArtNet device " << text(ip) << " registered (" << device->getPortCount()
                  << " ports)" << suppressedNote(*heldBack);
    }
  }
  return true;
}

bool ArtNetUnifiedDeviceHelper::initUnifiedDeviceForArtNetDevice(IPv4 ip,
                                                                 ArtNetRemoteDeviceInfo& record,
                                                                 UnifiedDevice* device) {
  if (device == nullptr) return false;  // the refusal was logged where it was made
  if (!device->addDevice(Protocol::ARTNET, &record.info())) {
    OVPLOG_DEBUG << "Failed to add ArtNet protocol to stored UnifiedDevice " << text(ip);
    return false;
  }
  const ArtPollReplyMembers* own = nullptr;
  for (const auto& [bindIndex, reply] : record.bindIndexes) {
    if (reply.defaultResponderUid().isZero()) continue;
    own = &reply;
    break;
  }
  if (own == nullptr) return true;
  const RdmUid uid = own->defaultResponderUid();

  // The node's own responder is reached through the node itself.
  if (ArtNetTodManager* tod = nodes_.todManager()) {
    std::optional<std::pair<uint8_t, uint8_t>> netAndAddress;
    if (own->numPorts() != 0) {
      netAndAddress.emplace(uint8_t(own->data[ArtPollReplyMembers::NET_SWITCH] & 0x7F),
                            uint8_t(own->data[ArtPollReplyMembers::SUB_SWITCH] * 16 +
                                    (own->data[ArtPollReplyMembers::SW_OUT] & 0x0F)));
    }
    if (tod->addOwnResponderRoute(uid, ip, own->data[ArtPollReplyMembers::BIND_INDEX],
                                  record.info().link, record.lastSeen, netAndAddress))
      reportRdmDeviceFound(uid);
  }
  if (!device->getId().hasRdmUid()) {
    device->setRdmUid(uid);
    unified_.setDeviceRdmUid(device, RdmUid{}, uid);
  }
  RdmDevice* rdm = findOrCreateRdmRecord(uid);
  if (rdm == nullptr) return true;
  // The node's own responder is as real as the node's reply.
  if (!rdm->hasFirstSeen) rdm->unconfirmed = record.unconfirmed;
  noteRoute(*rdm, record.lastSeen);
  if (!device->hasProtocol(Protocol::RDM) && device->addDevice(Protocol::RDM, rdm)) {
    OVPLOG_INFO << "Added RDM protocol to ArtNet UnifiedDevice " << text(ip)
                << " (default responder UID present: " << text(uid) << ")";
  }
  return true;
}

void ArtNetUnifiedDeviceHelper::noteRoute(RdmDevice& record, int64_t time) {
  if (!record.hasFirstSeen) {
    record.firstSeen = time;
    record.hasFirstSeen = true;
  }
  // A device first heard of through a route counts as seen then, until RDM itself says
  // otherwise.
  if (record.state == util::DeviceInfoBase::NeverHeard) {
    record.state = util::DeviceInfoBase::Answering;
    if (record.lastSeen == 0) record.lastSeen = time;
  }
}

UnifiedDevice* ArtNetUnifiedDeviceHelper::createAndStoreUnifiedDevice(const UnifiedDeviceId& id) {
  if (!unified_.addDevice(UnifiedDevice(id))) {
    if (const auto heldBack = storeWarnings_.admit()) {
      OVPLOG_WARNING << "Failed to add UnifiedDevice to manager: " << id
                     << suppressedNote(*heldBack);
    }
    return nullptr;
  }
  return unified_.findByUuid(id.getUuid());
}

void ArtNetUnifiedDeviceHelper::populateArtNetPorts(UnifiedDevice* device,
                                                    ArtNetRemoteDeviceInfo& record, IPv4 ip) {
  if (device == nullptr) return;
  std::array<ArtNetPort, MAX_NODE_PORTS> ports;
  const size_t length = record.listPorts(ports);
  size_t index = 0;
  for (const auto& [bindIndex, reply] : record.bindIndexes) {
    std::string name = reply.shortName();
    if (name.empty()) name = "ArtNet";
    for (size_t i = 0; i < portsOf(reply); ++i) {
      if (index >= length) {
        if (const auto heldBack = portWarnings_.admit()) {
          OVPLOG_WARNING << device->getId() << " " << device->getDisplayName()
                         << " portBufferIndex " << index << " >= portCount " << length
                         << ", but encoded port count from pollReply is " << reply.numPorts()
                         << ", will not populate ports" << suppressedNote(*heldBack);
        }
        break;
      }
      const ArtNetPort& port = ports[index];
      const bool output = port.direction == ArtNetPort::Output;
      const Protocol protocol =
          output && (port.goodOutputA & 0x01) != 0 ? Protocol::SACN : Protocol::ARTNET;
      const uint16_t universe = output ? port.outputPortAddress() : port.inputPortAddress();
      const UnifiedDevice::PortInformation description(name, output, protocol, universe, {},
                                                       &unified_, device);
      const auto number = uint16_t(index++);
      if (device->getPort(number) != nullptr) {
        describePort(*device, number, description);
      } else if (!device->addPort(number, description)) {
        if (const auto heldBack = portWarnings_.admit()) {
          OVPLOG_WARNING << "Failed to add ArtNet port " << number << " to device " << text(ip)
                         << suppressedNote(*heldBack);
        }
      }
    }
  }
}

uint8_t ArtNetUnifiedDeviceHelper::findPortNumberForBindIndex(UnifiedDevice* device,
                                                              uint8_t bindIndex, uint8_t port) {
  auto table = nodes_.lock();
  const util::DeviceInfoBase* info =
      device != nullptr ? device->getDeviceInfo(Protocol::ARTNET) : nullptr;
  if (info == nullptr) return bindIndex;
  const ArtNetRemoteDeviceInfo* node = nullptr;
  for (const auto& [id, record] : nodes_.getRemoteDevices()) {
    if (static_cast<const util::DeviceInfoBase*>(&record) == info) node = &record;
  }
  if (node == nullptr) return bindIndex;
  size_t sum = 0;
  for (const auto& [index, reply] : node->bindIndexes) {
    const size_t count = portsOf(reply);
    if (index == bindIndex) {
      if (port >= 1 && port <= count) return uint8_t(sum + port - 1);
      if (const auto heldBack = todPortWarnings_.admit()) {
        OVPLOG_WARNING << "ArtTodData port " << int(port) << " is outside bindIndex "
                       << int(bindIndex) << " port count " << count << suppressedNote(*heldBack);
      }
      return uint8_t(sum);
    }
    sum += count;
  }
  // Once per UID a table lists: a table of hundreds would log hundreds of these.
  if (const auto heldBack = todPortWarnings_.admit()) {
    OVPLOG_WARNING << "Could not map bindIndex " << int(bindIndex)
                   << " to port number, using bindIndex as fallback" << suppressedNote(*heldBack);
  }
  return bindIndex;
}

void ArtNetUnifiedDeviceHelper::createUnifiedDeviceForRdmDevice(const RdmUid& uid,
                                                                const ArtNetTodEntry& route,
                                                                const RdmUid& gatewayUid) {
  auto table = nodes_.lock();
  Hold hold(*this);
  if (!route.advertisers.empty()) {
    if (gatewayUid.isZero() || gatewayUid != uid) {
      createAsChildRdmDevice(uid, route);
    } else if (UnifiedDevice* gateway = findArtNetDeviceByIp(route.gateway)) {
      addRdmInfoToDevice(gateway, uid, route.gateway, route.lastSeen);
    } else {
      OVPLOG_WARNING << "Could not find existing ArtNet device " << text(route.gateway)
                     << " to add RDM protocol for UID " << text(uid);
    }
    return;
  }
  // The last route is gone: the device goes offline unless another transport reaches it.
  UnifiedDevice* device = unified_.findByRdmUid(uid);
  if (device == nullptr) return;
  util::DeviceInfoBase* rdm = device->getDeviceInfo(Protocol::RDM);
  if (rdm == nullptr) return;
  // Listed by one table only, never again and never answering: nothing showed that it was real.
  if (!route.confirmed() && rdm->unconfirmed && isRdmOnlyChild(*device)) {
    unified_.removeDevice(nullptr, device);
    return;
  }
  rdm->state = reachedBy(*device, Protocol::LLRP) || reachedBy(*device, Protocol::RDMNET)
                   ? util::DeviceInfoBase::Answering
                   : util::DeviceInfoBase::Silent;
}

void ArtNetUnifiedDeviceHelper::createAsChildRdmDevice(const RdmUid& uid,
                                                       const ArtNetTodEntry& route) {
  const IPv4 gateway = route.gateway;
  UnifiedDevice* parent = findArtNetDeviceByIp(gateway);
  if (parent == nullptr) {
    if (ArtNetRemoteDeviceInfo* record = nodes_.findDeviceByIp(gateway)) {
      createOrUpdateUnifiedDevicePortsForDevice(ArtNetDeviceIdentifier{gateway}, *record);
      parent = findArtNetDeviceByIp(gateway);
    }
  }
  if (parent == nullptr) {
    OVPLOG_WARNING << "Failed to find parent ArtNet device " << text(gateway) << " for RDM child "
                   << text(uid);
    return;
  }
  UnifiedDevice* child = unified_.findByRdmUid(uid);
  const bool created = child == nullptr;
  if (created) {
    child = createAndStoreUnifiedDevice(
        UnifiedDeviceId(UnifiedDeviceId::generateUuid(), IPv4(), uid, zeroCid()));
  }
  if (child == nullptr) return;  // a full model logs itself
  if (!addRdmInfoToDevice(child, uid, gateway, route.lastSeen)) {
    OVPLOG_WARNING << "Failed to add RDM protocol to new device for UID " << text(uid);
  }
  // A UID one table listed is as good as that datagram until an RDM answer, or a second table
  // from a confirmed gateway (a forged node can send its table twice at once).
  ArtNetRemoteDeviceInfo* node = nodes_.findDeviceByIp(gateway);
  const bool realGateway = node != nullptr && !node->unconfirmed;
  if (RdmDevice* record = rdmTable() != nullptr ? rdmTable()->getRemoteDevice(uid) : nullptr) {
    if (route.confirmed() && realGateway) {
      record->unconfirmed = false;
    } else if (created) {
      record->unconfirmed = true;
    }
    // An RDM answer to our request came through the gateway: the gateway is real too.
    if (!record->unconfirmed && node != nullptr) node->unconfirmed = false;
  }
  // Merged into its gateway (its label is the gateway's name): there is no child to attach.
  if (child == parent) return;

  const IPv4 oldIp = child->getId().getIp();
  if (oldIp != gateway && !gateway.isEmpty()) {
    child->setIp(gateway);
    if (!oldIp.isEmpty()) unified_.setDeviceIp(child, oldIp, gateway);
    OVPLOG_INFO << "Updated IP for merged device " << text(uid) << " from " << text(oldIp) << " to "
                << text(gateway);
  }

  const uint8_t advertisedPort = route.hasPreferred ? route.preferred.port : 1;
  const uint16_t port = findPortNumberForBindIndex(parent, route.bindIndex, advertisedPort);
  std::optional<UnifiedDevice::PortInformation> description;
  if (const UnifiedDevice::PortInformation* existing = parent->getPort(port))
    description = *existing;
  UnifiedDevice* oldParent = child->getParent();
  if (!parent->addChild(port, child)) {
    OVPLOG_WARNING << "Failed to attach RDM child " << text(uid) << " to ArtNet parent "
                   << text(gateway) << " on port " << port;
    return;
  }
  if (description) describePort(*parent, port, *description);
  if (oldParent != nullptr && oldParent != parent) {
    OVPLOG_INFO << "Reparented RDM device " << text(uid) << " from ArtNet parent "
                << oldParent->getId() << " to " << parent->getId() << " via " << text(gateway)
                << " bindIndex=" << int(route.bindIndex) << " port=" << int(advertisedPort);
  } else if (oldParent == nullptr) {
    if (const auto heldBack = discoveryNotes_.admit()) {
      OVPLOG_INFO << "RDM device " << text(uid) << " now hangs under ArtNet parent "
                  << text(gateway) << " on port " << port << suppressedNote(*heldBack);
    }
  }
}

bool ArtNetUnifiedDeviceHelper::addRdmInfoToDevice(UnifiedDevice* device, const RdmUid& uid,
                                                   IPv4 gateway, int64_t time) {
  if (rdmTable() == nullptr) {
    OVPLOG_WARNING << "Could not find an RDM manager for UID " << text(uid);
    return false;
  }
  RdmDevice* record = findOrCreateRdmRecord(uid);
  if (record == nullptr || device == nullptr) return false;  // a full table logs itself
  noteRoute(*record, time);
  if (device->hasProtocol(Protocol::RDM)) return true;
  if (!device->addDevice(Protocol::RDM, record)) {
    OVPLOG_WARNING << "Failed to add RDM protocol to LLRP-discovered device during merge";
    return false;
  }
  OVPLOG_INFO << "Added RDM protocol to device " << text(gateway) << " for UID " << text(uid);
  return true;
}

void ArtNetUnifiedDeviceHelper::handleIpChange(IPv4 oldIp, IPv4 newIp) {
  auto table = nodes_.lock();
  auto lock = unified_.lock();
  UnifiedDevice* device = findArtNetDeviceByIp(oldIp);
  if (device == nullptr) {
    OVPLOG_WARNING << "Could not find UnifiedDevice with old IP " << text(oldIp)
                   << " during IP change";
    return;
  }
  device->setIp(newIp);
  const bool indexed = unified_.setDeviceIp(device, oldIp, newIp);
  OVPLOG_INFO << "Updating UnifiedDevice IP from " << text(oldIp) << " to " << text(newIp)
              << " (UUID: " << device->getId().getUuidString() << ")";
  if (!indexed) {
    OVPLOG_WARNING << "Failed to update IP index in UnifiedDeviceManager for device "
                   << device->getId() << " from " << text(oldIp) << " to " << text(newIp);
  }
}

void ArtNetUnifiedDeviceHelper::handleRdmFieldResponse(const RdmUid& uid, uint16_t pid,
                                                       const void* data, size_t size) {
  if (pid != PID_DEVICE_LABEL) return;
  // The parent's long name lives in the node table's record.
  auto table = nodes_.lock();
  auto lock = unified_.lock();
  if (data == nullptr || size == 0) {
    OVPLOG_DEBUG << "Empty device label data for RDM device " << text(uid);
    return;
  }
  const char* bytes = static_cast<const char*>(data);
  const std::string label(bytes, strnlen(bytes, size));
  if (label.empty()) {
    OVPLOG_DEBUG << "Empty device label for RDM device " << text(uid);
    return;
  }
  OVPLOG_INFO << "RDM Device Label for " << text(uid) << ": '" << label << "'";

  UnifiedDevice* child = unified_.findByRdmUid(uid);
  if (child == nullptr || child->hasProtocol(Protocol::ARTNET)) return;
  UnifiedDevice* parent = child->getParent();
  if (parent == nullptr) return;
  const auto* node = dynamic_cast<const ArtNetDeviceInfo*>(parent->getDeviceInfo(Protocol::ARTNET));
  if (node == nullptr || node->longNameText() != label) return;

  OVPLOG_INFO << "Merging RDM device " << text(uid)
              << " into ArtNet parent based on matching label '" << label << "'";
  util::DeviceInfoBase* rdm = child->getDeviceInfo(Protocol::RDM);
  unified_.removeDevice(parent, child);
  const RdmUid oldUid = parent->getId().getRdmUid();
  parent->setRdmUid(uid);
  unified_.setDeviceRdmUid(parent, oldUid, uid);
  if (rdm == nullptr) return;
  if (parent->hasProtocol(Protocol::RDM)) {
    parent->setDeviceInfo(Protocol::RDM, rdm);
  } else {
    parent->addDevice(Protocol::RDM, rdm);
  }
}
