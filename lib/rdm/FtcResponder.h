#pragma once

// Shared steps of the six file-transfer responder handlers: the file table, the session's
// reset and expiry, and the answer layouts.

#include <cstddef>
#include <cstdint>
#include <span>

#include "FtcMessages.h"
#include "FtcResponderState.h"
#include "RdmFrame.h"

// A session left alone this long is dropped at the next request.
inline constexpr int64_t kFtcSessionExpiryNanos = 600'000'000'000;

// The entry with that id, or defaultFile when the table is empty and the id matches.
const FtcFileEntry* findFtcFile(const FtcResponderState& state, uint8_t fileId);
// The first entry of the table (defaultFile when the table is empty).
const FtcFileEntry& firstFtcFile(const FtcResponderState& state);
// Number of files offered (1 when the table is empty).
size_t ftcFileCount(const FtcResponderState& state);

void resetFtcSession(FtcResponderState& state);
void expireFtcSession(FtcResponderState& state, int64_t nowNanos);

// The ACK header with the given PDL; returns the parameter data to fill.
std::span<uint8_t> beginFtcAck(const RdmFrame& request, RdmFrame& response, uint8_t pdl);
// Status byte and 32-bit detail at the start of `pd`.
void writeFtcStatus(std::span<uint8_t> pd, uint8_t status, uint32_t detail);
// Two 16-bit values packed into one detail: high x 65536 + low.
inline uint32_t ftcPairDetail(uint32_t high, uint32_t low) { return (high << 16) | (low & 0xFFFF); }

struct FtcInitiateAnswer {
  uint8_t status = 0;
  uint32_t detail = 0;
  uint8_t sessionId = 0;
  uint8_t fileId = 0;
  uint32_t size = 0;
  uint32_t capabilities = 0;
  uint32_t transferred = 0;
  uint8_t blockSize = 0;
};

// The 38-byte FTC_INITIATE answer.
void writeInitiateResponse(const RdmFrame& request, RdmFrame& response,
                           const FtcInitiateAnswer& answer, const FtcTiming& timing);

// The checks of a complete upload (state 3): on success the state becomes 4 and the status 4;
// every failure leaves state 3 so that the next status query checks again.
void runFtcCompletionCheck(FtcResponderState& state, uint8_t& status, uint32_t& detail);
