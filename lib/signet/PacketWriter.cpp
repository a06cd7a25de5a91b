#include "PacketWriter.h"

#include <algorithm>
#include <array>

#include "Topic.h"

namespace signet {
namespace {

// Largest delta or length an option can carry: nibble 14 plus two extension bytes.
constexpr size_t kMaxOptionField = 65535 + 269;

uint8_t nibbleFor(size_t value) {
  if (value < 13) return uint8_t(value);
  if (value < 269) return 13;
  return 14;
}

void appendExtension(std::vector<uint8_t>& out, size_t value) {
  if (value < 13) return;
  if (value < 269) {
    out.push_back(uint8_t(value - 13));
    return;
  }
  const size_t extended = value - 269;
  out.push_back(uint8_t(extended >> 8));
  out.push_back(uint8_t(extended));
}

void appendOption(std::vector<uint8_t>& out, size_t delta, ByteView value) {
  out.push_back(uint8_t(nibbleFor(delta) << 4 | nibbleFor(value.size())));
  appendExtension(out, delta);
  appendExtension(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

constexpr size_t kMaxTlvValue = 65535;

template <size_t N>
void putU32(std::array<uint8_t, N>& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = uint8_t(value >> (24 - 8 * i));
}

template <size_t N>
void putU16(std::array<uint8_t, N>& out, size_t offset, uint16_t value) {
  out[offset] = uint8_t(value >> 8);
  out[offset + 1] = uint8_t(value);
}

}  // namespace

bool PacketWriter::appendByte(uint8_t value) {
  bytes_.push_back(value);
  return true;
}

bool PacketWriter::appendU16(uint16_t value) {
  bytes_.push_back(uint8_t(value >> 8));
  bytes_.push_back(uint8_t(value));
  return true;
}

bool PacketWriter::appendU32(uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(uint8_t(value >> shift));
  return true;
}

bool PacketWriter::appendBytes(ByteView bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return true;
}

bool PacketWriter::writeHeader(uint16_t messageId) { return writeHeader(messageId, {}); }

bool PacketWriter::writeHeader(uint16_t messageId, ByteView token) {
  if (token.size() > kMaxTokenLength) return false;
  bytes_.push_back(uint8_t(kCoapVersion << 6 | kCoapTypeNonConfirmable << 4 | token.size()));
  bytes_.push_back(kCoapCodePost);
  appendU16(messageId);
  return appendBytes(token);
}

bool PacketWriter::writeUriPath(std::span<const std::string_view> segments, uint16_t& lastOption) {
  if (segments.empty()) return true;
  if (lastOption > kOptionUriPath) return false;
  for (std::string_view segment : segments)
    if (segment.size() > kMaxOptionField) return false;
  uint16_t previous = lastOption;
  for (std::string_view segment : segments) {
    appendOption(bytes_, kOptionUriPath - previous, asBytes(segment));
    previous = kOptionUriPath;
  }
  lastOption = kOptionUriPath;
  return true;
}

bool PacketWriter::writeOption(uint16_t number, uint16_t previous, ByteView value) {
  if (number < previous || value.size() > kMaxOptionField) return false;
  appendOption(bytes_, number - previous, value);
  return true;
}

bool PacketWriter::writeSecurityOptions(const SecurityHeader& header) {
  if (header.hmacLength > kHmacSize) return false;
  const uint8_t manufacturer[2] = {uint8_t(header.manufacturerCode >> 8),
                                   uint8_t(header.manufacturerCode)};
  uint8_t session[4], sequence[4];
  for (int i = 0; i < 4; ++i) {
    session[i] = uint8_t(header.sessionId >> (24 - 8 * i));
    sequence[i] = uint8_t(header.sequenceNumber >> (24 - 8 * i));
  }
  return writeOption(kOptionSecurityMode, kOptionUriPath, ByteView(&header.securityMode, 1)) &&
         writeOption(kOptionSenderId, kOptionSecurityMode, header.senderId) &&
         writeOption(kOptionManufacturerCode, kOptionSenderId, manufacturer) &&
         writeOption(kOptionSessionId, kOptionManufacturerCode, session) &&
         writeOption(kOptionSequenceNumber, kOptionSessionId, sequence) &&
         writeOption(kOptionHmac, kOptionSequenceNumber,
                     ByteView(header.hmac.data(), header.hmacLength));
}

bool PacketWriter::writePayload(ByteView payload) {
  if (payload.empty()) return true;
  bytes_.push_back(kCoapPayloadMarker);
  return appendBytes(payload);
}

bool PacketWriter::writeTlv(uint16_t tid, ByteView value) {
  if (value.size() > kMaxTlvValue) return false;
  appendU16(tid);
  appendU16(uint16_t(value.size()));
  return appendBytes(value);
}

bool PacketWriter::writeEmptyTlv(uint16_t tid) { return writeTlv(tid, {}); }

bool PacketWriter::writeU32Tlv(uint16_t tid, uint32_t value) {
  std::array<uint8_t, 4> bytes{};
  putU32(bytes, 0, value);
  return writeTlv(tid, bytes);
}

bool PacketWriter::writePrefixedTextTlv(uint16_t tid, ByteView text) {
  if (text.size() > kMaxTextLength || !isValidText(text)) return false;
  std::array<uint8_t, kMaxTextLength + 1> value{};
  std::copy(text.begin(), text.end(), value.begin() + 1);
  return writeTlv(tid, ByteView(value.data(), text.size() + 1));
}

namespace {

bool writeByteTlv(PacketWriter& writer, Tid tid, uint8_t value, uint8_t maximum) {
  if (value > maximum) return false;
  return writer.writeTlv(tidValue(tid), ByteView(&value, 1));
}

bool writeU32Below(PacketWriter& writer, Tid tid, uint32_t value, uint64_t limit) {
  if (value >= limit) return false;
  return writer.writeU32Tlv(tidValue(tid), value);
}

}  // namespace

bool PacketWriter::writePoll(const Tuid& managerTuid, uint16_t manufacturerCode,
                             uint16_t productVariant, const Tuid& tuidRangeLow,
                             const Tuid& tuidRangeHigh, uint16_t targetEndpoint,
                             uint8_t queryLevel) {
  if (queryLevel > kMaxQueryLevel) return false;
  std::array<uint8_t, kPollValueSize> value{};
  std::copy(managerTuid.begin(), managerTuid.end(), value.begin());
  putU16(value, 6, manufacturerCode);
  putU16(value, 8, productVariant);
  std::copy(tuidRangeLow.begin(), tuidRangeLow.end(), value.begin() + 10);
  std::copy(tuidRangeHigh.begin(), tuidRangeHigh.end(), value.begin() + 16);
  putU16(value, 22, targetEndpoint);
  value[24] = queryLevel;
  clear();
  return writeTlv(tidValue(Tid::Poll), value);
}

bool PacketWriter::writeNodeIdentity(const Tuid& tuid, uint16_t manufacturerCode,
                                     uint16_t productVariant, uint16_t changeCount) {
  std::array<uint8_t, 12> value{};
  std::copy(tuid.begin(), tuid.end(), value.begin());
  putU16(value, 6, manufacturerCode);
  putU16(value, 8, productVariant);
  putU16(value, 10, changeCount);
  return writeTlv(tidValue(Tid::NodeIdentity), value);
}

bool PacketWriter::writeChangeCount(uint16_t changeCount) {
  std::array<uint8_t, 3> value{};
  putU16(value, 1, changeCount);
  return writeTlv(tidValue(Tid::ChangeCount), value);
}

bool PacketWriter::writeRdmTod(uint8_t page, uint8_t pageCount, std::span<const RdmUidBytes> uids) {
  if (page < 1 || pageCount < page || uids.size() > kMaxTodUidsWritten) return false;
  std::vector<uint8_t> value{page, pageCount};
  for (const RdmUidBytes& uid : uids) value.insert(value.end(), uid.begin(), uid.end());
  return writeTlv(tidValue(Tid::RdmTod), value);
}

bool PacketWriter::writeRdmConfig(uint8_t config) {
  return writeByteTlv(*this, Tid::RdmConfig, config, 3);
}

bool PacketWriter::writeRdmQueueState(uint8_t queueSize, uint8_t freeEntries) {
  if (queueSize < freeEntries) return false;
  const uint8_t value[2] = {queueSize, freeEntries};
  return writeTlv(tidValue(Tid::RdmQueueState), value);
}

bool PacketWriter::writeMacAddress(const MacAddressBytes& mac) {
  return writeTlv(tidValue(Tid::MacAddress), mac);
}

bool PacketWriter::writeIpv4Mode(uint8_t mode) {
  return writeByteTlv(*this, Tid::Ipv4Mode, mode, 1);
}

bool PacketWriter::writeIpv4Address(uint32_t address) {
  return writeU32Tlv(tidValue(Tid::Ipv4Address), address);
}

bool PacketWriter::writeIpv4Netmask(uint32_t netmask) {
  return writeU32Tlv(tidValue(Tid::Ipv4Netmask), netmask);
}

bool PacketWriter::writeIpv4Gateway(uint32_t gateway) {
  return writeU32Tlv(tidValue(Tid::Ipv4Gateway), gateway);
}

bool PacketWriter::writeActiveIpv4(uint32_t address, uint32_t netmask, uint32_t gateway) {
  std::array<uint8_t, 12> value{};
  putU32(value, 0, address);
  putU32(value, 4, netmask);
  putU32(value, 8, gateway);
  return writeTlv(tidValue(Tid::ActiveIpv4), value);
}

bool PacketWriter::writeIpv6Mode(uint8_t mode) {
  return writeByteTlv(*this, Tid::Ipv6Mode, mode, 2);
}

bool PacketWriter::writeIpv6Address(const Ipv6AddressBytes& address) {
  return writeTlv(tidValue(Tid::Ipv6Address), address);
}

bool PacketWriter::writeIpv6PrefixLength(uint8_t prefixLength) {
  return writeByteTlv(*this, Tid::Ipv6PrefixLength, prefixLength, 128);
}

bool PacketWriter::writeIpv6Gateway(const Ipv6AddressBytes& gateway) {
  return writeTlv(tidValue(Tid::Ipv6Gateway), gateway);
}

bool PacketWriter::writeActiveIpv6(const Ipv6AddressBytes& address, uint8_t prefixLength,
                                   const Ipv6AddressBytes& gateway) {
  if (prefixLength > 128) return false;
  std::array<uint8_t, 33> value{};
  std::copy(address.begin(), address.end(), value.begin());
  value[16] = prefixLength;
  std::copy(gateway.begin(), gateway.end(), value.begin() + 17);
  return writeTlv(tidValue(Tid::ActiveIpv6), value);
}

bool PacketWriter::writeSupportedTids(std::span<const uint16_t> tids) {
  if (tids.empty() || tids.size() > kMaxSupportedTids) return false;
  std::vector<uint8_t> value;
  value.reserve(tids.size() * 2);
  for (uint16_t tid : tids) {
    value.push_back(uint8_t(tid >> 8));
    value.push_back(uint8_t(tid));
  }
  return writeTlv(tidValue(Tid::SupportedTids), value);
}

bool PacketWriter::writeDataEndpointCount(uint16_t count) {
  if (count > kMaxDataEndpoint) return false;
  std::array<uint8_t, 2> value{};
  putU16(value, 0, count);
  return writeTlv(tidValue(Tid::DataEndpointCount), value);
}

bool PacketWriter::writeRootByte(uint8_t value) {
  return writeTlv(tidValue(Tid::RootByte), ByteView(&value, 1));
}

bool PacketWriter::writeSoftwareVersion(uint32_t version, std::string_view label) {
  if (label.size() > kMaxTextLength || !isValidText(asBytes(label))) return false;
  std::array<uint8_t, 4 + kMaxTextLength> value{};
  putU32(value, 0, version);
  std::copy(label.begin(), label.end(), value.begin() + 4);
  return writeTlv(tidValue(Tid::SoftwareVersion), ByteView(value.data(), 4 + label.size()));
}

bool PacketWriter::writeDeviceLabel(std::string_view label) {
  return writePrefixedTextTlv(tidValue(Tid::DeviceLabel), asBytes(label));
}

bool PacketWriter::writeRootMulticastMode(uint8_t mode) {
  return writeByteTlv(*this, Tid::RootMulticastMode, mode, 1);
}

bool PacketWriter::writeRootIdentify(uint8_t identify) {
  return writeByteTlv(*this, Tid::RootIdentify, identify, 4);
}

bool PacketWriter::writeRootStatus(uint32_t status) {
  return writeU32Below(*this, Tid::RootStatus, status, 16);
}

bool PacketWriter::writeRoles(uint32_t roles) {
  if ((roles & ~kRolesAllowedBits) != 0) return false;
  return writeU32Tlv(tidValue(Tid::Roles), roles);
}

bool PacketWriter::writeModelDescription(std::string_view description) {
  return writePrefixedTextTlv(tidValue(Tid::ModelDescription), asBytes(description));
}

bool PacketWriter::writeOtwPort(uint16_t port, uint8_t protocolBits) {
  if (protocolBits >= 32) return false;
  std::array<uint8_t, 3> value{};
  putU16(value, 0, port);
  value[2] = protocolBits;
  return writeTlv(tidValue(Tid::OtwPort), value);
}

bool PacketWriter::writeEndpointUniverse(uint16_t universe) {
  if (universe > kMaxUniverse) return false;
  std::array<uint8_t, 2> value{};
  putU16(value, 0, universe);
  return writeTlv(tidValue(Tid::EndpointUniverse), value);
}

bool PacketWriter::writeEndpointLabel(std::string_view label) {
  return writePrefixedTextTlv(tidValue(Tid::EndpointLabel), asBytes(label));
}

bool PacketWriter::writeEndpointMulticast(uint32_t address) {
  if (!isMulticastOrZero(address)) return false;
  return writeU32Tlv(tidValue(Tid::EndpointMulticast), address);
}

bool PacketWriter::writeEndpointCapabilities(uint32_t capabilities) {
  return writeU32Below(*this, Tid::EndpointCapabilities, capabilities, 32);
}

bool PacketWriter::writeEndpointDirection(uint8_t direction) {
  return writeByteTlv(*this, Tid::EndpointDirection, direction, 7);
}

bool PacketWriter::writeInputPriorities(ByteView priorities) {
  if (!readSlotPriorities(priorities)) return false;
  return writeTlv(tidValue(Tid::InputPriorities), priorities);
}

bool PacketWriter::writeEndpointStatus(uint32_t status) {
  return writeU32Below(*this, Tid::EndpointStatus, status, 128);
}

bool PacketWriter::writeEndpointFailover(uint8_t mode, uint16_t scene) {
  if (mode > 4 || (mode == kEndpointFailoverScene && scene == 0)) return false;
  std::array<uint8_t, 3> value{};
  value[0] = mode;
  putU16(value, 1, scene);
  return writeTlv(tidValue(Tid::EndpointFailover), value);
}

bool PacketWriter::writeDmxTiming(uint8_t outputMode, uint8_t timing) {
  if (outputMode > 1 || timing > 2) return false;
  const uint8_t value[2] = {outputMode, timing};
  return writeTlv(tidValue(Tid::DmxTiming), value);
}

bool PacketWriter::writeMaximumRefresh(uint8_t rate) {
  if (rate < 44) return false;
  return writeByteTlv(*this, Tid::MaximumRefresh, rate, 250);
}

bool PacketWriter::writeEndpointProtocol(uint8_t protocol) {
  return writeByteTlv(*this, Tid::EndpointProtocol, protocol, 2);
}

bool PacketWriter::writeEndpointIdentify(uint8_t identify) {
  return writeByteTlv(*this, Tid::EndpointIdentify, identify, 2);
}

bool PacketWriter::writeSecurityEvent(uint16_t code, uint32_t count, uint8_t addressFamily,
                                      ByteView address) {
  static constexpr size_t kAddressLength[] = {0, 4, 16};
  if (code < 1 || code > 8 || addressFamily > kAddressFamilyIpv6) return false;
  const bool zeroAddressBytes = addressFamily == kAddressFamilyNone && address.size() == 4;
  if (address.size() != kAddressLength[addressFamily] && !zeroAddressBytes) return false;
  // Family 0 still carries four (zero) address bytes: the short form is 11 bytes.
  std::array<uint8_t, 23> value{};
  putU16(value, 0, code);
  putU32(value, 2, count);
  value[6] = addressFamily;
  if (addressFamily != kAddressFamilyNone)
    std::copy(address.begin(), address.end(), value.begin() + 7);
  const size_t length = addressFamily == kAddressFamilyIpv6 ? 23 : 11;
  return writeTlv(tidValue(Tid::SecurityEvent), ByteView(value.data(), length));
}

bool PacketWriter::writeDiagnostic(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextLength || !isValidText(asBytes(text))) return false;
  return writeTlv(tidValue(Tid::Diagnostic), asBytes(text));
}

bool PacketWriter::writeLevelFoldback(ByteView levels) {
  if (levels.size() > kMaxSlots) return false;
  static constexpr uint8_t kZero = 0;
  return writeTlv(tidValue(Tid::LevelFoldback), levels.empty() ? ByteView(&kZero, 1) : levels);
}

bool PacketWriter::writeNodeSummary(const Tuid& tuid, uint16_t manufacturerCode,
                                    uint16_t productVariant, uint16_t changeCount, uint8_t rootByte,
                                    uint32_t roles, uint16_t dataEndpointCount,
                                    uint8_t rootMulticastMode,
                                    std::optional<OtwPortValue> otwPort) {
  clear();
  return writeNodeIdentity(tuid, manufacturerCode, productVariant, changeCount) &&
         writeRootByte(rootByte) && writeRoles(roles) &&
         writeDataEndpointCount(dataEndpointCount) && writeRootMulticastMode(rootMulticastMode) &&
         (!otwPort || writeOtwPort(otwPort->port, otwPort->protocolBits));
}

}  // namespace signet
