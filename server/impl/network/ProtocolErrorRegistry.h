#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "IProtocolErrorRegistry.h"

class ProtocolErrorRegistry : public IProtocolErrorRegistry {
 public:
  void recordError(ProtocolErrorRecord record) override;
  void clearError(const std::string& id) override;
  std::vector<ProtocolErrorRecord> listErrors() const override;

  // The error a failed bind of one of the server's UDP ports is recorded as, and its id.
  static std::string bindErrorId(uint16_t port);
  static ProtocolErrorRecord bindFailure(uint16_t port, std::string message,
                                         std::chrono::system_clock::time_point now);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ProtocolErrorRecord> errors_;
};
