#pragma once

// Every Art-Net packet an engine sends leaves through its scheduler: one-shot packets due at
// a given time, a table of recurring packets (the periodic ArtPoll), and a minimum spacing
// between packets to one IPv4 address so that nodes are not flooded. The engine's tick
// calls `tick`, which hands due packets to the socket of UDP port 6454.
//
// A queued packet keeps the link to send it on, never a pointer to a node's connection
// record: the packet leaves up to several hundred milliseconds later, when that record may
// have been moved or erased. Links live as long as the link manager.
//
// Lock order: the scheduler lock is a leaf; nothing is called out of it. `tick` takes the
// due packets out under the lock and sends them after releasing it.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "ArtNetPacketLayout.h"
#include "ArtNetUniverseAddress.h"
#include "IPv4.h"
#include "LogRateLimiter.h"
#include "StaticMultimap.h"

class IStatisticsReporter;
class OVNetworkLinkInterface;
class OVNetworkLinkManagerInterface;
class OVSocketManager;
class OVSystemTimeInterface;

class ArtNetScheduler {
 public:
  static constexpr size_t MAX_PACKET_SIZE = 550;
  static constexpr size_t MAX_QUEUED_PACKETS = 100;
  static constexpr size_t MAX_RECURRING_PACKETS = 100;
  static constexpr size_t MAX_TRACKED_ADDRESSES = 100;
  static constexpr uint32_t PRUNE_AFTER_TICKS = 100;

  // Microseconds of the process clock.
  using Clock = std::function<int64_t()>;

  struct ScheduledPacket {
    std::array<uint8_t, MAX_PACKET_SIZE> data{};
    uint16_t length = 0;
    IPv4 destination;                        // 0: none
    OVNetworkLinkInterface* link = nullptr;  // the sending link; null lets the socket choose

    std::span<const uint8_t> bytes() const { return std::span(data).first(length); }
  };

  struct RecurringPacketInfo {
    ScheduledPacket packet;
    uint64_t interval = 0;
    uint64_t nextDue = 0;
  };

  // Whether `schedule` applies the per-address spacing to the time asked. PerDestination
  // places the packet behind the latest time granted to the address; EarliestGap places it
  // in the first free span that keeps the spacing to every packet queued for the address
  // and to the ones already sent, so that it does not wait behind packets planned far ahead.
  enum class Spacing { None, PerDestination, EarliestGap };

  // `minPacketDelayPerIpMs`: the spacing per address in milliseconds; 0 or below switches
  // it off. Without a link manager the process's registered one is used.
  ArtNetScheduler(Clock clock, OVSocketManager& sockets, int32_t minPacketDelayPerIpMs,
                  IStatisticsReporter* statistics = nullptr,
                  OVNetworkLinkManagerInterface* links = nullptr);
  ArtNetScheduler(const OVSystemTimeInterface& clock, OVSocketManager& sockets,
                  int32_t minPacketDelayPerIpMs, IStatisticsReporter* statistics = nullptr,
                  OVNetworkLinkManagerInterface* links = nullptr);
  ~ArtNetScheduler();
  ArtNetScheduler(const ArtNetScheduler&) = delete;
  ArtNetScheduler& operator=(const ArtNetScheduler&) = delete;

  // `protocols.artnet.min_packet_delay_per_ip_ms` of the configuration (default 15).
  static int32_t configuredMinPacketDelayMs();

  void setStatisticsReporter(IStatisticsReporter* statistics);
  uint64_t now() const;
  uint64_t minimumSpacing() const { return spacing_; }
  bool spacingEnabled() const { return spacingEnabled_; }

  // Queues one packet (at most 550 bytes) due at `time`, first moved by the per-address
  // spacing when asked, all under the scheduler lock. True when queued (the due time in
  // `dueTime` when given); false when 100 packets are queued or the image is too large.
  bool schedule(uint64_t time, std::span<const uint8_t> image, IPv4 destination,
                OVNetworkLinkInterface* link, Spacing spacing = Spacing::None,
                uint64_t* dueTime = nullptr);

  // The earliest time at or after `time` that keeps the spacing to `ip`; records it for `ip`.
  uint64_t adjustTimestampForIpDelay(uint64_t time, IPv4 ip);

  // Queues an ArtRdm answer with the per-address spacing; empty RDM bytes queue nothing.
  // False when nothing was queued (a full queue drops the answer).
  bool scheduleArtRdmPacket(IPv4 destination, OVNetworkLinkInterface* link,
                            ArtNetUniverseAddress address, std::span<const uint8_t> rdm);

  // An ArtRdm request (RDM bytes without the start code) due `delayMicros` from now, moved
  // by the per-address spacing; the Via form sends it on `link`. Returns the due time, 0
  // when the queue is full.
  uint64_t scheduleArtRdmAt(uint64_t delayMicros, IPv4 ip, uint8_t net, uint8_t address,
                            std::span<const uint8_t> rdm,
                            Spacing spacing = Spacing::PerDestination);
  uint64_t scheduleArtRdmAtVia(uint64_t delayMicros, IPv4 ip, uint8_t net, uint8_t address,
                               std::span<const uint8_t> rdm, OVNetworkLinkInterface* link,
                               Spacing spacing = Spacing::PerDestination);

  // A recurring ArtPoll, first due one interval from now. Returns its id, or -1 when the
  // recurring table is full.
  int32_t addRecurringArtPoll(uint64_t interval, IPv4 destination, uint8_t flags,
                              uint8_t diagPriority, uint16_t estaMan, uint16_t oem);
  void removeRecurring(int32_t id);

  // Sends what is due (called once per engine tick).
  void tick();

  // Snapshots for diagnostics and tests.
  size_t queuedCount() const;
  std::vector<std::pair<uint64_t, ScheduledPacket>> queuedPackets() const;
  std::vector<std::pair<uint32_t, uint64_t>> trackedAddresses() const;
  size_t recurringCount() const;

 private:
  uint64_t adjustLocked(uint64_t time, IPv4 ip);
  uint64_t earliestGapLocked(uint64_t time, IPv4 ip);
  bool enqueueLocked(uint64_t time, std::span<const uint8_t> image, IPv4 destination,
                     OVNetworkLinkInterface* link);
  static void report(const ScheduledPacket& packet, IStatisticsReporter* statistics);
  void sendRecurring(class OVUdpSocket& socket, const ScheduledPacket& packet);
  void pruneIpTracking(uint64_t now);
  void noteTrackingFull();

  Clock clock_;
  OVSocketManager& sockets_;
  IStatisticsReporter* statistics_ = nullptr;
  OVNetworkLinkManagerInterface* links_ = nullptr;
  uint64_t spacing_ = 0;
  bool spacingEnabled_ = false;

  mutable std::mutex mutex_;
  std::multimap<uint64_t, ScheduledPacket> queue_;
  BoundedStaticMultimap<int32_t, RecurringPacketInfo, MAX_RECURRING_PACKETS> recurring_;
  int32_t nextRecurringId_ = 0;
  BoundedStaticMultimap<uint32_t, uint64_t, MAX_TRACKED_ADDRESSES> ipTracking_;
  LogRateLimiter trackingFull_;
  uint32_t ticksSincePrune_ = 0;
};
