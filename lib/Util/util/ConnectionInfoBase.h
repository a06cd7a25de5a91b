#pragma once

namespace util {

// Base of the per-protocol records of where a datagram came from.
struct ConnectionInfoBase {
  ConnectionInfoBase() = default;
  ConnectionInfoBase(const ConnectionInfoBase&) = default;
  ConnectionInfoBase(ConnectionInfoBase&&) = default;
  ConnectionInfoBase& operator=(const ConnectionInfoBase&) = default;
  ConnectionInfoBase& operator=(ConnectionInfoBase&&) = default;
  virtual ~ConnectionInfoBase() = default;
};

}  // namespace util
