#pragma once

// The network link manager as the API layer holds it for the whole process: every call goes
// to the current runtime generation's manager. While none runs, the lists are empty, a
// change of a link throws MarlixRuntimeUnavailableError and everything else does nothing.
// It does not register itself as the process's link manager.

#include "OVNetworkLinkManagerInterface.h"
#include "OVNetworkLinkPersistenceInterface.h"

class MarlixRuntimeHost;

class LazyNetworkLinkManager : public OVNetworkLinkManagerInterface,
                               public OVNetworkLinkPersistenceInterface {
 public:
  explicit LazyNetworkLinkManager(MarlixRuntimeHost& host);

  LinkList getNetworkLinks() override;
  LinkList getAllLinks() override;
  LinkList getEnabledLinks() override;
  bool setLinkEnabled(const OVNetworkLinkInterface* link, bool enabled) override;
  bool isLinkEnabled(const OVNetworkLinkInterface* link) override;
  void updateNetworkLinks() override;

  // Without a runtime the names are not kept: the next start reads them from the settings.
  void setDisabledInterfaceNames(const std::vector<std::string>& names) override;
  std::vector<std::string> getDisabledInterfaceNames() override;

 private:
  MarlixRuntimeHost& host_;
  const LinkList noLinks_;
};
