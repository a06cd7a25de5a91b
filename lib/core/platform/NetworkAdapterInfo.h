#pragma once

// The system-information record of one network adapter with IP, and the query that lists
// them. The link manager falls back on it when its own enumeration finds nothing.

#include <string>
#include <vector>

class NetworkAdapterInfo {
 public:
  std::string& interfaceIndex() { return interfaceIndex_; }  // decimal text
  std::string& description() { return description_; }
  std::string& macAddress() { return macAddress_; }  // "0a:1b:2c:3d:4e:5f"
  std::string& ipv4Address() { return ipv4Address_; }
  std::string& ipv6Address() { return ipv6Address_; }
  std::string& ipv4Mask() { return ipv4Mask_; }  // dotted
  std::string& ipv6Mask() { return ipv6Mask_; }  // prefix length, decimal
  const std::string& interfaceIndex() const { return interfaceIndex_; }
  const std::string& description() const { return description_; }
  const std::string& macAddress() const { return macAddress_; }
  const std::string& ipv4Address() const { return ipv4Address_; }
  const std::string& ipv6Address() const { return ipv6Address_; }
  const std::string& ipv4Mask() const { return ipv4Mask_; }
  const std::string& ipv6Mask() const { return ipv6Mask_; }

 private:
  std::string interfaceIndex_;
  std::string description_;
  std::string macAddress_;
  std::string ipv4Address_;
  std::string ipv6Address_;
  std::string ipv4Mask_;
  std::string ipv6Mask_;
};

// Every interface other than loopback that carries an IPv4 or IPv6 address, whatever its
// state; each family keeps its last address. Empty when the query fails.
std::vector<NetworkAdapterInfo> queryNetworkAdapters();
