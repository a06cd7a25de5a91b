#pragma once

// One kind of Art-Net packet, found by its OpCode in a dispatcher's table. `handle` gets the
// datagram (or the dispatcher's zero-padded copy) with its length: a handler reads nothing
// beyond it. Handlers run under the engine's intake lock, one datagram at a time; their
// counters are atomic because diagnostics read them from other threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ConnectionInfo.h"
#include "LogRateLimiter.h"

class ArtNetDeviceInfoManager;
class ArtNetScheduler;
class IStatisticsReporter;

class ArtNetHandler {
 public:
  // 0 in `minLength` or `maxLength`: no bound.
  ArtNetHandler(uint16_t opCode, uint16_t minLength = 0, uint16_t maxLength = 0)
      : opCode_(opCode), minLength_(minLength), maxLength_(maxLength) {}
  virtual ~ArtNetHandler() = default;
  ArtNetHandler(const ArtNetHandler&) = delete;
  ArtNetHandler& operator=(const ArtNetHandler&) = delete;

  virtual void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
                      const ConnectionInfo& connection, ArtNetScheduler* scheduler) = 0;
  virtual bool acceptsPacketLength(std::span<const uint8_t> packet, size_t length,
                                   const ConnectionInfo& connection) const;
  // The handler's name for logs: its packet's name, or its OpCode in hex.
  virtual void name(char* buffer, size_t size) const;

  uint16_t opCode() const { return opCode_; }
  uint32_t key() const { return opCode_; }
  uint16_t minLength() const { return minLength_; }
  uint16_t maxLength() const { return maxLength_; }

  void setStatisticsReporter(IStatisticsReporter* statistics) { statistics_ = statistics; }
  IStatisticsReporter* statisticsReporter() const { return statistics_; }

  // Both counters count every datagram dispatched here; the second restarts when taken.
  void countPacket() {
    packets_.fetch_add(1, std::memory_order_relaxed);
    recentPackets_.fetch_add(1, std::memory_order_relaxed);
  }
  uint32_t packetCount() const { return packets_.load(std::memory_order_relaxed); }
  uint32_t takeRecentPacketCount() { return recentPackets_.exchange(0); }

  // The clock of the limit on this handler's refusal records (tests drive it).
  void setLogClock(MonotonicNanos clock) { refusals_.setClock(std::move(clock)); }

 protected:
  IStatisticsReporter* statistics_ = nullptr;
  // Anyone can send a bad packet at any rate: refusals are logged through this limit.
  mutable LogRateLimiter refusals_;

 private:
  uint16_t opCode_;
  uint16_t minLength_;
  uint16_t maxLength_;
  std::atomic<uint32_t> packets_{0};
  std::atomic<uint32_t> recentPackets_{0};
};
