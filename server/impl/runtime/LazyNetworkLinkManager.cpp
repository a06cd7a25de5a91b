/*
 * Passes link queries and changes on to the running generation's OVX86NetworkLinkManager. Queries
 * fall back to an empty list or false, and updates without a result are skipped. setLinkEnabled
 * uses the throwing proxy::forward instead, so a change that was not made cannot pass for an
 * ordinary false.
 */
#include "LazyNetworkLinkManager.h"

#include "MarlixRuntimeHost.h"
#include "OVX86NetworkLinkManager.h"
#include "RuntimeProxySupport.h"

using namespace mx::runtime;

namespace {
constexpr auto kMember = &MarlixRuntimeServices::networkLinkManager;
}

LazyNetworkLinkManager::LazyNetworkLinkManager(MarlixRuntimeHost& host) : host_(host) {}

OVNetworkLinkManagerInterface::LinkList LazyNetworkLinkManager::getNetworkLinks() {
  RuntimeAccessScope scope = RuntimeAccessScope::withoutWaiting(host_.currentServices());
  // An empty list has three possible sources: no access to a runtime, services without a link
  // manager, or a manager that has no links. The caller cannot tell them apart.
  if (!scope || !scope->networkLinkManager) return noLinks_;
  return scope->networkLinkManager->getNetworkLinks();
}

OVNetworkLinkManagerInterface::LinkList LazyNetworkLinkManager::getAllLinks() {
  return proxy::forwardOr(host_, LinkList{}, kMember, &OVX86NetworkLinkManager::getAllLinks);
}

OVNetworkLinkManagerInterface::LinkList LazyNetworkLinkManager::getEnabledLinks() {
  return proxy::forwardOr(host_, LinkList{}, kMember, &OVX86NetworkLinkManager::getEnabledLinks);
}

bool LazyNetworkLinkManager::setLinkEnabled(const OVNetworkLinkInterface* link, bool enabled) {
  return proxy::forward(host_, kMember, &OVX86NetworkLinkManager::setLinkEnabled, link, enabled);
}

bool LazyNetworkLinkManager::isLinkEnabled(const OVNetworkLinkInterface* link) {
  // False means either a disabled link or no runtime, so it does not prove that someone disabled
  // the link.
  return proxy::forwardOr(host_, false, kMember, &OVX86NetworkLinkManager::isLinkEnabled, link);
}

void LazyNetworkLinkManager::updateNetworkLinks() {
  proxy::forwardOrSkip(host_, kMember, &OVX86NetworkLinkManager::updateNetworkLinks);
}

void LazyNetworkLinkManager::setDisabledInterfaceNames(const std::vector<std::string>& names) {
  proxy::forwardOrSkip(host_, kMember, &OVX86NetworkLinkManager::setDisabledInterfaceNames, names);
}

std::vector<std::string> LazyNetworkLinkManager::getDisabledInterfaceNames() {
  return proxy::forwardOr(host_, std::vector<std::string>{}, kMember,
                          &OVX86NetworkLinkManager::getDisabledInterfaceNames);
}
