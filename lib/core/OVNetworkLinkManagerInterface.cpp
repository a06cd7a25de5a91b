#include "OVNetworkLinkManagerInterface.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "OVLogging.h"

namespace {
std::mutex instanceMutex;  // serialises registrations; readers load the pointer alone
std::atomic<OVNetworkLinkManagerInterface*> registeredManager{nullptr};
}  // namespace

bool OVNetworkLinkManagerInterface::hasLinkAddress(IPv4 address) {
  for (OVNetworkLinkInterface* link : getAllLinks()) {
    if (link != nullptr && !link->getIp().isEmpty() && link->getIp() == address) return true;
  }
  return false;
}

void OVNetworkLinkManagerInterface::setInstance(OVNetworkLinkManagerInterface* manager) {
  std::unique_lock lock(instanceMutex);
  OVNetworkLinkManagerInterface* const current = registeredManager.load();
  if (current != nullptr && manager != nullptr && manager != current) {
    lock.unlock();
    OVPLOG_ERROR << "There must be only one OVNetworkLinkManagerInterface";
    std::exit(10);
  }
  registeredManager.store(manager);
}

OVNetworkLinkManagerInterface* OVNetworkLinkManagerInterface::getInstance() {
  return registeredManager.load();
}
