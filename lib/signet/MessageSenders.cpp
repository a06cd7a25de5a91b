#include "MessageSenders.h"

#include <algorithm>

#include "PacketWriter.h"
#include "TlvCodec.h"
#include "Topic.h"

namespace signet {
namespace {

SenderId senderIdOf(const Tuid& tuid) {
  SenderId id{};
  std::copy(tuid.begin(), tuid.end(), id.begin());
  return id;
}

// Seals the payload over the URI and frames the datagram; empty when the seal fails or the
// datagram would exceed the limit.
std::optional<BuiltPacket> seal(std::string uri, const Tuid& sender, uint32_t sessionId,
                                uint32_t sequenceNumber, uint16_t messageId, uint8_t securityMode,
                                std::vector<uint8_t> payload, Bytes32View key,
                                ByteView token = {}) {
  BuiltPacket packet;
  if (!sealSecurityHeader(packet.security, securityMode, senderIdOf(sender), sessionId,
                          sequenceNumber, uri, payload, key))
    return std::nullopt;
  PacketWriter datagram;
  uint16_t lastOption = 0;
  const std::vector<std::string_view> segments = uriPathSegments(uri);
  if (!datagram.writeHeader(messageId, token) || !datagram.writeUriPath(segments, lastOption) ||
      !datagram.writeSecurityOptions(packet.security) || !datagram.writePayload(payload))
    return std::nullopt;
  if (datagram.size() > kMaxDatagramSize) return std::nullopt;
  packet.uri = std::move(uri);
  packet.payload = std::move(payload);
  packet.datagram = datagram.take();
  return packet;
}

}  // namespace

std::optional<BuiltPacket> buildManagerSet(const ManagerSetRequest& request, Bytes32View key) {
  if (!isValidScope(request.scope) || request.tlvs.empty()) return std::nullopt;
  PacketWriter payload;
  for (const TlvValue& tlv : request.tlvs)
    if (!payload.writeTlv(tlv.tid, tlv.value)) return std::nullopt;
  return seal(managerUri({request.targetTuid, request.endpoint}, request.scope), request.senderTuid,
              request.sessionId, request.sequenceNumber, request.messageId, request.securityMode,
              payload.take(), key, request.token);
}

std::optional<BuiltPacket> buildManagerQuery(const ManagerQueryRequest& request, Bytes32View key) {
  if (!isValidScope(request.scope) || request.tids.empty()) return std::nullopt;
  // Only what was asked for: a standard node refuses a query naming its identity, which is
  // no readable value, and would then answer none of the rest.
  PacketWriter payload;
  for (uint16_t tid : request.tids) payload.writeEmptyTlv(tid);
  return seal(managerUri({request.targetTuid, request.endpoint}, request.scope), request.senderTuid,
              request.sessionId, request.sequenceNumber, request.messageId, request.securityMode,
              payload.take(), key);
}

std::optional<BuiltPacket> buildPoll(const ManagerPollRequest& request, Bytes32View key) {
  if (!isValidScope(request.scope)) return std::nullopt;
  PacketWriter payload;
  if (!payload.writePoll(request.managerTuid, request.manufacturerCode, request.productVariant,
                         request.tuidRangeLow, request.tuidRangeHigh, request.targetEndpoint,
                         request.queryLevel))
    return std::nullopt;
  return seal(pollUri(request.scope), request.managerTuid, request.sessionId,
              request.sequenceNumber, request.messageId, request.securityMode, payload.take(), key);
}

}  // namespace signet
