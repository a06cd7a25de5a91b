#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ConnectionInfo.h"
#include "LogRateLimiter.h"
#include "SacnHandler.h"
#include "StringFunctions.h"

// Hands every datagram received on UDP 5568 to the handler of its vector pair.
class SacnDispatcher {
 public:
  static constexpr size_t HandlerCount = 2;
  using HandlerTable = std::array<HandlerTableEntry<const SacnHandler>, HandlerCount>;

  explicit SacnDispatcher(SacnReceiveContext context = {}) : context_(context) {}

  // After the handler, brings the socket's multicast memberships in line with what the
  // packet changed (a source's synchronization universe).
  void handleBuffer(const uint8_t* datagram, size_t length, const ConnectionInfo& connection);

  // The process-wide table of the two handlers, sorted by key.
  static const HandlerTable& handlerTable();
  static const SacnHandler* findHandler(uint32_t key);

 private:
  SacnReceiveContext context_;
  // Anyone can send packets of unknown vectors to 5568 at any rate.
  LogRateLimiter unknownPackets_;
};
