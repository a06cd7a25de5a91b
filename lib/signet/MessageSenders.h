#pragma once

// The manager's outgoing requests: a SET of TLVs to one endpoint, a query for TLV types and
// the discovery poll. The builders only build: no state, no log, no send (sendMessage sends).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ParsedPacket.h"
#include "SignetBytes.h"
#include "Tuid.h"

namespace signet {

struct BuiltPacket {
  std::string uri;  // what the header was sealed over; the Uri-Path options re-join to it
  SecurityHeader security;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> datagram;  // at most 1400 bytes
};

struct TlvValue {
  uint16_t tid = 0;
  std::vector<uint8_t> value;
};

struct ManagerSetRequest {
  Tuid senderTuid{};
  uint16_t endpoint = 0;
  Tuid targetTuid{};
  std::vector<TlvValue> tlvs;
  uint32_t sessionId = 0;
  uint32_t sequenceNumber = 0;
  uint16_t messageId = 0;
  std::string scope;
  uint8_t securityMode = kSecurityModeSecure;
  // CoAP token (at most 8 bytes) for nodes that answer with their own message id.
  std::vector<uint8_t> token;
};

struct ManagerQueryRequest {
  Tuid senderTuid{};
  uint16_t endpoint = 0;
  Tuid targetTuid{};
  std::vector<uint16_t> tids;
  uint32_t sessionId = 0;
  uint32_t sequenceNumber = 0;
  uint16_t messageId = 0;
  std::string scope;
  uint8_t securityMode = kSecurityModeSecure;
};

struct ManagerPollRequest {
  Tuid managerTuid{};
  uint16_t manufacturerCode = 0;
  uint16_t productVariant = 0;
  Tuid tuidRangeLow{};
  Tuid tuidRangeHigh{};
  uint16_t targetEndpoint = 0;  // 0xFFFF when polling a single node
  uint8_t queryLevel = 0;
  uint32_t sessionId = 0;
  uint32_t sequenceNumber = 0;
  uint16_t messageId = 0;
  std::string scope;
  uint8_t securityMode = kSecurityModeSecure;
};

inline constexpr uint16_t kPollAllEndpoints = 0xFFFF;

// Empty for an invalid scope, an empty TLV or TID list, a query level above 3, a security
// mode other than 0 or 1, or a datagram over 1400 bytes. The key is unused in open mode.
std::optional<BuiltPacket> buildManagerSet(const ManagerSetRequest& request, Bytes32View key);
// The payload names the TIDs in the order given, each as an empty TLV.
std::optional<BuiltPacket> buildManagerQuery(const ManagerQueryRequest& request, Bytes32View key);
std::optional<BuiltPacket> buildPoll(const ManagerPollRequest& request, Bytes32View key);

}  // namespace signet
