#pragma once

// Base of every RDM parameter handler: one PID, its declared data-length bounds and one
// operation per command class. The base answers every request class with
// NR_UNSUPPORTED_COMMAND_CLASS and ignores every answer.

#include <cstdint>
#include <span>

#include "RdmDispatchResult.h"
#include "RdmFrame.h"

class RdmDeviceInfoManager;

class RdmHandler {
 public:
  RdmHandler(uint16_t pid, uint16_t minPdl, uint16_t maxPdl)
      : pid_(pid), minPdl_(minPdl), maxPdl_(maxPdl) {}
  RdmHandler(const RdmHandler&) = delete;
  RdmHandler& operator=(const RdmHandler&) = delete;
  virtual ~RdmHandler() = default;

  uint16_t pid() const { return pid_; }
  // The table key (makeHandlerTable reads it).
  uint32_t key() const { return pid_; }
  // Declared bounds: carried as data, no dispatch step enforces them.
  uint16_t minPdl() const { return minPdl_; }
  uint16_t maxPdl() const { return maxPdl_; }

  // Requests to the local responder: answered from the local record into result.response.
  virtual void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                         RdmDispatchResult& result);
  virtual void rejectDataOutOfRange(const RdmFrame& request, RdmDeviceInfoManager& table,
                                    RdmDispatchResult& result);
  virtual void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                         RdmDispatchResult& result);
  virtual void handleDiscovery(const RdmFrame& request, RdmDeviceInfoManager& table,
                               RdmDispatchResult& result);
  // Answers from remote devices: stored in the remote record of the source UID.
  virtual void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table);
  virtual void handleSetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table);
  virtual void handleDiscoveryResponse(const RdmFrame& answer, RdmDeviceInfoManager& table);

  // Dispatches by command class, then appends the checksum to a reply marked ready. Called
  // with the table's record lock held.
  void handle(const RdmFrame& frame, RdmDeviceInfoManager& table, RdmDispatchResult& result);

  // A GET_COMMAND for this PID without data from the local device's UID: 26 bytes.
  std::span<uint8_t> writeGetRequest(const RdmUid& destination, RdmDeviceInfoManager& table,
                                     std::span<uint8_t> buffer, uint8_t transactionNumber) const;

 protected:
  // Writes a NACK_REASON reply and marks the result ready.
  static void nack(const RdmFrame& request, RdmDispatchResult& result, uint16_t reason);

 private:
  uint16_t pid_;
  uint16_t minPdl_;
  uint16_t maxPdl_;
};
