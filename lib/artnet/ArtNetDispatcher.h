#pragma once

// Hands every datagram of UDP port 6454 to the handler of its OpCode, after the length rules:
// ArtPollReply and ArtRdm go to their handlers as zero-padded copies of fixed size, every
// other packet only when its handler accepts its length. Handlers always get the datagram's
// length and read nothing beyond it.
//
// The intake is serialised: `handleBuffer` runs under the engine's intake lock (the socket
// layer's, shared with the engine's tick), so with one receive thread per link the handlers
// still see one datagram at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "ArtNetHandler.h"
#include "ConnectionInfo.h"
#include "IntakeLock.h"
#include "StringFunctions.h"

namespace artnet {
// The dispatcher's own refusal records, each kind limited on its own: anyone on the network
// can send unknown or truncated packets at any rate.
struct DispatchWarnings {
  LogRateLimiter unknownOpCode;
  LogRateLimiter truncatedPollReply;
  LogRateLimiter truncatedRdm;
  void setClock(const MonotonicNanos& clock) {
    for (LogRateLimiter* limiter : {&unknownOpCode, &truncatedPollReply, &truncatedRdm})
      limiter->setClock(clock);
  }
};

// The dispatch steps of every dispatcher, over its sorted table.
void dispatchDatagram(std::span<const HandlerTableEntry<ArtNetHandler>> table, const uint8_t* data,
                      size_t length, const ConnectionInfo& connection,
                      ArtNetDeviceInfoManager& manager, ArtNetScheduler* scheduler,
                      DispatchWarnings& warnings);
}  // namespace artnet

template <size_t N>
class ArtNetDispatcher {
 public:
  ArtNetDispatcher(const std::array<ArtNetHandler*, N>& handlers, ArtNetDeviceInfoManager& manager,
                   ArtNetScheduler* scheduler)
      : table_(makeHandlerTable(handlers)), manager_(manager), scheduler_(scheduler) {}

  // The lock the port's receive handlers run under; without one the dispatcher takes its own.
  void setIntakeLock(std::shared_ptr<IntakeLock> lock) { intake_ = std::move(lock); }

  void handleBuffer(const uint8_t* data, size_t length, const ConnectionInfo& connection) {
    IntakeLock& lock = intake_ ? *intake_ : ownIntake_;
    std::lock_guard guard(lock);
    artnet::dispatchDatagram(table_, data, length, connection, manager_, scheduler_, warnings_);
  }

  // The clock of the limits on refusal records, the dispatcher's and its handlers'.
  void setLogClock(const MonotonicNanos& clock) {
    warnings_.setClock(clock);
    for (const auto& entry : table_) entry.handler->setLogClock(clock);
  }

  ArtNetHandler* findHandler(uint16_t opCode) const {
    return findHandlerByKey<ArtNetHandler>(table_, opCode);
  }
  const std::array<HandlerTableEntry<ArtNetHandler>, N>& table() const { return table_; }

 private:
  std::array<HandlerTableEntry<ArtNetHandler>, N> table_;
  ArtNetDeviceInfoManager& manager_;
  ArtNetScheduler* scheduler_;
  std::shared_ptr<IntakeLock> intake_;
  IntakeLock ownIntake_;
  artnet::DispatchWarnings warnings_;
};
