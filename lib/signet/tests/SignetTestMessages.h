#pragma once

// Datagrams for the traffic tests, built with the codec's own writer and sealed with a key.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "PacketWriter.h"
#include "ParsedPacket.h"
#include "Topic.h"

namespace signet::test {

inline std::array<uint8_t, 32> testKey(uint8_t seed) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(seed + 7 * i);
  return key;
}

struct MessageSpec {
  std::string uri = "/sig-net/v1/local/poll";
  uint8_t mode = kSecurityModeOpen;
  SenderId sender = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x00, 0x01};
  uint32_t session = 0;
  uint32_t sequence = 0;
  uint16_t manufacturerCode = 0;
  uint16_t messageId = 0x1234;
  std::vector<uint8_t> token;  // CoAP token, none by default
  std::vector<uint8_t> payload;
  std::array<uint8_t, 32> key = testKey(1);
};

// The whole datagram; a manufacturer code other than 0 is sealed in too.
inline std::vector<uint8_t> buildDatagram(const MessageSpec& spec) {
  SecurityHeader header;
  sealSecurityHeader(header, spec.mode, spec.sender, spec.session, spec.sequence, spec.uri,
                     spec.payload, spec.key);
  header.manufacturerCode = spec.manufacturerCode;
  if (spec.mode == kSecurityModeSecure)
    computeMessageHmac(spec.uri, header, spec.payload, spec.key, header.hmac);
  PacketWriter writer;
  uint16_t last = 0;
  writer.writeHeader(spec.messageId, spec.token);
  writer.writeUriPath(uriPathSegments(spec.uri), last);
  writer.writeSecurityOptions(header);
  writer.writePayload(spec.payload);
  return writer.take();
}

inline std::vector<uint8_t> tlvBytes(uint16_t tid, const std::vector<uint8_t>& value) {
  PacketWriter writer;
  writer.writeTlv(tid, value);
  return writer.take();
}

}  // namespace signet::test
