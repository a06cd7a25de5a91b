#pragma once

// Base of the E1.37-2 handlers that take an interface id, with the interface-table helpers
// every one of them uses.

#include <cstdint>
#include <string>

#include "E137_2Interface.h"
#include "RdmHandler.h"

struct RdmDevice;

class RdmInterfaceHandler : public RdmHandler {
 public:
  using RdmHandler::RdmHandler;

  // The interface of the id; null when the table lacks it.
  static E137_2::Interface* findInterface(RdmDevice& device, uint32_t interfaceId);
  // The interface of the id, added zeroed when absent. A table already holding its 38
  // interfaces refuses a further id: the answer is logged and dropped (null).
  static E137_2::Interface* findOrAddInterface(RdmDevice& device, uint32_t interfaceId);
  static std::string ipv4Text(uint32_t address);

 protected:
  // The request's local interface: PDL other than `pdl` -> NACK NR_FORMAT_ERROR, an id the
  // local table lacks -> NACK NR_DATA_OUT_OF_RANGE; null once answered.
  static E137_2::Interface* requestedLocalInterface(const RdmFrame& request,
                                                    RdmDeviceInfoManager& table,
                                                    RdmDispatchResult& result, size_t pdl);
  // Starts an ACK whose data begins with the request's interface id as received.
  static RdmFrame* beginInterfaceAck(const RdmFrame& request, RdmDispatchResult& result);
  // The local DHCP-mode hook, when installed.
  static void notifyDhcpMode(RdmDeviceInfoManager& table, const E137_2::Interface& interface);
  // The interface an answer of `length` bytes (interface id first) is about, in the sender's
  // record, added when absent; null, the record still made, when the length is not `length`
  // (logged with `name`).
  static E137_2::Interface* answeredInterface(const RdmFrame& answer, RdmDeviceInfoManager& table,
                                              size_t length, const char* name);
  // A request carrying an interface id and `extra` bytes after it.
  static std::span<uint8_t> writeInterfaceRequest(const RdmUid& destination,
                                                  RdmDeviceInfoManager& table,
                                                  std::span<uint8_t> buffer,
                                                  uint8_t transactionNumber, uint8_t commandClass,
                                                  uint16_t pid, uint32_t interfaceId,
                                                  std::span<const uint8_t> extra = {});
};
