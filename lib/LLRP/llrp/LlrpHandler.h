#pragma once

// The three roles around the LLRP handlers: the handler base the dispatcher's table holds,
// the send interface handlers answer through, and the observer of discoveries.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ConnectionInfo.h"
#include "LlrpMessage.h"
#include "LlrpRemoteDeviceInfo.h"

class RdmDevice;

namespace OV::LLRP {

// How a handler sends. Each answers whether the datagram left.
class ILlrpScheduler {
 public:
  virtual ~ILlrpScheduler() = default;
  // Unicast to the connection's address, port 5569.
  virtual bool sendToConnection(const ConnectionInfo& connection,
                                std::span<const uint8_t> bytes) = 0;
  // To 239.255.250.133:5569.
  virtual bool sendToRequestGroup(std::span<const uint8_t> bytes) = 0;
  // To 239.255.250.134:5569.
  virtual bool sendToResponseGroup(std::span<const uint8_t> bytes) = 0;
};

// Told of discoveries; runs with no LLRP table lock held (it takes the locks it needs).
class ILlrpDiscoveryObserver {
 public:
  virtual ~ILlrpDiscoveryObserver() = default;
  // True when the observer changed the unified model and the table's change callback shall
  // run. `record` points into the target table; a clear may erase it before the observer
  // holds the table's lock, so the observer finds it again by UID under that lock.
  virtual bool onProbeReply(const RdmUid& uid, LlrpRemoteDevice& record) = 0;
  // An RDM answer over LLRP that passed every check; `record` points into the RDM table (found
  // again by UID under that table's lock, likewise).
  virtual void onRdmResponse(const RdmUid& uid, const ConnectionInfo& source, RdmDevice& record,
                             const AcnCid& senderCid) = 0;
};

class LlrpHandler {
 public:
  explicit LlrpHandler(uint32_t vector) : vector_(vector) {}
  virtual ~LlrpHandler() = default;
  LlrpHandler(const LlrpHandler&) = delete;
  LlrpHandler& operator=(const LlrpHandler&) = delete;

  // The LLRP vector served; the dispatcher's table key.
  uint32_t vector() const { return vector_; }
  uint32_t key() const { return vector_; }

  virtual void handle(const LlrpLayer& message, const ConnectionInfo& source,
                      ILlrpScheduler& scheduler) = 0;

 private:
  uint32_t vector_;
};

}  // namespace OV::LLRP
