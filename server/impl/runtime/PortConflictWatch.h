#pragma once

// Watches whether another process listens on the server's own HTTP address and port, and
// reports the conflict once when it arises and once when it ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "PortConflict.h"

struct ListenAddress {
  uint32_t address = 0;  // IPv4, network byte order; 0 when the text does not parse
  std::error_code error;
};

ListenAddress parseListenAddress(const std::string& text);

class PortConflictWatch {
 public:
  using PortConflict = org::openapitools::server::model::PortConflict;
  // Receives the conflict, or nothing to clear it.
  using Sink = std::function<void(const std::optional<PortConflict>&)>;
  // Whether another process listens on the address and port (both network byte order).
  using ForeignOwnerLookup = std::function<bool(uint32_t address, uint16_t port)>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `sink` is called only while `sinkOwner` still lives. The lookup defaults to this
  // process's view of the host's TCP listeners.
  PortConflictWatch(std::weak_ptr<const void> sinkOwner, Sink sink, const std::string& listenIp,
                    uint16_t listenPort, ForeignOwnerLookup lookup = {}, WallClock clock = {});

  // One check; the "http-port-conflict" task runs it every 3 s on its own thread.
  void checkHttpPortConflict();

 private:
  std::weak_ptr<const void> sinkOwner_;
  Sink sink_;
  ListenAddress listen_;
  uint16_t listenPort_;
  ForeignOwnerLookup lookup_;
  WallClock clock_;
  bool lastReportedConflict_ = false;
};
