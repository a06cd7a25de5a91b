#pragma once

// Thread-safe: one mutex serialises the operations.

#include <mutex>
#include <unordered_map>

#include "IProtocolErrorRegistry.h"

class ProtocolErrorRegistry : public IProtocolErrorRegistry {
 public:
  void recordError(ProtocolErrorRecord record) override;
  void clearError(const std::string& id) override;
  std::vector<ProtocolErrorRecord> listErrors() override;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, ProtocolErrorRecord> errors_;
};
