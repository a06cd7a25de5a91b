#pragma once

// The demo server's link manager: the server's own simulated links, which never change, and
// the names of the interfaces the user switched off. Registered as the process's one link
// manager by its base, like every link manager. Enabling, disabling and the disabled names
// are the base's; the links are the manager's own and are never enumerated from the host.

#include <memory>
#include <string>
#include <vector>

#include "DemoNetworkLink.h"
#include "OVX86NetworkLinkManager.h"

namespace mx::demo {

class DemoNetworkLinkManager : public OVX86NetworkLinkManager {
 public:
  DemoNetworkLinkManager();
  ~DemoNetworkLinkManager() override;

  LinkList getNetworkLinks() override;
  LinkList getAllLinks() override;
  LinkList getEnabledLinks() override;
  // False for a null link; true for one that is no host link record or has no name.
  bool isLinkEnabled(const OVNetworkLinkInterface* link) override;
  void updateNetworkLinks() override {}

  // A new link with the next interface index (1 for the first); the manager keeps it.
  DemoNetworkLink& addLink(const std::string& name, IPv4 address, IPv4 mask, MacAddress mac);

 protected:
  void updateNetworkLinksLocked() override {}

 private:
  bool isDemoLinkEnabledLocked(const OVNetworkLinkInterface* link) const;

  std::vector<std::unique_ptr<DemoNetworkLink>> demoLinks_;  // under the base's mutex
};

}  // namespace mx::demo
