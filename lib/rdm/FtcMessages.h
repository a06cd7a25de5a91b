#pragma once

// E1.37-4 file-transfer (FTC) messages: the parameter ids, status codes and texts, capability
// and option bits, the FTC CRC and the builders of the controller's request data.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace E137_4 {

enum FtcStatus : uint8_t {
  FTC_STATUS_COMPLETED = 0,
  FTC_STATUS_UPLOAD_INITIALIZED = 1,
  FTC_STATUS_DOWNLOAD_INITIALIZED = 2,
  FTC_STATUS_IN_PROGRESS = 3,
  FTC_STATUS_TRANSFER_COMPLETE = 4,
  FTC_STATUS_BUSY = 5,
  FTC_STATUS_BOOTLOADER = 6,
  FTC_STATUS_SESSION_MISMATCH = 7,
  FTC_STATUS_FILE_ID_UNSUPPORTED = 8,
  FTC_STATUS_FILE_INCOMPATIBLE = 9,
  FTC_STATUS_FILE_UNAVAILABLE = 10,
  FTC_STATUS_PACKET_CRC_FAILED = 11,
  FTC_STATUS_FILE_CRC_FAILED = 12,
  FTC_STATUS_VALIDATION_FAILED = 13,
  FTC_STATUS_E137_LOCK = 16,
  FTC_STATUS_OTHER_LOCK = 17,
  FTC_STATUS_WRITE_PROTECTED = 18,
  FTC_STATUS_DIRECTION_INVALID = 19,
  FTC_STATUS_OFFSET_REJECTED = 20,
  FTC_STATUS_SIZE_REJECTED = 21,
  FTC_STATUS_VERSION_UNSUPPORTED = 22,
  FTC_STATUS_CRC_REQUEST_UNSUPPORTED = 23,
  FTC_STATUS_KEY_REQUIRED = 24,
  FTC_STATUS_FILE_CRC_AVAILABLE = 25,
  FTC_STATUS_COMMAND_REJECTED = 26,
  FTC_STATUS_UNRESOLVED_ERROR = 127,
};

// Capability bits of a file.
inline constexpr uint32_t FTC_CAP_WRITABLE = 0x01;
inline constexpr uint32_t FTC_CAP_DOWNLOADABLE = 0x02;
inline constexpr uint32_t FTC_CAP_UPLOAD_FILE_CRC = 0x04;
inline constexpr uint32_t FTC_CAP_REQUEST_CRC = 0x08;
inline constexpr uint32_t FTC_CAP_DOWNLOAD_FILE_CRC = 0x10;
inline constexpr uint32_t FTC_CAP_DOWNLOAD_PACKET_CRC = 0x20;
inline constexpr uint32_t FTC_CAP_DOWNLOAD_KEY = 0x40;

// Options word.
inline constexpr uint16_t FTC_OPTION_CHECK_ONLY = 0x01;
inline constexpr uint16_t FTC_OPTION_DOWNLOAD = 0x02;

inline constexpr uint16_t FTC_PROTOCOL_VERSION = 0x0100;
inline constexpr uint8_t FTC_ANY_SESSION = 255;
inline constexpr uint8_t FTC_NO_PARTICULAR_FILE = 255;
inline constexpr size_t FTC_KEY_BLOCK_SIZE = 16;

// Download commands.
inline constexpr uint8_t FTC_DOWNLOAD_NEXT = 1;
inline constexpr uint8_t FTC_DOWNLOAD_REPEAT = 2;
inline constexpr uint8_t FTC_DOWNLOAD_FILE_CRC = 3;

// Parameter data lengths.
inline constexpr size_t FTC_INITIATE_QUERY_LENGTH = 6;
inline constexpr size_t FTC_INITIATE_REQUEST_LENGTH = 30;
inline constexpr size_t FTC_INITIATE_RESPONSE_LENGTH = 38;
inline constexpr size_t FTC_UPLOAD_OVERHEAD = 7;
inline constexpr size_t FTC_UPLOAD_MAX_DATA = 224;
inline constexpr size_t FTC_UPLOAD_RESPONSE_LENGTH = 9;
inline constexpr size_t FTC_COMMIT_REQUEST_LENGTH = 3;
inline constexpr size_t FTC_COMMIT_RESPONSE_LENGTH = 15;
inline constexpr size_t FTC_CANCEL_RESPONSE_LENGTH = 5;
inline constexpr size_t FTC_FILE_RECORD_LENGTH = 43;
inline constexpr size_t FTC_FILE_RECORDS_PER_PAGE = 5;
inline constexpr size_t FTC_DESCRIPTION_LENGTH = 32;
inline constexpr size_t FTC_SUFFIX_LENGTH = 6;
inline constexpr size_t FTC_DOWNLOAD_REQUEST_LENGTH = 6;
inline constexpr size_t FTC_DOWNLOAD_OVERHEAD = 8;
inline constexpr size_t FTC_DOWNLOAD_MAX_DATA = 223;

// True for the six FTC parameter ids 0x1200..0x1205.
bool isFtcPid(uint16_t pid);

// The text of a status; "Unknown FTC response status N" for values without one.
std::string ftcStatusText(uint8_t status);

// Big-endian 32-bit value appended to `out`.
void appendBe32(std::vector<uint8_t>& out, uint32_t value);

// FTC_INITIATE GET data: session 0, file id, version, options.
std::vector<uint8_t> buildInitiateQuery(uint8_t fileId, uint16_t options);
// FTC_INITIATE SET data (30 bytes ending with the request CRC). `keyBlock` beyond 16 bytes is
// not sent; missing bytes are zero.
std::vector<uint8_t> buildInitiateRequest(uint8_t sessionId, uint8_t fileId, uint16_t options,
                                          uint32_t size, std::span<const uint8_t> keyBlock,
                                          uint16_t fileCrc);
// FTC_TRANSFER_UPLOAD SET data: session, offset, bytes, packet CRC.
std::vector<uint8_t> buildUploadPacket(uint8_t sessionId, uint32_t offset,
                                       std::span<const uint8_t> bytes);
// FTC_COMMIT data: session, options.
std::vector<uint8_t> buildCommitRequest(uint8_t sessionId, uint16_t options);

}  // namespace E137_4

// CRC-16/MODBUS of `bytes` in wire form: the high byte of the result is the CRC's low byte,
// so writing the result big-endian puts the low byte first.
uint16_t ftcCrc16(std::span<const uint8_t> bytes);
