#pragma once

// The TLV payload of Sig-Net messages: the table of standard TIDs, one reader per TID that
// checks and decodes a value, the text rule and the whole-payload checks (poll request,
// node-lost message, offboarded beacon, manufacturer code). The writers are PacketWriter's.
// Pure functions; nothing here logs.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ParsedPacket.h"
#include "SignetBytes.h"
#include "Tuid.h"

namespace signet {

enum class Tid : uint16_t {
  Poll = 0x0001,
  NodeIdentity = 0x0002,
  ChangeCount = 0x0003,
  Levels = 0x0101,
  SlotPriorities = 0x0102,
  PreviewLevels = 0x0103,
  Sync = 0x0201,
  Reserved0202 = 0x0202,
  EndpointUniverseEntry = 0x0203,
  Reserved0204 = 0x0204,
  RdmCommand = 0x0301,
  RdmResponse = 0x0302,
  RdmRequestFlag = 0x0303,
  RdmTod = 0x0304,
  RdmConfig = 0x0305,
  RdmQueueState = 0x0306,
  Offboard = 0x0401,
  MacAddress = 0x0501,
  Ipv4Mode = 0x0502,
  Ipv4Address = 0x0503,
  Ipv4Netmask = 0x0504,
  Ipv4Gateway = 0x0505,
  ActiveIpv4 = 0x0506,
  Ipv6Mode = 0x0581,
  Ipv6Address = 0x0582,
  Ipv6PrefixLength = 0x0583,
  Ipv6Gateway = 0x0584,
  ActiveIpv6 = 0x0585,
  SupportedTids = 0x0601,
  DataEndpointCount = 0x0602,
  RootByte = 0x0603,  // one byte of any value, carried in the node summary
  SoftwareVersion = 0x0604,
  DeviceLabel = 0x0605,
  RootMulticastMode = 0x0606,
  RootIdentify = 0x0607,
  RootStatus = 0x0608,
  Roles = 0x0609,
  Reserved060A = 0x060A,
  ModelDescription = 0x060B,
  OtwPort = 0x060D,
  EndpointUniverse = 0x0901,
  EndpointLabel = 0x0902,
  EndpointMulticast = 0x0903,
  EndpointCapabilities = 0x0904,
  EndpointDirection = 0x0905,
  InputPriorities = 0x0906,
  EndpointStatus = 0x0907,
  EndpointFailover = 0x0908,
  DmxTiming = 0x0909,
  MaximumRefresh = 0x090A,
  EndpointProtocol = 0x090B,
  EndpointIdentify = 0x090C,
  SecurityEvent = 0xFF01,
  Diagnostic = 0xFF02,
  LevelFoldback = 0xFF03,
};

inline constexpr uint16_t tidValue(Tid tid) { return uint16_t(tid); }

// The numbers are the manager side's scope classes: 0 node level, 1 endpoint, 2 both.
enum class TidScope : uint8_t { Root = 0, Endpoint = 1, Both = 2 };

struct TidInfo {
  Tid tid;
  TidScope scope;
  bool reportable;  // may stand in a node's reply (the manager side calls it readable)
  bool writable;    // a manager may SET it
};
// The manager side's name of one table row.
using SignetTlvType = TidInfo;

inline constexpr size_t kTidCount = 55;
inline constexpr uint16_t kFirstManufacturerTid = 0x8000;
inline constexpr size_t kMaxTextLength = 64;
inline constexpr size_t kMaxSlots = 512;
inline constexpr uint8_t kMaxSlotPriority = 200;
inline constexpr uint16_t kMaxDataEndpoint = 65280;
inline constexpr size_t kMaxSupportedTids = 678;
inline constexpr size_t kMaxTodUidsWritten = 200;
inline constexpr size_t kMaxTodUidsRead = 225;
inline constexpr uint8_t kMaxQueryLevel = 3;
inline constexpr size_t kPollValueSize = 25;

// 0.0.0.0 (no override) or a group in 224.0.0.0/4; host order.
inline constexpr bool isMulticastOrZero(uint32_t address) {
  return address == 0 || (address >> 28) == 0xE;
}

// The 55 standard TIDs in ascending order.
std::span<const TidInfo, kTidCount> tidTable();
std::optional<TidInfo> findTid(uint16_t tid);
bool isKnownTid(uint16_t tid);

// Well-formed UTF-8 without any zero byte; an empty text passes.
bool isValidText(ByteView bytes);
// Bytes 0x20 to 0x7E only: safe to show as a name.
bool isPrintableText(ByteView bytes);

using MacAddressBytes = std::array<uint8_t, 6>;
using Ipv6AddressBytes = std::array<uint8_t, 16>;
using RdmUidBytes = std::array<uint8_t, 6>;
using SlotPriorityArray = std::array<uint8_t, kMaxSlots>;

struct PollRequest {
  Tuid managerTuid{};
  uint32_t soem = 0;  // manufacturer code in the upper half, product variant in the lower
  Tuid tuidRangeLow{};
  Tuid tuidRangeHigh{};
  uint16_t targetEndpoint = 0;
  uint8_t queryLevel = 0;
};

struct NodeIdentityValue {
  Tuid tuid{};
  uint32_t soem = 0;
  uint16_t changeCount = 0;
};

struct EndpointUniverseEntryValue {
  uint16_t universe = 0;
  uint8_t mode = 0;
  uint32_t multicastAddress = 0;  // host order
  uint16_t endpoint = 0;
};

struct RdmTodPage {
  uint8_t page = 0;
  uint8_t pageCount = 0;
  std::vector<RdmUidBytes> uids;
};

struct RdmQueueStateValue {
  uint8_t queueSize = 0;
  uint8_t freeEntries = 0;

  friend bool operator==(const RdmQueueStateValue&, const RdmQueueStateValue&) = default;
};

struct ActiveIpv4Value {
  uint32_t address = 0;  // host order, as every IPv4 reader returns
  uint32_t netmask = 0;
  uint32_t gateway = 0;

  friend bool operator==(const ActiveIpv4Value&, const ActiveIpv4Value&) = default;
};

struct ActiveIpv6Value {
  Ipv6AddressBytes address{};
  uint8_t prefixLength = 0;
  Ipv6AddressBytes gateway{};

  friend bool operator==(const ActiveIpv6Value&, const ActiveIpv6Value&) = default;
};

struct SoftwareVersionValue {
  uint32_t version = 0;
  std::string label;

  friend bool operator==(const SoftwareVersionValue&, const SoftwareVersionValue&) = default;
};

struct OtwPortValue {
  uint16_t port = 0;
  uint8_t protocolBits = 0;

  friend bool operator==(const OtwPortValue&, const OtwPortValue&) = default;
};

struct EndpointFailoverValue {
  uint8_t mode = 0;
  uint16_t scene = 0;

  friend bool operator==(const EndpointFailoverValue&, const EndpointFailoverValue&) = default;
};

struct DmxTimingValue {
  uint8_t outputMode = 0;
  uint8_t timing = 0;

  friend bool operator==(const DmxTimingValue&, const DmxTimingValue&) = default;
};

struct SecurityEventValue {
  uint16_t code = 0;
  uint32_t count = 0;
  uint8_t addressFamily = 0;  // 0 none, 1 IPv4, 2 IPv6
  std::array<uint8_t, 16> address{};
  uint8_t addressLength = 0;  // 0 for family 0
};

// The empty value of a Sync TLV.
struct SyncMarker {};

inline constexpr uint8_t kEndpointFailoverScene = 3;
inline constexpr uint8_t kAddressFamilyNone = 0;
inline constexpr uint8_t kAddressFamilyIpv4 = 1;
inline constexpr uint8_t kAddressFamilyIpv6 = 2;
inline constexpr uint32_t kRolesAllowedBits = 0xCF;

// Readers take the value of one TLV; empty when its length or a range is wrong. Views point
// into the value given.
std::optional<PollRequest> readPoll(ByteView value);
std::optional<NodeIdentityValue> readNodeIdentity(ByteView value);
std::optional<uint16_t> readChangeCount(ByteView value);
std::optional<ByteView> readLevels(ByteView value);
std::optional<ByteView> readSlotPriorities(ByteView value);
std::optional<ByteView> readPreviewLevels(ByteView value);
std::optional<SyncMarker> readSync(ByteView value);
std::optional<EndpointUniverseEntryValue> readEndpointUniverseEntry(ByteView value);
std::optional<uint8_t> readRdmRequestFlag(ByteView value);
std::optional<RdmTodPage> readRdmTod(ByteView value);
std::optional<uint8_t> readRdmConfig(ByteView value);
std::optional<RdmQueueStateValue> readRdmQueueState(ByteView value);
std::optional<MacAddressBytes> readMacAddress(ByteView value);
std::optional<uint8_t> readIpv4Mode(ByteView value);
std::optional<uint32_t> readIpv4Address(ByteView value);
std::optional<uint32_t> readIpv4Netmask(ByteView value);
std::optional<uint32_t> readIpv4Gateway(ByteView value);
std::optional<ActiveIpv4Value> readActiveIpv4(ByteView value);
std::optional<uint8_t> readIpv6Mode(ByteView value);
std::optional<Ipv6AddressBytes> readIpv6Address(ByteView value);
std::optional<uint8_t> readIpv6PrefixLength(ByteView value);
std::optional<Ipv6AddressBytes> readIpv6Gateway(ByteView value);
std::optional<ActiveIpv6Value> readActiveIpv6(ByteView value);
std::optional<std::vector<uint16_t>> readSupportedTids(ByteView value);
std::optional<uint16_t> readDataEndpointCount(ByteView value);
std::optional<uint8_t> readRootByte(ByteView value);
std::optional<SoftwareVersionValue> readSoftwareVersion(ByteView value);
std::optional<std::string> readDeviceLabel(ByteView value);
std::optional<uint8_t> readRootMulticastMode(ByteView value);
std::optional<uint8_t> readRootIdentify(ByteView value);
std::optional<uint32_t> readRootStatus(ByteView value);
std::optional<uint32_t> readRoles(ByteView value);
std::optional<std::string> readModelDescription(ByteView value);
std::optional<OtwPortValue> readOtwPort(ByteView value);
std::optional<uint16_t> readEndpointUniverse(ByteView value);
std::optional<std::string> readEndpointLabel(ByteView value);
std::optional<uint32_t> readEndpointMulticast(ByteView value);
std::optional<uint32_t> readEndpointCapabilities(ByteView value);
std::optional<uint8_t> readEndpointDirection(ByteView value);
// Always 512 priorities: one byte fills them all, a shorter list is padded with 0.
std::optional<SlotPriorityArray> readInputPriorities(ByteView value);
std::optional<uint32_t> readEndpointStatus(ByteView value);
std::optional<EndpointFailoverValue> readEndpointFailover(ByteView value);
std::optional<DmxTimingValue> readDmxTiming(ByteView value);
std::optional<uint8_t> readMaximumRefresh(ByteView value);
std::optional<uint8_t> readEndpointProtocol(ByteView value);
std::optional<uint8_t> readEndpointIdentify(ByteView value);
std::optional<SecurityEventValue> readSecurityEvent(ByteView value);
std::optional<std::string> readDiagnostic(ByteView value);
std::optional<ByteView> readLevelFoldback(ByteView value);

// The manager side's names.
inline std::optional<uint8_t> readIpv4ModeTlv(ByteView value) { return readIpv4Mode(value); }
inline std::optional<uint32_t> readIpv4AddressTlv(ByteView value) { return readIpv4Address(value); }

// False when the packet's manufacturer code is not 0 and its first standard TID (below
// 0x8000 or in the table) comes before any other deciding TLV.
bool manufacturerCodeAllowsPayload(const ParsedPacket& packet);
// A poll from a manager: one Poll TLV, manufacturer code 0, sent from endpoint 0 by the
// TUID the poll names.
std::optional<PollRequest> readPollRequest(const ParsedPacket& packet);
inline std::optional<PollRequest> readPollPayload(const ParsedPacket& packet) {
  return readPollRequest(packet);
}
// The universe announcements (0x0203) of a node message, in order; nothing when one does not
// read or another standard TID is present (unknown TIDs are skipped).
std::optional<std::vector<EndpointUniverseEntryValue>> readUniverseAnnouncements(
    const ParsedPacket& packet);
bool isValidNodeLost(const ParsedPacket& packet);
bool isValidOffboardedBeacon(const ParsedPacket& packet);

}  // namespace signet
