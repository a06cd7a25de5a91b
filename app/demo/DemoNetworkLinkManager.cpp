#include "DemoNetworkLinkManager.h"

namespace mx::demo {

DemoNetworkLinkManager::DemoNetworkLinkManager() : OVX86NetworkLinkManager(EnumerateFunction{}) {}

DemoNetworkLinkManager::~DemoNetworkLinkManager() = default;

OVNetworkLinkManagerInterface::LinkList DemoNetworkLinkManager::getNetworkLinks() {
  std::lock_guard lock(mutex_);
  return links_;
}

OVNetworkLinkManagerInterface::LinkList DemoNetworkLinkManager::getAllLinks() {
  return getNetworkLinks();
}

OVNetworkLinkManagerInterface::LinkList DemoNetworkLinkManager::getEnabledLinks() {
  std::lock_guard lock(mutex_);
  LinkList enabled;
  for (OVNetworkLinkInterface* link : links_) {
    if (isDemoLinkEnabledLocked(link)) enabled.push_back(link);
  }
  return enabled;
}

bool DemoNetworkLinkManager::isLinkEnabled(const OVNetworkLinkInterface* link) {
  std::lock_guard lock(mutex_);
  return isDemoLinkEnabledLocked(link);
}

bool DemoNetworkLinkManager::isDemoLinkEnabledLocked(const OVNetworkLinkInterface* link) const {
  if (link == nullptr) return false;
  const auto* hostLink = dynamic_cast<const OVX86NetworkLink*>(link);
  if (hostLink == nullptr || hostLink->name.empty()) return true;
  return !disabledNames_.contains(hostLink->name);
}

DemoNetworkLink& DemoNetworkLinkManager::addLink(const std::string& name, IPv4 address, IPv4 mask,
                                                 MacAddress mac) {
  std::lock_guard lock(mutex_);
  demoLinks_.push_back(
      std::make_unique<DemoNetworkLink>(name, address, mask, mac, uint32_t(demoLinks_.size() + 1)));
  links_.clear();
  for (const auto& link : demoLinks_) links_.push_back(link.get());
  return *demoLinks_.back();
}

}  // namespace mx::demo
