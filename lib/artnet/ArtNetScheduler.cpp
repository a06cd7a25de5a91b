#include "ArtNetScheduler.h"

#include <algorithm>
#include <cstring>

#include "ArtNetPacketImages.h"
#include "ArtRdmMembers.h"
#include "IStatisticsReporter.h"
#include "OVConfig.h"
#include "OVLogging.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVSocketManager.h"
#include "OVSystemTimeInterface.h"
#include "OVUdpSocket.h"

namespace {
constexpr const char* kProtocol = "ArtNet";

uint64_t absoluteDistance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }
}  // namespace

ArtNetScheduler::ArtNetScheduler(Clock clock, OVSocketManager& sockets,
                                 int32_t minPacketDelayPerIpMs, IStatisticsReporter* statistics,
                                 OVNetworkLinkManagerInterface* links)
    : clock_(std::move(clock)),
      sockets_(sockets),
      statistics_(statistics),
      links_(links),
      spacing_(uint64_t(std::max(minPacketDelayPerIpMs, 0)) * 1000),
      spacingEnabled_(minPacketDelayPerIpMs > 0),
      recurring_(),
      ipTracking_() {}

ArtNetScheduler::ArtNetScheduler(const OVSystemTimeInterface& clock, OVSocketManager& sockets,
                                 int32_t minPacketDelayPerIpMs, IStatisticsReporter* statistics,
                                 OVNetworkLinkManagerInterface* links)
    : ArtNetScheduler([&clock] { return clock.nowMicros(); }, sockets, minPacketDelayPerIpMs,
                      statistics, links) {}

ArtNetScheduler::~ArtNetScheduler() {
  std::lock_guard lock(mutex_);
  ipTracking_.clear();
  recurring_.clear();
  queue_.clear();
}

int32_t ArtNetScheduler::configuredMinPacketDelayMs() {
  return OVConfig::instance().getArtnetMinPacketDelayPerIpMs();
}

void ArtNetScheduler::setStatisticsReporter(IStatisticsReporter* statistics) {
  std::lock_guard lock(mutex_);
  statistics_ = statistics;
}

uint64_t ArtNetScheduler::now() const {
  const int64_t value = clock_();
  return value < 0 ? 0 : uint64_t(value);
}

uint64_t ArtNetScheduler::adjustTimestampForIpDelay(uint64_t time, IPv4 ip) {
  std::lock_guard lock(mutex_);
  return adjustLocked(time, ip);
}

void ArtNetScheduler::noteTrackingFull() {
  // Replies to many addresses keep the map full for as long as they last.
  if (const auto heldBack = trackingFull_.admit()) {
    OVPLOG_WARNING << "IP tracking map full, delay enforcement may be incomplete"
                   << suppressedNote(*heldBack);
  }
}

uint64_t ArtNetScheduler::adjustLocked(uint64_t time, IPv4 ip) {
  if (!spacingEnabled_ || ip.isEmpty()) return time;
  uint64_t t = time;
  if (const uint64_t* granted = ipTracking_.findValue(ip.value()))
    t = std::max(t, *granted + spacing_);
  for (const auto& [due, packet] : queue_) {
    if (packet.destination != ip) continue;
    if (due >= t && due - t < spacing_) t = due + spacing_;
  }
  for (const auto& [id, info] : recurring_) {
    if (info.packet.destination != ip) continue;
    if (absoluteDistance(info.nextDue, t) < spacing_) t = info.nextDue + spacing_;
  }
  if (uint64_t* granted = ipTracking_.findValue(ip.value())) {
    *granted = t;
  } else if (!ipTracking_.add(ip.value(), t)) {
    noteTrackingFull();
  }
  return t;
}

uint64_t ArtNetScheduler::earliestGapLocked(uint64_t time, IPv4 ip) {
  if (!spacingEnabled_ || ip.isEmpty()) return time;
  uint64_t* granted = ipTracking_.findValue(ip.value());
  uint64_t t = time;
  if (granted != nullptr) {
    // A granted time still ahead belongs to a queued packet, checked below; the packets
    // already sent left at the latest now.
    const uint64_t current = now();
    t = std::max(t, std::min(*granted, current) + spacing_);
  }
  // Each push passes one packet for good; repeat until a walk moves nothing.
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& [due, packet] : queue_) {
      if (packet.destination == ip && absoluteDistance(due, t) < spacing_) {
        t = due + spacing_;
        moved = true;
      }
    }
    for (const auto& [id, info] : recurring_) {
      if (info.packet.destination == ip && absoluteDistance(info.nextDue, t) < spacing_) {
        t = info.nextDue + spacing_;
        moved = true;
      }
    }
  }
  if (granted != nullptr) {
    *granted = std::max(*granted, t);
  } else if (!ipTracking_.add(ip.value(), t)) {
    noteTrackingFull();
  }
  return t;
}

bool ArtNetScheduler::enqueueLocked(uint64_t time, std::span<const uint8_t> image, IPv4 destination,
                                    OVNetworkLinkInterface* link) {
  if (queue_.size() >= MAX_QUEUED_PACKETS || image.size() > MAX_PACKET_SIZE) return false;
  auto entry = queue_.emplace(time, ScheduledPacket{});
  ScheduledPacket& packet = entry->second;
  std::copy(image.begin(), image.end(), packet.data.begin());
  packet.length = uint16_t(image.size());
  packet.destination = destination;
  packet.link = link;
  return true;
}

bool ArtNetScheduler::schedule(uint64_t time, std::span<const uint8_t> image, IPv4 destination,
                               OVNetworkLinkInterface* link, Spacing spacing, uint64_t* dueTime) {
  std::lock_guard lock(mutex_);
  // A packet that cannot be queued must not reserve a slot in the spacing.
  if (queue_.size() >= MAX_QUEUED_PACKETS || image.size() > MAX_PACKET_SIZE) return false;
  const uint64_t due = spacing == Spacing::PerDestination ? adjustLocked(time, destination)
                       : spacing == Spacing::EarliestGap  ? earliestGapLocked(time, destination)
                                                          : time;
  if (!enqueueLocked(due, image, destination, link)) return false;
  if (dueTime) *dueTime = due;
  return true;
}

bool ArtNetScheduler::scheduleArtRdmPacket(IPv4 destination, OVNetworkLinkInterface* link,
                                           ArtNetUniverseAddress address,
                                           std::span<const uint8_t> rdm) {
  if (rdm.empty()) return false;
  const ArtRdmMembers members(address.net(), address.address(), rdm);
  return schedule(now(), members.bytes(), destination, link, Spacing::PerDestination);
}

uint64_t ArtNetScheduler::scheduleArtRdmAt(uint64_t delayMicros, IPv4 ip, uint8_t net,
                                           uint8_t address, std::span<const uint8_t> rdm,
                                           Spacing spacing) {
  return scheduleArtRdmAtVia(delayMicros, ip, net, address, rdm, nullptr, spacing);
}

uint64_t ArtNetScheduler::scheduleArtRdmAtVia(uint64_t delayMicros, IPv4 ip, uint8_t net,
                                              uint8_t address, std::span<const uint8_t> rdm,
                                              OVNetworkLinkInterface* link, Spacing spacing) {
  const ArtRdmMembers members(net, address, rdm);
  uint64_t due = 0;
  if (!schedule(now() + delayMicros, members.bytes(), ip, link, spacing, &due)) {
    return 0;
  }
  return due;
}

int32_t ArtNetScheduler::addRecurringArtPoll(uint64_t interval, IPv4 destination, uint8_t flags,
                                             uint8_t diagPriority, uint16_t estaMan, uint16_t oem) {
  RecurringPacketInfo info;
  const artnet::ArtPollImage poll = artnet::buildArtPoll(flags, diagPriority, estaMan, oem);
  std::memcpy(info.packet.data.data(), poll.data(), poll.size());
  info.packet.length = uint16_t(poll.size());
  info.packet.destination = destination;
  info.interval = interval;
  info.nextDue = now() + interval;
  std::lock_guard lock(mutex_);
  const int32_t id = nextRecurringId_++;
  if (!recurring_.add(id, info)) return -1;
  return id;
}

void ArtNetScheduler::removeRecurring(int32_t id) {
  std::lock_guard lock(mutex_);
  recurring_.removeKey(id);
}

void ArtNetScheduler::report(const ScheduledPacket& packet, IStatisticsReporter* statistics) {
  const uint16_t opCode = artnet::readOpCode(packet.bytes());
  if (opCode == artnet::OP_RDM)
    ArtRdmMembers::logOutgoingPacket(packet.bytes(), packet.destination);
  if (statistics == nullptr) return;
  switch (opCode) {
    case artnet::OP_POLL:
      statistics->recordPollSent(kProtocol);
      break;
    case artnet::OP_TOD_REQUEST:
      statistics->recordPacketSent(kProtocol, "TodRequest");
      break;
    case artnet::OP_TOD_DATA:
      statistics->recordPacketSent(kProtocol, "TodData");
      break;
    case artnet::OP_RDM:
      statistics->recordPacketSent(kProtocol, "Rdm");
      break;
    case artnet::OP_IP_PROG:
      statistics->recordPacketSent(kProtocol, "IpProg");
      break;
    default:
      break;
  }
}

void ArtNetScheduler::sendRecurring(OVUdpSocket& socket, const ScheduledPacket& packet) {
  if (!packet.destination.isEmpty()) {
    socket.sendPacket(packet.destination, artnet::ARTNET_PORT, packet.bytes(), packet.link);
    return;
  }
  OVNetworkLinkManagerInterface* links =
      links_ != nullptr ? links_ : OVNetworkLinkManagerInterface::getInstance();
  if (links == nullptr) return;
  for (OVNetworkLinkInterface* link : links->getEnabledLinks()) {
    const IPv4 broadcast = link->getBroadcastAddress();
    if (broadcast.isEmpty()) continue;
    socket.sendPacket(broadcast, artnet::ARTNET_PORT, packet.bytes(), link);
  }
}

void ArtNetScheduler::tick() {
  OVUdpSocket* socket = sockets_.findSocket(artnet::ARTNET_PORT);
  if (socket == nullptr) return;
  // Due packets are taken out under the lock and sent after it: a send reaches the socket
  // and link locks, which rank above this leaf lock.
  std::vector<ScheduledPacket> oneShot;
  std::vector<ScheduledPacket> recurring;
  IStatisticsReporter* statistics = nullptr;
  {
    std::lock_guard lock(mutex_);
    statistics = statistics_;
    while (!queue_.empty() && queue_.begin()->first <= now()) {
      oneShot.push_back(queue_.begin()->second);
      queue_.erase(queue_.begin());
    }
    const uint64_t current = now();
    for (auto& [id, info] : recurring_) {
      if (current < info.nextDue) continue;
      info.nextDue += info.interval;
      recurring.push_back(info.packet);
    }
    if (spacingEnabled_ && ++ticksSincePrune_ > PRUNE_AFTER_TICKS) {
      pruneIpTracking(current);
      ticksSincePrune_ = 0;
    }
  }
  for (const ScheduledPacket& packet : oneShot) {
    report(packet, statistics);
    socket->sendPacket(packet.destination, artnet::ARTNET_PORT, packet.bytes(), packet.link);
  }
  for (const ScheduledPacket& packet : recurring) {
    report(packet, statistics);
    sendRecurring(*socket, packet);
  }
}

void ArtNetScheduler::pruneIpTracking(uint64_t current) {
  const uint64_t window = 2 * spacing_;
  const uint64_t threshold = window < current ? current - window : 0;
  std::vector<uint32_t> stale;
  for (const auto& [address, granted] : ipTracking_) {
    if (stale.size() == MAX_TRACKED_ADDRESSES) break;
    if (granted < threshold) stale.push_back(address);
  }
  for (uint32_t address : stale) ipTracking_.removeKey(address);
}

size_t ArtNetScheduler::queuedCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::vector<std::pair<uint64_t, ArtNetScheduler::ScheduledPacket>> ArtNetScheduler::queuedPackets()
    const {
  std::lock_guard lock(mutex_);
  return {queue_.begin(), queue_.end()};
}

std::vector<std::pair<uint32_t, uint64_t>> ArtNetScheduler::trackedAddresses() const {
  std::lock_guard lock(mutex_);
  return {ipTracking_.begin(), ipTracking_.end()};
}

size_t ArtNetScheduler::recurringCount() const {
  std::lock_guard lock(mutex_);
  return recurring_.size();
}
