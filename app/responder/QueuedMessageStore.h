#pragma once

// RDM queued messages of one simulated device: for the configured PIDs an acknowledged
// request is answered ACK_TIMER and its real answer withheld until the controller fetches it
// with GET QUEUED_MESSAGE after the delay. It also refuses the device's disabled PIDs. Sits in
// front of the RDM engines of all the device's RDM devices, main and downstream.
//
// A pending message belongs to its (controller, responder) pair. Each pair keeps at most
// kMaxPendingPerPair messages (the oldest is dropped for a new one), and a message not
// fetched kExpiryMicros after it became due is dropped: a controller that never asks must
// not make the store grow.
//
// No lock of its own: used only on the device thread, under the device's RDM lock.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "RdmDispatchResult.h"
#include "RdmFrame.h"
#include "RdmManager.h"
#include "RdmUid.h"
#include "ResponderConfig.h"

class QueuedMessageStore {
 public:
  static constexpr size_t kMaxPendingPerPair = 32;
  static constexpr uint64_t kExpiryMicros = 60'000'000;
  static constexpr uint16_t kQueuedMessagePid = 0x0020;

  struct Pending {
    RdmUid controller;
    RdmUid responder;
    uint64_t dueMicros = 0;
    RdmFrame response;
  };

  explicit QueuedMessageStore(std::vector<ResponderConfig::QueuedMessageDelay> delays)
      : delays_(std::move(delays)) {}

  // Callers use the store only then.
  bool isEnabled() const { return !delays_.empty(); }

  // Runs `request` (`length` bytes received, start code first) on `device`; returns whether
  // `result` holds an answer to send.
  bool handleRequest(RdmEngine& device, const RdmFrame& request, size_t length,
                     RdmDispatchResult& result, uint64_t nowMicros,
                     RdmTransport transport = RdmTransport::ART_RDM);

  // The pending messages of the request's pair that are due at `nowMicros`, at most 255.
  uint8_t countDue(const RdmFrame& request, uint64_t nowMicros) const;
  size_t pendingCount() const { return pending_.size(); }

  // Answers to `request`: the request's header with the UIDs exchanged and the command class
  // plus one, two data bytes and the checksum.
  static void makeNack(const RdmFrame& request, RdmFrame& response, uint16_t reason);
  void makeAckTimer(const RdmFrame& request, RdmFrame& response, uint32_t delayMs,
                    uint64_t nowMicros) const;

 private:
  void handleQueuedMessageGet(const RdmFrame& request, RdmDispatchResult& result,
                              uint64_t nowMicros);
  void store(const RdmFrame& request, const RdmFrame& response, uint64_t dueMicros);
  void expire(uint64_t nowMicros);
  static bool matchesPair(const Pending& pending, const RdmFrame& request);

  std::vector<ResponderConfig::QueuedMessageDelay> delays_;
  std::vector<Pending> pending_;  // in arrival order
};

// Runs `request` on `device`, through `store` when there is one with delays configured: the
// one way every RDM transport of the device reaches its responders.
void runRdmRequest(QueuedMessageStore* store, RdmEngine& device, const RdmFrame& request,
                   size_t length, RdmDispatchResult& result, uint64_t nowMicros,
                   RdmTransport transport);
