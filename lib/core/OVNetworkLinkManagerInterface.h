#pragma once

#include <vector>

#include "OVNetworkLinkInterface.h"

// The one link manager of the process. Every operation takes the manager's mutex; callers
// holding a socket's mutex may call it (socket mutex first, then the manager's).
class OVNetworkLinkManagerInterface {
 public:
  using LinkList = std::vector<OVNetworkLinkInterface*>;

  virtual ~OVNetworkLinkManagerInterface() = default;
  // The current links, as a copy: updates rebuild the manager's own list. Link objects stay
  // valid for the manager's life.
  virtual LinkList getNetworkLinks() = 0;
  virtual LinkList getAllLinks() = 0;
  virtual LinkList getEnabledLinks() = 0;
  virtual bool setLinkEnabled(const OVNetworkLinkInterface* link, bool enabled) = 0;
  virtual bool isLinkEnabled(const OVNetworkLinkInterface* link) = 0;
  virtual void updateNetworkLinks() = 0;
  // Whether `address` is the address of one of the links. The receive paths ask it for every
  // datagram: a manager that can answer without copying its list should.
  virtual bool hasLinkAddress(IPv4 address);

  // Registers the process's manager (null unregisters). A second, different manager ends the
  // process with exit code 10.
  static void setInstance(OVNetworkLinkManagerInterface* manager);
  static OVNetworkLinkManagerInterface* getInstance();
};
