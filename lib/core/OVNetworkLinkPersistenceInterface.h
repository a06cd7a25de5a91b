#pragma once

#include <string>
#include <vector>

// The interfaces the user switched off, kept by the runtime with its settings.
class OVNetworkLinkPersistenceInterface {
 public:
  virtual ~OVNetworkLinkPersistenceInterface() = default;
  // Replaces the set with the non-empty names given.
  virtual void setDisabledInterfaceNames(const std::vector<std::string>& names) = 0;
  // Sorted ascending.
  virtual std::vector<std::string> getDisabledInterfaceNames() = 0;
};
