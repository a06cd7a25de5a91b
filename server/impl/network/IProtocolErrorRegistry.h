#pragma once

// The protocol errors the server currently has, keyed by an error id. Thread-safe: the socket
// layer writes from its threads, the live-data publisher reads from its own.

#include <string>
#include <vector>

struct ProtocolErrorRecord {
  std::string id;
  std::string protocol;
  std::string message;
  std::string timestamp;  // UTC "%Y-%m-%dT%H:%M:%SZ", when first recorded
  bool operator==(const ProtocolErrorRecord&) const = default;
};

class IProtocolErrorRegistry {
 public:
  virtual ~IProtocolErrorRegistry() = default;
  // A known id keeps its first timestamp and takes the new protocol and message.
  virtual void recordError(ProtocolErrorRecord record) = 0;
  virtual void clearError(const std::string& id) = 0;
  // Sorted by timestamp, then id.
  virtual std::vector<ProtocolErrorRecord> listErrors() const = 0;
};
