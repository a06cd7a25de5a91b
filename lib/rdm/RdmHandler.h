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

  // The one form behind every request writer: a request from the local device's UID to
  // `destination` (port id 1, message count 0, sub-device 0) with its checksum; returns the
  // message length + 2 bytes written, empty when the buffer is short.
  static std::span<uint8_t> writeRequest(const RdmUid& destination, RdmDeviceInfoManager& table,
                                         std::span<uint8_t> buffer, uint8_t transactionNumber,
                                         uint8_t commandClass, uint16_t pid,
                                         std::span<const uint8_t> data = {});

 protected:
  // Writes a NACK_REASON reply and marks the result ready.
  static void nack(const RdmFrame& request, RdmDispatchResult& result, uint16_t reason);
  // Starts an ACK to the request; null when the caller gave no reply buffer.
  static RdmFrame* beginAck(const RdmFrame& request, RdmDispatchResult& result);
  // Ends an ACK whose `pdl` data bytes are written: sets PDL and message length, marks it ready.
  static void finishAck(RdmFrame& reply, RdmDispatchResult& result, size_t pdl);
  // The ACK without data that answers a SET (message length 24).
  static void ackWithoutData(const RdmFrame& request, RdmDispatchResult& result);
  // A GET of a list of 16-bit words: PDL not 0 -> NR_FORMAT_ERROR; else an ACK with at most
  // the 115 words that fit, big-endian (or low byte first, as language codes are stored).
  static void answerWordList(const RdmFrame& request, RdmDispatchResult& result,
                             std::span<const uint16_t> words, bool lowByteFirst = false);

 private:
  uint16_t pid_;
  uint16_t minPdl_;
  uint16_t maxPdl_;
};
