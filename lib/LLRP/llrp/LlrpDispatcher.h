#pragma once

// Checks every received LLRP datagram's root layer and hands it to the handler of its LLRP
// vector. The table holds N handlers sorted by vector: the controller's has the probe
// request, probe reply and RDM command handlers (vectors 1, 2, 3); a simulated device's has
// two (probe request and its own RDM command handler).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ConnectionInfo.h"
#include "LlrpHandler.h"
#include "LogRateLimiter.h"
#include "StringFunctions.h"

namespace OV::LLRP {

using LlrpHandlerTableEntry = HandlerTableEntry<LlrpHandler>;

// Anyone can send garbage to 5569 at any rate: each kind of drop is logged through a limit.
struct LlrpDropWarnings {
  LogRateLimiter shortPackets;
  LogRateLimiter invalidRoots;
  LogRateLimiter truncatedPackets;
  LogRateLimiter inconsistentLengths;
};

// The root-layer checks: the datagram cut to root length + 16, or nothing (with the logged
// drop) when it is too short, has an invalid root layer, is truncated, or holds an LLRP PDU
// and message PDU whose lengths do not both end where the root layer ends.
std::optional<std::span<const uint8_t>> checkLlrpDatagram(std::span<const uint8_t> datagram,
                                                          const ConnectionInfo& source,
                                                          LlrpDropWarnings& warnings);

template <size_t N>
class LlrpDispatcher {
 public:
  // Each handler's key is its vector.
  explicit LlrpDispatcher(const std::array<LlrpHandler*, N>& handlers)
      : table_(makeHandlerTable<LlrpHandler, N>(handlers)) {}

  void handleBuffer(const uint8_t* bytes, uint16_t length, const ConnectionInfo& source,
                    ILlrpScheduler& scheduler) {
    const std::span<const uint8_t> datagram =
        bytes == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(bytes, length);
    const std::optional<std::span<const uint8_t>> message =
        checkLlrpDatagram(datagram, source, warnings_);
    if (!message) return;
    LlrpHandler* handler = findHandler(readLlrpUint32(*message, OFFSET_LLRP_VECTOR));
    if (handler != nullptr) handler->handle(LlrpLayer(*message), source, scheduler);
  }

  LlrpHandler* findHandler(uint32_t vector) const { return findHandlerByKey(table(), vector); }
  std::span<const LlrpHandlerTableEntry> table() const { return table_; }

 private:
  std::array<LlrpHandlerTableEntry, N> table_;
  LlrpDropWarnings warnings_;
};

}  // namespace OV::LLRP
