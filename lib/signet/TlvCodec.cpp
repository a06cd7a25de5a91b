#include "TlvCodec.h"

#include <algorithm>
#include <cstring>

#include "Topic.h"
#include "Utf8.h"

namespace signet {
namespace {

constexpr TidScope R = TidScope::Root;
constexpr TidScope E = TidScope::Endpoint;
constexpr TidScope B = TidScope::Both;

constexpr std::array<TidInfo, kTidCount> kTidTable = {{
    {Tid::Poll, B, false, false},
    {Tid::NodeIdentity, B, false, false},
    {Tid::ChangeCount, B, false, false},
    {Tid::Levels, E, false, false},
    {Tid::SlotPriorities, E, false, false},
    {Tid::PreviewLevels, E, false, false},
    {Tid::Sync, E, false, false},
    {Tid::Reserved0202, E, false, false},
    {Tid::EndpointUniverseEntry, E, false, false},
    {Tid::Reserved0204, B, false, false},
    {Tid::RdmCommand, B, false, false},
    {Tid::RdmResponse, B, false, false},
    {Tid::RdmRequestFlag, E, false, false},
    {Tid::RdmTod, E, true, false},
    {Tid::RdmConfig, E, true, true},
    {Tid::RdmQueueState, E, true, false},
    {Tid::Offboard, R, false, false},
    {Tid::MacAddress, R, true, true},
    {Tid::Ipv4Mode, R, true, true},
    {Tid::Ipv4Address, R, true, true},
    {Tid::Ipv4Netmask, R, true, true},
    {Tid::Ipv4Gateway, R, true, true},
    {Tid::ActiveIpv4, R, true, false},
    {Tid::Ipv6Mode, R, true, true},
    {Tid::Ipv6Address, R, true, true},
    {Tid::Ipv6PrefixLength, R, true, true},
    {Tid::Ipv6Gateway, R, true, true},
    {Tid::ActiveIpv6, R, true, false},
    {Tid::SupportedTids, R, true, false},
    {Tid::DataEndpointCount, R, true, false},
    {Tid::RootByte, R, true, false},
    {Tid::SoftwareVersion, R, true, false},
    {Tid::DeviceLabel, R, true, true},
    {Tid::RootMulticastMode, R, true, true},
    {Tid::RootIdentify, R, true, false},
    {Tid::RootStatus, R, true, false},
    {Tid::Roles, R, true, false},
    {Tid::Reserved060A, R, false, false},
    {Tid::ModelDescription, R, true, false},
    {Tid::OtwPort, R, true, false},
    {Tid::EndpointUniverse, E, true, true},
    {Tid::EndpointLabel, E, true, true},
    {Tid::EndpointMulticast, E, true, true},
    {Tid::EndpointCapabilities, E, true, false},
    {Tid::EndpointDirection, E, true, true},
    {Tid::InputPriorities, E, true, true},
    {Tid::EndpointStatus, E, true, false},
    {Tid::EndpointFailover, E, true, true},
    {Tid::DmxTiming, E, true, true},
    {Tid::MaximumRefresh, E, true, false},
    {Tid::EndpointProtocol, E, true, true},
    {Tid::EndpointIdentify, E, true, false},
    {Tid::SecurityEvent, R, true, false},
    {Tid::Diagnostic, R, true, false},
    {Tid::LevelFoldback, E, true, false},
}};

uint16_t u16At(ByteView bytes, size_t offset) {
  return uint16_t(bytes[offset] << 8 | bytes[offset + 1]);
}

uint32_t u32At(ByteView bytes, size_t offset) {
  return uint32_t(bytes[offset]) << 24 | uint32_t(bytes[offset + 1]) << 16 |
         uint32_t(bytes[offset + 2]) << 8 | uint32_t(bytes[offset + 3]);
}

template <size_t N>
std::array<uint8_t, N> arrayAt(ByteView bytes, size_t offset) {
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), bytes.data() + offset, N);
  return out;
}

// One byte, at most `maximum`.
std::optional<uint8_t> readByteUpTo(ByteView value, uint8_t maximum) {
  if (value.size() != 1 || value[0] > maximum) return std::nullopt;
  return value[0];
}

// Four bytes, below `limit`.
std::optional<uint32_t> readU32Below(ByteView value, uint64_t limit) {
  if (value.size() != 4) return std::nullopt;
  const uint32_t number = u32At(value, 0);
  if (number >= limit) return std::nullopt;
  return number;
}

std::optional<uint32_t> readIpv4Value(ByteView value) {
  if (value.size() != 4) return std::nullopt;
  return u32At(value, 0);
}

std::optional<Ipv6AddressBytes> readIpv6Value(ByteView value) {
  if (value.size() != 16) return std::nullopt;
  return arrayAt<16>(value, 0);
}

// A label with the leading 0x00 or, as standard nodes send it, the bare text (empty when the
// node has none). The text rule forbids a zero byte, so the two forms cannot be confused.
std::optional<std::string> readPrefixedText(ByteView value) {
  const ByteView text = !value.empty() && value[0] == 0 ? value.subspan(1) : value;
  if (text.size() > kMaxTextLength || !isValidText(text)) return std::nullopt;
  return std::string(asText(text));
}

// A 32-bit flags word, or the single byte standard nodes send for it.
std::optional<uint32_t> readFlagsWord(ByteView value) {
  if (value.size() == 1) return value[0];
  if (value.size() != 4) return std::nullopt;
  return u32At(value, 0);
}

// The node summary's tail shared by the node-lost and beacon checks: Roles,
// DataEndpointCount and the optional OtwPort.
bool summaryFieldValid(const Tlv& tlv) {
  switch (Tid(tlv.tid)) {
    case Tid::Roles:
      return readRoles(tlv.value).has_value();
    case Tid::DataEndpointCount:
      return readDataEndpointCount(tlv.value).has_value();
    case Tid::OtwPort:
      return readOtwPort(tlv.value).has_value();
    default:
      return false;
  }
}

// The TIDs in order, with the last one optional.
bool tidsInOrder(const std::vector<Tlv>& tlvs, std::initializer_list<Tid> required, Tid optional) {
  if (tlvs.size() != required.size() && tlvs.size() != required.size() + 1) return false;
  size_t index = 0;
  for (Tid tid : required)
    if (tlvs[index++].tid != tidValue(tid)) return false;
  return tlvs.size() == required.size() || tlvs.back().tid == tidValue(optional);
}

}  // namespace

std::span<const TidInfo, kTidCount> tidTable() { return kTidTable; }

std::optional<TidInfo> findTid(uint16_t tid) {
  for (const TidInfo& info : kTidTable)
    if (tidValue(info.tid) == tid) return info;
  return std::nullopt;
}

bool isKnownTid(uint16_t tid) { return findTid(tid).has_value(); }

bool isValidText(ByteView bytes) {
  const std::string_view text = asText(bytes);
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\0') return false;
    const size_t length = utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool isPrintableText(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b >= 0x20 && b <= 0x7E; });
}

std::optional<PollRequest> readPoll(ByteView value) {
  if (value.size() != kPollValueSize || value[24] > kMaxQueryLevel) return std::nullopt;
  PollRequest poll;
  poll.managerTuid = arrayAt<6>(value, 0);
  poll.soem = u32At(value, 6);
  poll.tuidRangeLow = arrayAt<6>(value, 10);
  poll.tuidRangeHigh = arrayAt<6>(value, 16);
  poll.targetEndpoint = u16At(value, 22);
  poll.queryLevel = value[24];
  return poll;
}

std::optional<NodeIdentityValue> readNodeIdentity(ByteView value) {
  if (value.size() != 12) return std::nullopt;
  return NodeIdentityValue{arrayAt<6>(value, 0), u32At(value, 6), u16At(value, 10)};
}

std::optional<uint16_t> readChangeCount(ByteView value) {
  if (value.size() != 3 || value[0] != 0) return std::nullopt;
  return u16At(value, 1);
}

std::optional<ByteView> readLevels(ByteView value) {
  if (value.empty() || value.size() > kMaxSlots) return std::nullopt;
  return value;
}

std::optional<ByteView> readSlotPriorities(ByteView value) {
  if (value.empty() || value.size() > kMaxSlots) return std::nullopt;
  for (uint8_t priority : value)
    if (priority > kMaxSlotPriority) return std::nullopt;
  return value;
}

std::optional<ByteView> readPreviewLevels(ByteView value) { return readLevels(value); }

std::optional<SyncMarker> readSync(ByteView value) {
  if (!value.empty()) return std::nullopt;
  return SyncMarker{};
}

std::optional<EndpointUniverseEntryValue> readEndpointUniverseEntry(ByteView value) {
  if (value.size() != 9) return std::nullopt;
  EndpointUniverseEntryValue entry{u16At(value, 0), value[2], u32At(value, 3), u16At(value, 7)};
  if (entry.universe < 1 || entry.universe > kMaxUniverse) return std::nullopt;
  if (entry.mode != 1 && entry.mode != 2) return std::nullopt;
  if (!isMulticastOrZero(entry.multicastAddress)) return std::nullopt;
  if (entry.endpoint < 1 || entry.endpoint > kMaxDataEndpoint) return std::nullopt;
  return entry;
}

std::optional<uint8_t> readRdmRequestFlag(ByteView value) { return readIpv4Mode(value); }

std::optional<RdmTodPage> readRdmTod(ByteView value) {
  if (value.size() < 2 || (value.size() - 2) % 6 != 0) return std::nullopt;
  const size_t count = (value.size() - 2) / 6;
  if (count > kMaxTodUidsRead || value[0] < 1 || value[1] < value[0]) return std::nullopt;
  RdmTodPage page{value[0], value[1], {}};
  page.uids.reserve(count);
  for (size_t i = 0; i < count; ++i) page.uids.push_back(arrayAt<6>(value, 2 + 6 * i));
  return page;
}

std::optional<uint8_t> readRdmConfig(ByteView value) { return readByteUpTo(value, 3); }

std::optional<RdmQueueStateValue> readRdmQueueState(ByteView value) {
  if (value.size() != 2 || value[0] < value[1]) return std::nullopt;
  return RdmQueueStateValue{value[0], value[1]};
}

std::optional<MacAddressBytes> readMacAddress(ByteView value) {
  if (value.size() != 6) return std::nullopt;
  return arrayAt<6>(value, 0);
}

std::optional<uint8_t> readIpv4Mode(ByteView value) { return readByteUpTo(value, 1); }
std::optional<uint32_t> readIpv4Address(ByteView value) { return readIpv4Value(value); }
std::optional<uint32_t> readIpv4Netmask(ByteView value) { return readIpv4Value(value); }
std::optional<uint32_t> readIpv4Gateway(ByteView value) { return readIpv4Value(value); }

std::optional<ActiveIpv4Value> readActiveIpv4(ByteView value) {
  if (value.size() != 12) return std::nullopt;
  return ActiveIpv4Value{u32At(value, 0), u32At(value, 4), u32At(value, 8)};
}

std::optional<uint8_t> readIpv6Mode(ByteView value) { return readByteUpTo(value, 2); }
std::optional<Ipv6AddressBytes> readIpv6Address(ByteView value) { return readIpv6Value(value); }
std::optional<uint8_t> readIpv6PrefixLength(ByteView value) { return readByteUpTo(value, 128); }
std::optional<Ipv6AddressBytes> readIpv6Gateway(ByteView value) { return readIpv6Value(value); }

std::optional<ActiveIpv6Value> readActiveIpv6(ByteView value) {
  if (value.size() != 33 || value[16] > 128) return std::nullopt;
  return ActiveIpv6Value{arrayAt<16>(value, 0), value[16], arrayAt<16>(value, 17)};
}

std::optional<std::vector<uint16_t>> readSupportedTids(ByteView value) {
  if (value.size() < 2 || value.size() > 2 * kMaxSupportedTids || value.size() % 2 != 0)
    return std::nullopt;
  std::vector<uint16_t> tids;
  tids.reserve(value.size() / 2);
  for (size_t i = 0; i < value.size(); i += 2) tids.push_back(u16At(value, i));
  return tids;
}

std::optional<uint16_t> readDataEndpointCount(ByteView value) {
  if (value.size() != 2 || u16At(value, 0) > kMaxDataEndpoint) return std::nullopt;
  return u16At(value, 0);
}

std::optional<uint8_t> readRootByte(ByteView value) { return readByteUpTo(value, 0xFF); }

std::optional<SoftwareVersionValue> readSoftwareVersion(ByteView value) {
  if (value.size() < 4 || value.size() > 4 + kMaxTextLength) return std::nullopt;
  const ByteView label = value.subspan(4);
  if (!isValidText(label)) return std::nullopt;
  return SoftwareVersionValue{u32At(value, 0), std::string(asText(label))};
}

std::optional<std::string> readDeviceLabel(ByteView value) { return readPrefixedText(value); }
std::optional<uint8_t> readRootMulticastMode(ByteView value) { return readByteUpTo(value, 1); }
std::optional<uint8_t> readRootIdentify(ByteView value) { return readByteUpTo(value, 4); }
std::optional<uint32_t> readRootStatus(ByteView value) { return readU32Below(value, 16); }

std::optional<uint32_t> readRoles(ByteView value) {
  const std::optional<uint32_t> roles = readFlagsWord(value);
  if (!roles || (*roles & ~kRolesAllowedBits) != 0) return std::nullopt;
  return roles;
}

std::optional<std::string> readModelDescription(ByteView value) { return readPrefixedText(value); }

std::optional<OtwPortValue> readOtwPort(ByteView value) {
  if (value.size() != 3 || value[2] >= 32) return std::nullopt;
  return OtwPortValue{u16At(value, 0), value[2]};
}

std::optional<uint16_t> readEndpointUniverse(ByteView value) {
  if (value.size() != 2 || u16At(value, 0) > kMaxUniverse) return std::nullopt;
  return u16At(value, 0);
}

std::optional<std::string> readEndpointLabel(ByteView value) { return readPrefixedText(value); }

std::optional<uint32_t> readEndpointMulticast(ByteView value) {
  if (value.size() != 4 || !isMulticastOrZero(u32At(value, 0))) return std::nullopt;
  return u32At(value, 0);
}

std::optional<uint32_t> readEndpointCapabilities(ByteView value) {
  const std::optional<uint32_t> capabilities = readFlagsWord(value);
  if (!capabilities || *capabilities >= 32) return std::nullopt;
  return capabilities;
}

std::optional<uint8_t> readEndpointDirection(ByteView value) { return readByteUpTo(value, 7); }

std::optional<SlotPriorityArray> readInputPriorities(ByteView value) {
  if (!readSlotPriorities(value)) return std::nullopt;
  SlotPriorityArray priorities{};
  if (value.size() == 1)
    priorities.fill(value[0]);
  else
    std::copy(value.begin(), value.end(), priorities.begin());
  return priorities;
}

std::optional<uint32_t> readEndpointStatus(ByteView value) { return readU32Below(value, 128); }

std::optional<EndpointFailoverValue> readEndpointFailover(ByteView value) {
  if (value.size() != 3 || value[0] > 4) return std::nullopt;
  const EndpointFailoverValue failover{value[0], u16At(value, 1)};
  if (failover.mode == kEndpointFailoverScene && failover.scene == 0) return std::nullopt;
  return failover;
}

std::optional<DmxTimingValue> readDmxTiming(ByteView value) {
  if (value.size() != 2 || value[0] > 1 || value[1] > 2) return std::nullopt;
  return DmxTimingValue{value[0], value[1]};
}

std::optional<uint8_t> readMaximumRefresh(ByteView value) { return readByteUpTo(value, 250); }
std::optional<uint8_t> readEndpointProtocol(ByteView value) { return readByteUpTo(value, 2); }
std::optional<uint8_t> readEndpointIdentify(ByteView value) { return readByteUpTo(value, 2); }

std::optional<SecurityEventValue> readSecurityEvent(ByteView value) {
  if (value.size() != 11 && value.size() != 23) return std::nullopt;
  SecurityEventValue event;
  event.code = u16At(value, 0);
  event.count = u32At(value, 2);
  event.addressFamily = value[6];
  if (event.code < 1 || event.code > 8) return std::nullopt;
  const bool shortForm =
      event.addressFamily == kAddressFamilyNone || event.addressFamily == kAddressFamilyIpv4;
  if (value.size() == 11 ? !shortForm : event.addressFamily != kAddressFamilyIpv6)
    return std::nullopt;
  event.addressLength = event.addressFamily == kAddressFamilyNone ? 0 : uint8_t(value.size() - 7);
  std::memcpy(event.address.data(), value.data() + 7, event.addressLength);
  return event;
}

std::optional<std::string> readDiagnostic(ByteView value) {
  if (value.empty() || value.size() > kMaxTextLength || !isValidText(value)) return std::nullopt;
  return std::string(asText(value));
}

std::optional<ByteView> readLevelFoldback(ByteView value) { return readLevels(value); }

std::optional<std::vector<EndpointUniverseEntryValue>> readUniverseAnnouncements(
    const ParsedPacket& packet) {
  std::vector<EndpointUniverseEntryValue> out;
  for (const Tlv& tlv : packet.tlvs) {
    if (tlv.tid == tidValue(Tid::EndpointUniverseEntry)) {
      std::optional<EndpointUniverseEntryValue> entry = readEndpointUniverseEntry(tlv.value);
      if (!entry) return std::nullopt;
      out.push_back(*entry);
    } else if (isKnownTid(tlv.tid)) {
      return std::nullopt;
    }
  }
  return out;
}

bool manufacturerCodeAllowsPayload(const ParsedPacket& packet) {
  for (const Tlv& tlv : packet.tlvs)
    if (tlv.tid < kFirstManufacturerTid || isKnownTid(tlv.tid))
      return packet.security.manufacturerCode == 0;
  return true;
}

std::optional<PollRequest> readPollRequest(const ParsedPacket& packet) {
  if (packet.tlvs.size() != 1 || packet.tlvs[0].tid != tidValue(Tid::Poll)) return std::nullopt;
  const SecurityHeader& security = packet.security;
  if (security.manufacturerCode != 0 || security.senderId[6] != 0 || security.senderId[7] != 0)
    return std::nullopt;
  std::optional<PollRequest> poll = readPoll(packet.tlvs[0].value);
  if (!poll ||
      !std::equal(poll->managerTuid.begin(), poll->managerTuid.end(), security.senderId.begin()))
    return std::nullopt;
  return poll;
}

bool isValidNodeLost(const ParsedPacket& packet) {
  const std::optional<Topic> topic = parseTopic(packet.uri);
  if (!topic || topic->kind != TopicKind::NodeLost || !topic->canonical || !topic->address ||
      topic->address->endpoint != 0)
    return false;
  const auto& tlvs = packet.tlvs;
  if (!tidsInOrder(tlvs,
                   {Tid::NodeIdentity, Tid::RootByte, Tid::Roles, Tid::DataEndpointCount,
                    Tid::RootMulticastMode},
                   Tid::OtwPort))
    return false;
  const std::optional<NodeIdentityValue> identity = readNodeIdentity(tlvs[0].value);
  if (!identity || identity->tuid != topic->address->tuid) return false;
  if (!readRootByte(tlvs[1].value) || !summaryFieldValid(tlvs[2]) || !summaryFieldValid(tlvs[3]) ||
      !readRootMulticastMode(tlvs[4].value))
    return false;
  return tlvs.size() == 5 || summaryFieldValid(tlvs[5]);
}

bool isValidOffboardedBeacon(const ParsedPacket& packet) {
  const std::optional<Topic> topic = parseTopic(packet.uri);
  if (!topic || topic->kind != TopicKind::NodeBeacon || topic->scope != kDefaultScope ||
      !topic->address || topic->address->endpoint != 0)
    return false;
  const SecurityHeader& security = packet.security;
  if (security.securityMode != kSecurityModeOffboarded || security.manufacturerCode != 0 ||
      security.sessionId != 0 || security.sequenceNumber != 0 || security.hmacLength != 0 ||
      security.senderId[6] != 0 || security.senderId[7] != 0 ||
      !std::equal(topic->address->tuid.begin(), topic->address->tuid.end(),
                  security.senderId.begin()))
    return false;
  const auto& tlvs = packet.tlvs;
  if (!tidsInOrder(tlvs, {Tid::NodeIdentity, Tid::DeviceLabel, Tid::Roles, Tid::DataEndpointCount},
                   Tid::OtwPort))
    return false;
  const std::optional<NodeIdentityValue> identity = readNodeIdentity(tlvs[0].value);
  if (!identity || identity->tuid != topic->address->tuid || identity->changeCount != 0)
    return false;
  if (!readDeviceLabel(tlvs[1].value) || !summaryFieldValid(tlvs[2]) || !summaryFieldValid(tlvs[3]))
    return false;
  return tlvs.size() == 4 || summaryFieldValid(tlvs[4]);
}

}  // namespace signet
