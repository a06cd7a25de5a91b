#pragma once

// Protocol errors by id; a failed bind of one of the server's UDP ports is "bind:<port>".

#include <string>
#include <vector>

struct ProtocolErrorRecord {
  std::string id;
  std::string protocol;
  std::string message;
  std::string timestamp;
  bool operator==(const ProtocolErrorRecord&) const = default;
};

class IProtocolErrorRegistry {
 public:
  virtual ~IProtocolErrorRegistry() = default;
  // A known id keeps its first timestamp and takes the new protocol and message.
  virtual void recordError(ProtocolErrorRecord record) = 0;
  virtual void clearError(const std::string& id) = 0;
  // Sorted by timestamp, then id.
  virtual std::vector<ProtocolErrorRecord> listErrors() = 0;
};
