#include "ArtNetRemoteDeviceManager.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "ArtIpProgReplyMembers.h"
#include "ArtNetPacketImages.h"
#include "ArtNetScheduler.h"
#include "OVConfig.h"
#include "OVLogging.h"
#include "OVSocketManager.h"
#include "OVSystemTimeInterface.h"
#include "StringFunctions.h"
#include "UnifiedDeviceManager.h"

namespace {
// ArtIpProgReply fields.
constexpr size_t PROG_IP = ArtIpProgReplyMembers::PROG_IP;
constexpr size_t PROG_SM = ArtIpProgReplyMembers::PROG_SM;
constexpr size_t STATUS = ArtIpProgReplyMembers::STATUS;
constexpr size_t PROG_DG = ArtIpProgReplyMembers::PROG_DG;
constexpr uint8_t STATUS_DHCP = ArtIpProgReplyMembers::STATUS_DHCP_ENABLED;
constexpr uint8_t STATUS1_RDM_CAPABLE = 0x02;
}  // namespace

static_assert(ArtNetRemoteDeviceManager::NODE_CAPACITY ==
              UnifiedDeviceManager::kUnifiedDeviceCapacity);

ArtNetRemoteDeviceManager::ArtNetRemoteDeviceManager(ArtNetScheduler* scheduler,
                                                     const OVConfig* config)
    : scheduler_(scheduler), config_(config != nullptr ? config : &OVConfig::instance()) {}

ArtNetRemoteDeviceManager::~ArtNetRemoteDeviceManager() {
  std::lock_guard guard(mutex_);
  deviceSeen_ = nullptr;
  ipChanged_ = nullptr;
  rdmDeviceFound_ = nullptr;
  routeChanged_ = nullptr;
  pollReplyListeners_.clear();
  ipProgReplyListeners_.clear();
  tod_.reset();
  devices_.clear();
}

bool ArtNetRemoteDeviceManager::isOwnAddress(IPv4 ip, const ConnectionInfo& connection) const {
  if (isLocalOrIgnoredAddress(ip, connection.localIp)) return true;
  if (!local_.connection.sourceIp.isEmpty() && ip == local_.connection.sourceIp) return true;
  const IPv4 ownImage = local_.reply.ip();
  return !ownImage.isEmpty() && ip == ownImage;
}

void ArtNetRemoteDeviceManager::handleArtPollReply(const ArtPollReplyMembers* reply,
                                                   const ArtNetConnectionInfo& connection) {
  if (shuttingDown() || reply == nullptr) return;
  if (clock_ == nullptr) {
    OVPLOG_WARNING << "Called handleArtPollReply while timeInterface is nullptr";
    return;
  }
  const IPv4 source = connection.sourceIp;
  {
    std::lock_guard guard(mutex_);
    if (isOwnAddress(source, connection) || isOwnAddress(reply->ip(), connection)) return;
  }
  const int64_t now = clock_->nowMicros();
  std::unique_lock guard(mutex_);
  auto it = devices_.find(source);
  if (it == devices_.end()) {
    it = insertRecord(source, now, "new ArtNet device");
    if (it == devices_.end()) return;
    if (const auto heldBack = discoveries_.admit()) {
      OVPLOG_INFO << "ArtNet device discovered: " << StringFunctions::ipv4ToString(source) << " ("
                  << reply->shortName() << ")" << suppressedNote(*heldBack);
    }
  }
  ArtNetRemoteDeviceInfo& record = it->second;
  record.info().updateFromPollReply(*reply);
  record.connection() = connection;
  noteHeard(record, now);
  record.state = util::DeviceInfoBase::Answering;
  record.sourceOnly = false;
  record.sourceOnlyReason.clear();
  if (deviceSeen_) deviceSeen_(it->first, record);

  if (config_->getArtnetTodrequestEnabled()) {
    for (const auto& [bindIndex, stored] : record.bindIndexes) {
      if ((stored.data[ArtPollReplyMembers::STATUS1] & STATUS1_RDM_CAPABLE) == 0) continue;
      if (now - record.lastTodRequest > TOD_REQUEST_INTERVAL_MICROS) {
        sendTodRequest(source);
        record.lastTodRequest = now;
      } else if (now - record.lastTodControl > TOD_CONTROL_INTERVAL_MICROS) {
        sendTodControl(source);
        record.lastTodControl = now;
      }
      break;
    }
  }
  // Listeners (the command coordinator) hear of the reply with no table lock held: the
  // coordinator's lock comes before this one.
  const std::vector<PollReplyListener> listeners = pollReplyListeners_;
  guard.unlock();
  for (const PollReplyListener& listener : listeners) listener(*reply);
}

template <class Send>
void ArtNetRemoteDeviceManager::forEachPortAddress(ArtNetRemoteDeviceInfo& record,
                                                   const char* packetName, Send&& send) {
  std::set<std::pair<uint8_t, uint8_t>> taken;
  for (const auto& [bindIndex, reply] : record.bindIndexes) {
    const uint16_t numPorts = reply.numPorts();
    if (numPorts < 1 || numPorts > 4) {
      OVPLOG_INFO << "Refusing to send " << packetName
                  << " to Device with Number of ports outside of spec: " << numPorts;
      continue;
    }
    const uint8_t net = reply.data[ArtPollReplyMembers::NET_SWITCH] & 0x7F;
    for (uint16_t i = 0; i < numPorts; ++i) {
      const uint8_t address = uint8_t(reply.data[ArtPollReplyMembers::SUB_SWITCH] * 16 +
                                      (reply.data[ArtPollReplyMembers::SW_OUT + i] & 0x0F));
      if (taken.insert({net, address}).second) send(net, address);
    }
  }
}

void ArtNetRemoteDeviceManager::sendTodRequest(IPv4 ip) {
  std::lock_guard guard(mutex_);
  auto it = devices_.find(ip);
  if (it == devices_.end() || scheduler_ == nullptr) return;
  std::map<uint8_t, std::vector<uint8_t>> addressesByNet;
  forEachPortAddress(it->second, "ArtTodRequest",
                     [&](uint8_t net, uint8_t address) { addressesByNet[net].push_back(address); });
  OVNetworkLinkInterface* link = it->second.connection().link;
  for (const auto& [net, addresses] : addressesByNet) {
    const auto image = artnet::buildArtTodRequest(net, addresses);
    scheduler_->schedule(scheduler_->now(), image, ip, link,
                         ArtNetScheduler::Spacing::PerDestination);
  }
}

void ArtNetRemoteDeviceManager::sendTodControl(IPv4 ip) {
  std::lock_guard guard(mutex_);
  auto it = devices_.find(ip);
  if (it == devices_.end() || scheduler_ == nullptr) return;
  const bool flush = config_->getArtnetTodcontrolAtcFlushEnabled();
  const bool incrementalOn = config_->getArtnetTodcontrolAtcInconEnabled();
  OVNetworkLinkInterface* link = it->second.connection().link;
  forEachPortAddress(it->second, "ArtTodControl", [&](uint8_t net, uint8_t address) {
    for (auto [enabled, command] :
         {std::pair{flush, artnet::ATC_FLUSH}, std::pair{incrementalOn, artnet::ATC_INC_ON}}) {
      if (!enabled) continue;
      const auto image = artnet::buildArtTodControl(net, command, address);
      scheduler_->schedule(scheduler_->now(), image, ip, link,
                           ArtNetScheduler::Spacing::PerDestination);
    }
  });
}

void ArtNetRemoteDeviceManager::noteIpProgSent(IPv4 node) {
  if (clock_ == nullptr) return;
  const int64_t now = clock_->nowMicros();
  std::lock_guard guard(mutex_);
  if (auto it = devices_.find(node); it != devices_.end()) it->second.lastIpProgSent = now;
}

void ArtNetRemoteDeviceManager::handleArtIpProgReply(std::span<const uint8_t> reply,
                                                     const ArtNetConnectionInfo& connection) {
  if (shuttingDown()) return;
  if (clock_ == nullptr) {
    OVPLOG_WARNING << "Called handleArtIpProgReply while timeInterface is nullptr";
    return;
  }
  if (reply.size() < PROG_DG + 4) {
    OVPLOG_ERROR << "ArtIpProgReply members is nullptr";
    return;
  }
  const IPv4 source = connection.sourceIp;
  const IPv4 progIp = artnet::readIpv4(&reply[PROG_IP]);
  const IPv4 progSm = artnet::readIpv4(&reply[PROG_SM]);
  const IPv4 progDg = artnet::readIpv4(&reply[PROG_DG]);
  const bool dhcp = (reply[STATUS] & STATUS_DHCP) != 0;
  OVPLOG_INFO << "ArtIpProgReply received from " << StringFunctions::ipv4ToString(progIp)
              << ", subnet: " << StringFunctions::ipv4ToString(progSm)
              << ", gateway: " << StringFunctions::ipv4ToString(progDg)
              << ", DHCP: " << (dhcp ? "enabled" : "disabled");
  const int64_t now = clock_->nowMicros();

  std::unique_lock guard(mutex_);
  ArtNetRemoteDeviceInfo* record = findDeviceByIp(source);
  if (record == nullptr) {
    if (const auto heldBack = unknownIpProgReplies_.admit()) {
      OVPLOG_WARNING << "Received ArtIpProgReply for " << StringFunctions::ipv4ToString(progIp)
                     << " but no matching remote device exists" << suppressedNote(*heldBack);
    }
  } else {
    // Only a reply to our own ArtIpProg may change the node's address: anyone on the show
    // network can send an ArtIpProgReply.
    const bool asked =
        record->lastIpProgSent != 0 && now - record->lastIpProgSent <= IP_PROG_REPLY_WINDOW_MICROS;
    if (progIp != source && !asked) {
      if (const auto heldBack = unaskedIpProgReplies_.admit()) {
        OVPLOG_WARNING << "Ignoring ArtIpProgReply from " << StringFunctions::ipv4ToString(source)
                       << " for " << StringFunctions::ipv4ToString(progIp)
                       << ": no ArtIpProg was sent to it" << suppressedNote(*heldBack);
      }
    } else if (progIp == source || changeIp(source, progIp)) {
      record->network.ip = progIp;
      record->network.mask = progSm;
      record->network.gateway = progDg;
      record->network.dhcp = dhcp;
      record->network.broadcast = IPv4::broadcastFor(progIp, progSm);
    }
  }
  const std::vector<IpProgReplyListener> listeners = ipProgReplyListeners_;
  guard.unlock();
  for (const IpProgReplyListener& listener : listeners) listener(reply, source);
}

namespace {
bool sameConnection(const ConnectionInfo& a, const ConnectionInfo& b) {
  return a.sourceIp == b.sourceIp && a.localIp == b.localIp && a.localIpKnown == b.localIpKnown &&
         a.sourcePort == b.sourcePort && a.localPort == b.localPort && a.link == b.link &&
         a.destinationIp == b.destinationIp && a.destinationIsLocal == b.destinationIsLocal;
}
}  // namespace

void ArtNetRemoteDeviceManager::observeSourceOnlyArtNetDevice(IPv4 source,
                                                              const ConnectionInfo& connection,
                                                              std::string_view reason) {
  if (shuttingDown() || source.isEmpty()) return;
  const int64_t now = clock_ != nullptr ? clock_->nowMicros() : 0;
  std::lock_guard guard(mutex_);
  if (isOwnAddress(source, connection)) return;
  auto it = devices_.find(source);
  if (it != devices_.end() && it->second.sourceOnly) {
    // A show sends thousands of frames a second from one source: the same record is
    // rewritten only when the datagram says something new.
    ArtNetRemoteDeviceInfo& record = it->second;
    const bool unchanged = record.state == util::DeviceInfoBase::Silent &&
                           record.network.ip == source && record.sourceOnlyReason == reason &&
                           sameConnection(record.connection(), connection) &&
                           now - record.sourceOnlyRefreshed < SOURCE_ONLY_REFRESH_MICROS &&
                           now >= record.sourceOnlyRefreshed;
    const bool wasUnconfirmed = record.unconfirmed;
    if (unchanged) {
      noteHeard(record, now);
      if (record.unconfirmed == wasUnconfirmed) return;
    }
  }
  if (it == devices_.end()) {
    it = insertRecord(source, now, "source-only Art-Net device");
    if (it == devices_.end()) return;
    if (const auto heldBack = discoveries_.admit()) {
      OVPLOG_INFO << "Source-only Art-Net device observed: "
                  << StringFunctions::ipv4ToString(source) << suppressedNote(*heldBack);
    }
  } else if (!it->second.sourceOnly) {
    return;
  }
  ArtNetRemoteDeviceInfo& record = it->second;
  record.connection() = ArtNetConnectionInfo(connection);
  record.connection().sourceIp = source;
  record.network.ip = source;
  record.estaManufacturer = 0;
  record.oem = 0;
  record.defaultResponderUid = RdmUid{};
  record.style = artnet::STYLE_CONTROLLER;
  noteHeard(record, now);
  record.state = util::DeviceInfoBase::Silent;
  record.sourceOnly = true;
  record.sourceOnlyReason = reason;
  record.sourceOnlyRefreshed = now;
  record.setShortNameText("Art-Net Source");
  record.setLongNameText("Art-Net Source");
  if (deviceSeen_) deviceSeen_(it->first, record);
}

ArtNetRemoteDeviceMap::iterator ArtNetRemoteDeviceManager::insertRecord(IPv4 source, int64_t now,
                                                                        const char* what) {
  if (devices_.size() >= NODE_CAPACITY && !evictTimedOutNode(now)) {
    if (const auto heldBack = tableFull_.admit()) {
      OVPLOG_WARNING << "Art-Net node table full (" << NODE_CAPACITY << " nodes): " << what << " "
                     << StringFunctions::ipv4ToString(source) << " refused"
                     << suppressedNote(*heldBack);
    }
    return devices_.end();
  }
  auto [inserted, ok] = devices_.try_emplace(ArtNetDeviceIdentifier{source});
  if (!ok) {
    OVPLOG_ERROR << "Failed to emplace " << what << " " << StringFunctions::ipv4ToString(source);
    return devices_.end();
  }
  return inserted;
}

// Records leave the table only when it is full: the node not heard for longest among those
// past their time-out makes room, with the devices it alone made. A flood that kept forged
// nodes answering past the confirmation span thus leaves no lasting block, while a node that
// still answers is never pushed out by a newcomer.
bool ArtNetRemoteDeviceManager::evictTimedOutNode(int64_t now) {
  const int64_t limit = int64_t(config_->getArtnetTimeoutMs()) * 1000;
  const auto oldest = util::longestUnheard(
      devices_, [&](const auto& entry) { return now - entry.second.lastSeen > limit; });
  if (oldest == devices_.end()) return false;
  if (const auto heldBack = evictions_.admit()) {
    OVPLOG_INFO << "Art-Net node table full: timed-out device "
                << StringFunctions::ipv4ToString(oldest->first.ip) << " ("
                << oldest->second.shortNameText() << ") removed to make room"
                << suppressedNote(*heldBack);
  }
  if (unified_ != nullptr) unified_->forgetDevicesOf(&oldest->second);
  devices_.erase(oldest);
  return true;
}

int64_t ArtNetRemoteDeviceManager::confirmSpanMicros() const {
  // Asked for every datagram of a source still unconfirmed: the setting is looked up again
  // only after the configuration was loaded again.
  const uint64_t generation = config_->generation();
  std::lock_guard guard(mutex_);
  if (!confirmSpan_ || confirmSpan_->first != generation) {
    confirmSpan_.emplace(
        generation, std::max(CONFIRM_GAP_MICROS, int64_t(config_->getArtnetTimeoutMs()) * 1000));
  }
  return confirmSpan_->second;
}

void ArtNetRemoteDeviceManager::noteHeard(ArtNetRemoteDeviceInfo& record, int64_t now) {
  if (record.firstHeard == 0) {
    record.firstHeard = now;
    record.unconfirmed = true;
  } else if (record.unconfirmed && now - record.firstHeard >= confirmSpanMicros()) {
    // Asked only while unconfirmed: a streaming source is heard thousands of times a second.
    record.unconfirmed = false;
  }
  record.lastSeen = now;
}

void ArtNetRemoteDeviceManager::setLogClock(const MonotonicNanos& clock) {
  std::lock_guard guard(mutex_);
  for (LogRateLimiter* limiter :
       {&tableFull_, &evictions_, &discoveries_, &unknownIpProgReplies_, &unaskedIpProgReplies_})
    limiter->setClock(clock);
  logClock_ = clock;
  if (tod_) tod_->setLogClock(clock);
}

void ArtNetRemoteDeviceManager::detachAndErase(ArtNetRemoteDeviceMap::iterator it) {
  if (unified_ != nullptr) unified_->detachDeviceInfo(&it->second);
  devices_.erase(it);
}

bool ArtNetRemoteDeviceManager::changeIp(IPv4 oldIp, IPv4 newIp) {
  std::lock_guard guard(mutex_);
  auto from = devices_.find(oldIp);
  if (from == devices_.end()) {
    OVPLOG_WARNING << "Could not update ArtNet device IP from "
                   << StringFunctions::ipv4ToString(oldIp) << " to "
                   << StringFunctions::ipv4ToString(newIp) << ": old device not found";
    return false;
  }
  if (oldIp == newIp) return true;
  if (auto at = devices_.find(newIp); at != devices_.end()) detachAndErase(at);
  // A node handle keeps the element where it is, so pointers to the record stay valid.
  auto node = devices_.extract(from);
  node.key() = ArtNetDeviceIdentifier{newIp};
  devices_.insert(std::move(node));
  if (ipChanged_) ipChanged_(oldIp, newIp);
  return true;
}

void ArtNetRemoteDeviceManager::checkDevicesForTimeouts(int64_t nowMicros) {
  const int64_t limit = int64_t(config_->getArtnetTimeoutMs()) * 1000;
  std::lock_guard guard(mutex_);
  for (auto it = devices_.begin(); it != devices_.end();) {
    auto& [id, record] = *it;
    if (nowMicros - record.lastSeen <= limit) {
      ++it;
      continue;
    }
    // Never heard across a time-out: the node and what it alone brought are forgotten, so a
    // flood of forged datagrams leaves nothing behind.
    if (record.unconfirmed) {
      if (const auto heldBack = discoveries_.admit()) {
        OVPLOG_INFO << "ArtNet device " << StringFunctions::ipv4ToString(id.ip) << " ("
                    << record.shortNameText()
                    << ") was not heard across a time-out and is forgotten"
                    << suppressedNote(*heldBack);
      }
      if (unified_ != nullptr) unified_->forgetDevicesOf(&record);
      it = devices_.erase(it);
      continue;
    }
    if (record.state != util::DeviceInfoBase::Silent) {
      record.state = util::DeviceInfoBase::Silent;
      OVPLOG_INFO << "ArtNet device " << StringFunctions::ipv4ToString(id.ip) << " ("
                  << record.shortNameText() << ") timed out";
    }
    ++it;
  }
  if (tod_) tod_->checkForTimeouts(nowMicros, config_->getArtnetTodTimeoutMs());
}

void ArtNetRemoteDeviceManager::todDataReceived(IPv4 source, OVNetworkLinkInterface* link,
                                                std::span<const uint8_t> packet) {
  std::lock_guard guard(mutex_);
  if (tod_) tod_->receivedTodData(source, link, packet);
}

ArtNetRemoteDeviceInfo* ArtNetRemoteDeviceManager::getRemoteDevice(
    const ArtNetDeviceIdentifier& id) {
  return findDeviceByIp(id.ip);
}

ArtNetRemoteDeviceInfo* ArtNetRemoteDeviceManager::findDeviceByIp(IPv4 ip) {
  std::lock_guard guard(mutex_);
  auto it = devices_.find(ip);
  return it == devices_.end() ? nullptr : &it->second;
}

void ArtNetRemoteDeviceManager::clearRemoteDevices() {
  std::lock_guard guard(mutex_);
  while (!devices_.empty()) detachAndErase(devices_.begin());
  if (tod_) tod_->clear();
}

bool ArtNetRemoteDeviceManager::findTodEntry(const RdmUid& uid, ArtNetTodEntry& out) const {
  std::lock_guard guard(mutex_);
  return tod_ && tod_->findRoute(uid, out);
}

bool ArtNetRemoteDeviceManager::hasTodEntry(const RdmUid& uid) const {
  std::lock_guard guard(mutex_);
  return tod_ && tod_->hasRoute(uid);
}

void ArtNetRemoteDeviceManager::forEachTodEntry(
    const std::function<bool(const RdmUid&, const ArtNetTodEntry&)>& predicate) const {
  std::lock_guard guard(mutex_);
  if (tod_) tod_->forEachRoute(predicate);
}

void ArtNetRemoteDeviceManager::ensureTodManager() {
  if (tod_) return;
  tod_ = std::make_unique<ArtNetTodManager>(devices_);
  tod_->setTimeInterface(clock_);
  tod_->setRdmDeviceFoundCallback(rdmDeviceFound_);
  tod_->setRouteChangedCallback(routeChanged_);
  if (logClock_) tod_->setLogClock(logClock_);
}

void ArtNetRemoteDeviceManager::setScheduler(ArtNetScheduler* scheduler) {
  std::lock_guard guard(mutex_);
  scheduler_ = scheduler;
}

void ArtNetRemoteDeviceManager::setTimeInterface(const OVSystemTimeInterface* clock) {
  std::lock_guard guard(mutex_);
  clock_ = clock;
  ensureTodManager();
  tod_->setTimeInterface(clock);
}

void ArtNetRemoteDeviceManager::setDeviceSeenCallback(DeviceSeen callback) {
  std::lock_guard guard(mutex_);
  deviceSeen_ = std::move(callback);
}

void ArtNetRemoteDeviceManager::setIpChangedCallback(IpChanged callback) {
  std::lock_guard guard(mutex_);
  ipChanged_ = std::move(callback);
}

void ArtNetRemoteDeviceManager::setTodEntryChangedCallback(
    ArtNetTodManager::RouteChanged callback) {
  std::lock_guard guard(mutex_);
  routeChanged_ = std::move(callback);
  ensureTodManager();
  tod_->setRouteChangedCallback(routeChanged_);
}

void ArtNetRemoteDeviceManager::setRdmDeviceFoundCallback(
    ArtNetTodManager::RdmDeviceFound callback) {
  std::lock_guard guard(mutex_);
  rdmDeviceFound_ = std::move(callback);
  if (tod_) tod_->setRdmDeviceFoundCallback(rdmDeviceFound_);
}

void ArtNetRemoteDeviceManager::setUnifiedDeviceManager(UnifiedDeviceManager* unified) {
  std::lock_guard guard(mutex_);
  unified_ = unified;
}

void ArtNetRemoteDeviceManager::addArtPollReplyListener(PollReplyListener listener) {
  std::lock_guard guard(mutex_);
  if (!listener) {
    OVPLOG_ERROR << "addArtPollReplyListener: empty listener";
    return;
  }
  pollReplyListeners_.push_back(std::move(listener));
}

void ArtNetRemoteDeviceManager::addArtIpProgReplyListener(IpProgReplyListener listener) {
  std::lock_guard guard(mutex_);
  if (!listener) {
    OVPLOG_ERROR << "addArtIpProgReplyListener: empty listener";
    return;
  }
  ipProgReplyListeners_.push_back(std::move(listener));
}

void ArtNetRemoteDeviceManager::setLocalDevice(const ArtPollReplyMembers& reply,
                                               const ArtNetConnectionInfo& connection) {
  std::lock_guard guard(mutex_);
  local_.reply = reply;
  local_.connection = connection;
}
