#include "FtcMessages.h"

#include <algorithm>
#include <array>

namespace {

struct StatusText {
  uint8_t status;
  const char* text;
};

constexpr std::array<StatusText, 25> kStatusTexts{{
    {0, "FTC request completed"},
    {1, "FTC upload initialized"},
    {2, "FTC download initialized"},
    {3, "FTC operation is still in progress"},
    {4, "FTC transfer complete"},
    {5, "FTC responder is busy with another file transfer"},
    {6, "FTC responder needs to switch to bootloader mode"},
    {7, "FTC session ID mismatch"},
    {8, "FTC file ID is not supported by the device"},
    {9, "FTC file is not compatible with the device"},
    {10, "FTC file is not available on the device"},
    {11, "FTC packet CRC check failed"},
    {12, "FTC file CRC check failed"},
    {13, "FTC file validation failed"},
    {16, "FTC blocked by an active E1.37 lock"},
    {17, "FTC blocked by another active lock"},
    {18, "FTC file is write protected"},
    {19, "FTC transfer direction is invalid for this file"},
    {20, "FTC transfer offset was rejected"},
    {21, "FTC file size was rejected"},
    {22, "FTC protocol version is not supported by the device"},
    {23, "FTC file CRC request is not supported by the device"},
    {24, "FTC download requires a valid key"},
    {25, "FTC download file CRC is available"},
    {26, "FTC download command was rejected by the device"},
}};

void appendBe16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

}  // namespace

uint16_t ftcCrc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (const uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
  }
  return uint16_t((crc << 8) | (crc >> 8));
}

namespace E137_4 {

bool isFtcPid(uint16_t pid) { return pid >= 0x1200 && pid <= 0x1205; }

std::string ftcStatusText(uint8_t status) {
  if (status == FTC_STATUS_UNRESOLVED_ERROR) return "FTC responder reported an unresolved error";
  for (const auto& entry : kStatusTexts) {
    if (entry.status == status) return entry.text;
  }
  return "Unknown FTC response status " + std::to_string(status);
}

void appendBe32(std::vector<uint8_t>& out, uint32_t value) {
  appendBe16(out, uint16_t(value >> 16));
  appendBe16(out, uint16_t(value));
}

std::vector<uint8_t> buildInitiateQuery(uint8_t fileId, uint16_t options) {
  std::vector<uint8_t> out{0, fileId};
  appendBe16(out, FTC_PROTOCOL_VERSION);
  appendBe16(out, options);
  return out;
}

std::vector<uint8_t> buildInitiateRequest(uint8_t sessionId, uint8_t fileId, uint16_t options,
                                          uint32_t size, std::span<const uint8_t> keyBlock,
                                          uint16_t fileCrc) {
  std::vector<uint8_t> out{sessionId, fileId};
  out.reserve(FTC_INITIATE_REQUEST_LENGTH);
  appendBe16(out, FTC_PROTOCOL_VERSION);
  appendBe16(out, options);
  appendBe32(out, size);
  const size_t keyBytes = std::min(keyBlock.size(), FTC_KEY_BLOCK_SIZE);
  out.insert(out.end(), keyBlock.begin(), keyBlock.begin() + keyBytes);
  out.resize(out.size() + FTC_KEY_BLOCK_SIZE - keyBytes, 0);
  appendBe16(out, fileCrc);
  appendBe16(out, ftcCrc16(out));
  return out;
}

std::vector<uint8_t> buildUploadPacket(uint8_t sessionId, uint32_t offset,
                                       std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out{sessionId};
  out.reserve(FTC_UPLOAD_OVERHEAD + bytes.size());
  appendBe32(out, offset);
  out.insert(out.end(), bytes.begin(), bytes.end());
  appendBe16(out, ftcCrc16(out));
  return out;
}

std::vector<uint8_t> buildCommitRequest(uint8_t sessionId, uint16_t options) {
  std::vector<uint8_t> out{sessionId};
  appendBe16(out, options);
  return out;
}

}  // namespace E137_4
