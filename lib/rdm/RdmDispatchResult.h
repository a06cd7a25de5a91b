#pragma once

#include <cstdint>

#include "RdmFrame.h"

enum RdmDispatchStatus : uint32_t {
  RDM_DISPATCH_OK = 0,
  RDM_DISPATCH_CHECKSUM_INVALID = 1,
  RDM_DISPATCH_MALFORMED_FRAME = 2,
  RDM_DISPATCH_PID_UNKNOWN = 3,
};

// The outcome of one dispatch; the caller clears it before each call.
struct RdmDispatchResult {
  bool ready = false;            // a reply was written into `response` and should be sent
  RdmFrame* response = nullptr;  // the caller's reply buffer
  uint32_t status = RDM_DISPATCH_OK;

  void clear() {
    ready = false;
    status = RDM_DISPATCH_OK;
  }
};

// What every response listener is told about one received answer.
struct RdmResponseDetails {
  const RdmFrame* packet = nullptr;
  const RdmDispatchResult* result = nullptr;
  uint16_t nackReason = 0;  // 0 unless a NACK_REASON with at least two data bytes
  bool reserved = false;    // always false
  RdmTransport transport = RdmTransport::ART_RDM;
};
