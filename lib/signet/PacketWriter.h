#pragma once

// Builds outgoing Sig-Net messages and payloads. Every write appends to the end; a refused
// write appends nothing, and its caller abandons the whole message.
// Order for a message: writeHeader, writeUriPath (from last option 0), writeSecurityOptions,
// writePayload.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ParsedPacket.h"
#include "SignetBytes.h"
#include "TlvCodec.h"
#include "Tuid.h"

namespace signet {

class PacketWriter {
 public:
  bool appendByte(uint8_t value);
  bool appendU16(uint16_t value);
  bool appendU32(uint32_t value);
  bool appendBytes(ByteView bytes);

  // 0x50 (version 1, non-confirmable, no token), POST, message id.
  bool writeHeader(uint16_t messageId);
  // The same with a token of at most 8 bytes (RFC 7252), which a reply echoes.
  bool writeHeader(uint16_t messageId, ByteView token);
  // One Uri-Path option per segment; false when lastOption is already above 11 or a segment
  // is too long to encode. lastOption becomes 11 unless the list is empty.
  bool writeUriPath(std::span<const std::string_view> segments, uint16_t& lastOption);
  // False when the number is below the previous one or the value is too long to encode.
  bool writeOption(uint16_t number, uint16_t previous, ByteView value);
  // The six options, the first as a delta from the Uri-Path option.
  bool writeSecurityOptions(const SecurityHeader& header);
  // Nothing for an empty payload, else the marker and the bytes.
  bool writePayload(ByteView payload);

  // TLVs of a payload (TID, 16-bit length, value). The typed writers check their arguments
  // first: a refused write returns false and leaves the writer unchanged.
  // False only when the value is too long for the 16-bit length.
  bool writeTlv(uint16_t tid, ByteView value);
  bool writeEmptyTlv(uint16_t tid);
  bool writeU32Tlv(uint16_t tid, uint32_t value);
  // A zero byte, then a text of at most 64 bytes that passes isValidText.
  bool writePrefixedTextTlv(uint16_t tid, ByteView text);

  // Empties the writer first: a poll is a whole payload.
  bool writePoll(const Tuid& managerTuid, uint16_t manufacturerCode, uint16_t productVariant,
                 const Tuid& tuidRangeLow, const Tuid& tuidRangeHigh, uint16_t targetEndpoint,
                 uint8_t queryLevel);
  bool writeNodeIdentity(const Tuid& tuid, uint16_t manufacturerCode, uint16_t productVariant,
                         uint16_t changeCount);
  bool writeChangeCount(uint16_t changeCount);
  bool writeRdmTod(uint8_t page, uint8_t pageCount, std::span<const RdmUidBytes> uids);
  bool writeRdmConfig(uint8_t config);
  bool writeRdmQueueState(uint8_t queueSize, uint8_t freeEntries);
  bool writeMacAddress(const MacAddressBytes& mac);
  bool writeIpv4Mode(uint8_t mode);
  // IPv4 addresses in host order, written in network order.
  bool writeIpv4Address(uint32_t address);
  bool writeIpv4Netmask(uint32_t netmask);
  bool writeIpv4Gateway(uint32_t gateway);
  bool writeActiveIpv4(uint32_t address, uint32_t netmask, uint32_t gateway);
  bool writeIpv6Mode(uint8_t mode);
  bool writeIpv6Address(const Ipv6AddressBytes& address);
  bool writeIpv6PrefixLength(uint8_t prefixLength);
  bool writeIpv6Gateway(const Ipv6AddressBytes& gateway);
  bool writeActiveIpv6(const Ipv6AddressBytes& address, uint8_t prefixLength,
                       const Ipv6AddressBytes& gateway);
  bool writeSupportedTids(std::span<const uint16_t> tids);
  bool writeDataEndpointCount(uint16_t count);
  bool writeRootByte(uint8_t value);
  bool writeSoftwareVersion(uint32_t version, std::string_view label);
  bool writeDeviceLabel(std::string_view label);
  bool writeRootMulticastMode(uint8_t mode);
  bool writeRootIdentify(uint8_t identify);
  bool writeRootStatus(uint32_t status);
  bool writeRoles(uint32_t roles);
  bool writeModelDescription(std::string_view description);
  bool writeOtwPort(uint16_t port, uint8_t protocolBits);
  bool writeEndpointUniverse(uint16_t universe);
  bool writeEndpointLabel(std::string_view label);
  bool writeEndpointMulticast(uint32_t address);
  bool writeEndpointCapabilities(uint32_t capabilities);
  bool writeEndpointDirection(uint8_t direction);
  bool writeInputPriorities(ByteView priorities);
  bool writeEndpointStatus(uint32_t status);
  bool writeEndpointFailover(uint8_t mode, uint16_t scene);
  bool writeDmxTiming(uint8_t outputMode, uint8_t timing);
  bool writeMaximumRefresh(uint8_t rate);
  bool writeEndpointProtocol(uint8_t protocol);
  bool writeEndpointIdentify(uint8_t identify);
  // The address holds 0 bytes for family 0, 4 for family 1 and 16 for family 2.
  bool writeSecurityEvent(uint16_t code, uint32_t count, uint8_t addressFamily, ByteView address);
  bool writeDiagnostic(std::string_view text);
  // An empty input is written as the single byte 0x00.
  bool writeLevelFoldback(ByteView levels);
  // Empties the writer first; stops at the first TLV that fails, leaving those before it.
  bool writeNodeSummary(const Tuid& tuid, uint16_t manufacturerCode, uint16_t productVariant,
                        uint16_t changeCount, uint8_t rootByte, uint32_t roles,
                        uint16_t dataEndpointCount, uint8_t rootMulticastMode,
                        std::optional<OtwPortValue> otwPort);

  void clear() { bytes_.clear(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace signet
