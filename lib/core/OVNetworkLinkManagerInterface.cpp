#include "OVNetworkLinkManagerInterface.h"

#include <cstdlib>
#include <mutex>

#include "OVLogging.h"

namespace {
std::mutex instanceMutex;
OVNetworkLinkManagerInterface* registeredManager = nullptr;
}  // namespace

void OVNetworkLinkManagerInterface::setInstance(OVNetworkLinkManagerInterface* manager) {
  std::unique_lock lock(instanceMutex);
  if (registeredManager != nullptr && manager != nullptr && manager != registeredManager) {
    lock.unlock();
    OVPLOG_ERROR << "There must be only one OVNetworkLinkManagerInterface";
    std::exit(10);
  }
  registeredManager = manager;
}

OVNetworkLinkManagerInterface* OVNetworkLinkManagerInterface::getInstance() {
  std::lock_guard lock(instanceMutex);
  return registeredManager;
}
