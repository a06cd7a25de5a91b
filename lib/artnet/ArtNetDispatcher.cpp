#include "ArtNetDispatcher.h"

#include <algorithm>
#include <cstdio>

#include "ArtNetControllerHandlers.h"
#include "ArtNetPacketLayout.h"
#include "OVLogging.h"

namespace artnet {
namespace {
constexpr size_t kMinDatagram = 10;
constexpr size_t kOpCode = 8;

template <size_t Size>
std::array<uint8_t, Size> paddedCopy(const uint8_t* data, size_t length) {
  std::array<uint8_t, Size> copy{};
  std::copy_n(data, std::min(length, Size), copy.begin());
  return copy;
}
}  // namespace

void dispatchDatagram(std::span<const HandlerTableEntry<ArtNetHandler>> table, const uint8_t* data,
                      size_t length, const ConnectionInfo& connection,
                      ArtNetDeviceInfoManager& manager, ArtNetScheduler* scheduler,
                      DispatchWarnings& warnings) {
  if (data == nullptr || length < kMinDatagram) return;
  length = std::min<size_t>(length, 0xFFFF);
  const uint16_t opCode = uint16_t(data[kOpCode] | data[kOpCode + 1] << 8);
  ArtNetHandler* handler = findHandlerByKey<ArtNetHandler>(table, opCode);
  if (handler == nullptr) {
    if (opCode == OP_POLL_REPLY || opCode == OP_DIAG_DATA) return;
    if (const auto heldBack = warnings.unknownOpCode.admit()) {
      char wire[8];
      std::snprintf(wire, sizeof wire, "%02x %02x", data[kOpCode], data[kOpCode + 1]);
      OVPLOG_WARNING << "ArtNetDispatcher::handle: OpCode not found for src="
                     << StringFunctions::ipv4ToString(connection.sourceIp)
                     << " dst=" << StringFunctions::ipv4ToString(connection.destinationIp)
                     << " opCode=" << opCode << " (0x" << wire << ")" << suppressedNote(*heldBack);
    }
    return;
  }
  handler->countPacket();
  const std::span<const uint8_t> datagram(data, length);

  if (opCode == OP_POLL_REPLY) {
    if (length < ART_POLL_REPLY_LENGTH) {
      if (const auto heldBack = warnings.truncatedPollReply.admit()) {
        OVPLOG_WARNING << "Truncated ArtPollReply from src="
                       << StringFunctions::ipv4ToString(connection.sourceIp) << " len=" << length
                       << " expected>=" << ART_POLL_REPLY_LENGTH << suppressedNote(*heldBack);
      }
    }
    const auto copy = paddedCopy<ART_POLL_REPLY_LENGTH>(data, length);
    handler->handle(copy, manager, connection, scheduler);
    return;
  }
  if (opCode == OP_RDM) {
    size_t expected = ArtRdmHandler::MIN_LENGTH;
    if (length >= expected) expected = size_t(data[ArtRdmHandler::MESSAGE_LENGTH]) + 25;
    if (length < std::max(expected, ArtRdmHandler::MIN_LENGTH)) {
      if (const auto heldBack = warnings.truncatedRdm.admit()) {
        OVPLOG_WARNING << "Truncated ArtRdm from src="
                       << StringFunctions::ipv4ToString(connection.sourceIp) << " len=" << length
                       << " expected>=" << expected << suppressedNote(*heldBack);
      }
      return;
    }
    const auto copy = paddedCopy<ArtRdmHandler::COPY_LENGTH>(data, length);
    handler->handle(copy, manager, connection, scheduler);
    return;
  }
  if (handler->acceptsPacketLength(datagram, length, connection))
    handler->handle(datagram, manager, connection, scheduler);
}
}  // namespace artnet
