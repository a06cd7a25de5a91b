#pragma once

// The problems the server currently has on its own UDP ports: ports another program shares
// with it, and protocol errors (a failed bind is "bind:<port>"). Thread-safe; each registry
// serialises its operations on its own mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct PortConflictRecord {
  std::string id;
  uint16_t port = 0;
  std::string protocol;
  std::string timestamp;
  bool operator==(const PortConflictRecord&) const = default;
};

struct ProtocolErrorRecord {
  std::string id;
  std::string protocol;
  std::string message;
  std::string timestamp;
  bool operator==(const ProtocolErrorRecord&) const = default;
};

class IPortConflictRegistry {
 public:
  virtual ~IPortConflictRegistry() = default;
  virtual void setConflict(uint16_t port, bool conflicted) = 0;
  // Sorted by port.
  virtual std::vector<PortConflictRecord> listConflicts() = 0;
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

// "sacn", "llrp", "sig-net", "artnet" for the server's own ports, else "unknown".
std::string portProtocolName(uint16_t port);

class PortConflictRegistry : public IPortConflictRegistry {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit PortConflictRegistry(Clock clock = {});

  void setConflict(uint16_t port, bool conflicted) override;
  std::vector<PortConflictRecord> listConflicts() override;

 private:
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<uint16_t, PortConflictRecord> conflicts_;
};

class ProtocolErrorRegistry : public IProtocolErrorRegistry {
 public:
  void recordError(ProtocolErrorRecord record) override;
  void clearError(const std::string& id) override;
  std::vector<ProtocolErrorRecord> listErrors() override;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, ProtocolErrorRecord> errors_;
};
