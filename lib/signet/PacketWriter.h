#pragma once

// Builds outgoing Sig-Net messages and payloads. Every write appends to the end; a refused
// write appends nothing, and its caller abandons the whole message.
// Order for a message: writeHeader, writeUriPath (from last option 0), writeSecurityOptions,
// writePayload.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ParsedPacket.h"
#include "SignetBytes.h"

namespace signet {

class PacketWriter {
 public:
  bool appendByte(uint8_t value);
  bool appendU16(uint16_t value);
  bool appendU32(uint32_t value);
  bool appendBytes(ByteView bytes);

  // 0x50 (version 1, non-confirmable, no token), POST, message id.
  bool writeHeader(uint16_t messageId);
  // One Uri-Path option per segment; false when lastOption is already above 11 or a segment
  // is too long to encode. lastOption becomes 11 unless the list is empty.
  bool writeUriPath(std::span<const std::string_view> segments, uint16_t& lastOption);
  // False when the number is below the previous one or the value is too long to encode.
  bool writeOption(uint16_t number, uint16_t previous, ByteView value);
  // The six options, the first as a delta from the Uri-Path option.
  bool writeSecurityOptions(const SecurityHeader& header);
  // Nothing for an empty payload, else the marker and the bytes.
  bool writePayload(ByteView payload);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace signet
