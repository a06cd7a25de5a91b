#include "OVX86NetworkLinkManager.h"

#include <algorithm>
#include <cstdio>

#include "HostInterfaces.h"
#include "LogRateLimiter.h"
#include "NetworkAdapterInfo.h"
#include "OVLogging.h"
#include "StringFunctions.h"

namespace {

constexpr IPv4 kHostMask{0xffffffffu};

// Six colon-separated hex bytes, as the adapter records give them; nothing otherwise.
std::optional<MacAddress> parseAdapterMac(const std::string& text) {
  unsigned char b[6];
  char rest = 0;
  if (std::sscanf(text.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx%c", &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &rest) != 6)
    return std::nullopt;
  return MacAddress::fromBytes({b[0], b[1], b[2], b[3], b[4], b[5]});
}

template <class T>
void assignIfChanged(T& field, const T& value) {
  if (field != value) field = value;
}

}  // namespace

OVX86NetworkLinkManager::OVX86NetworkLinkManager(EnumerateFunction enumerateOverride)
    : enumerateOverride_(std::move(enumerateOverride)) {
  setInstance(this);
}

OVX86NetworkLinkManager::~OVX86NetworkLinkManager() {
  if (getInstance() == this) setInstance(nullptr);
}

std::vector<OVX86NetworkLink> OVX86NetworkLinkManager::enumerateHostInterfaces() {
  int error = 0;
  auto interfaces = readHostInterfaces(error);
  if (!interfaces) {
    static LogRateLimiter failures(LogRateLimiter::kSteadyConditionIntervalNanos);
    if (const auto heldBack = failures.admit()) {
      OVPLOG_ERROR << "getifaddrs failed with error code: " << error << suppressedNote(*heldBack);
    }
    return {};
  }
  const DefaultGateways gateways = readDefaultGateways();
  std::vector<OVX86NetworkLink> links;
  for (const HostInterface& interface : *interfaces) {
    if (interface.loopback || !interface.isOperational()) continue;
    OVX86NetworkLink& link = links.emplace_back();
    link.interfaceIndex = interface.index;
    link.name = interface.name;
    link.description = interface.name;
    if (!interface.hardwareAddress.empty()) {
      MacAddress::Bytes mac{};
      std::copy_n(interface.hardwareAddress.begin(),
                  std::min(interface.hardwareAddress.size(), mac.size()), mac.begin());
      link.setMac(MacAddress::fromBytes(mac));
    }
    // The kernel lists the primary address first; as with the adapter list, the last wins.
    for (const HostIpv4Address& address : interface.ipv4) {
      link.setIp(address.address);
      link.setSubnetMask(address.mask);
    }
    for (const HostIpv6Address& address : interface.ipv6) {
      link.ipv6Address = address.address;
      link.ipv6PrefixLength = std::to_string(address.prefixLength);
    }
    link.usable = interface.multicast && link.getSubnetMask() != kHostMask;
    if (auto found = gateways.ipv4.find(interface.index); found != gateways.ipv4.end())
      link.gateway = found->second;
    if (auto found = gateways.ipv6.find(interface.index); found != gateways.ipv6.end())
      link.ipv6Gateway = found->second;
  }
  return links;
}

std::vector<OVX86NetworkLink> OVX86NetworkLinkManager::enumerateFallbackAdapters() {
  std::vector<OVX86NetworkLink> links;
  for (const NetworkAdapterInfo& adapter : queryNetworkAdapters()) {
    OVX86NetworkLink& link = links.emplace_back();
    link.name = adapter.interfaceIndex();
    link.description = adapter.description();
    if (auto mac = parseAdapterMac(adapter.macAddress())) link.setMac(*mac);
    if (auto address = StringFunctions::tryParseIpv4(adapter.ipv4Address())) link.setIp(*address);
    if (!adapter.ipv4Mask().empty())
      link.setSubnetMask(StringFunctions::tryParseIpv4(adapter.ipv4Mask()).value_or(kHostMask));
    if (!adapter.ipv6Address().empty()) link.ipv6Address = adapter.ipv6Address();
    if (!adapter.ipv6Mask().empty()) link.ipv6PrefixLength = adapter.ipv6Mask();
  }
  return links;
}

void OVX86NetworkLinkManager::updateIfNeverEnumeratedLocked() {
  // Once is enough: on a host without a usable interface the list stays empty, and every
  // reader would enumerate again.
  if (!enumerated_) updateNetworkLinksLocked();
}

OVNetworkLinkManagerInterface::LinkList OVX86NetworkLinkManager::getNetworkLinks() {
  std::lock_guard lock(mutex_);
  updateIfNeverEnumeratedLocked();
  // A copy: the next update rebuilds the list while callers may still walk theirs.
  return links_;
}

OVNetworkLinkManagerInterface::LinkList OVX86NetworkLinkManager::getAllLinks() {
  std::lock_guard lock(mutex_);
  updateIfNeverEnumeratedLocked();
  LinkList all;
  std::copy_if(links_.begin(), links_.end(), std::back_inserter(all),
               [](const OVNetworkLinkInterface* link) { return link != nullptr; });
  return all;
}

OVNetworkLinkManagerInterface::LinkList OVX86NetworkLinkManager::getEnabledLinks() {
  std::lock_guard lock(mutex_);
  updateIfNeverEnumeratedLocked();
  LinkList enabled;
  for (OVNetworkLinkInterface* link : links_) {
    if (isLinkEnabled(link)) enabled.push_back(link);
  }
  return enabled;
}

bool OVX86NetworkLinkManager::hasLinkAddress(IPv4 address) {
  std::lock_guard lock(mutex_);
  updateIfNeverEnumeratedLocked();
  for (const OVNetworkLinkInterface* link : links_) {
    if (link != nullptr && !link->getIp().isEmpty() && link->getIp() == address) return true;
  }
  return false;
}

bool OVX86NetworkLinkManager::setLinkEnabled(const OVNetworkLinkInterface* link, bool enabled) {
  std::lock_guard lock(mutex_);
  const auto* hostLink = dynamic_cast<const OVX86NetworkLink*>(link);
  if (hostLink == nullptr || hostLink->name.empty()) return false;
  ++generation_;
  if (enabled) {
    disabledNames_.erase(hostLink->name);
  } else {
    disabledNames_.insert(hostLink->name);
  }
  return true;
}

bool OVX86NetworkLinkManager::isLinkEnabled(const OVNetworkLinkInterface* link) {
  std::lock_guard lock(mutex_);
  // The receive paths ask about the link of every datagram: the answer for one of our own
  // link objects (they live as long as the manager) holds until the lists change.
  if (link != nullptr && link == lastAnswer_.link && lastAnswer_.generation == generation_)
    return lastAnswer_.enabled;
  const bool enabled = isLinkEnabledLocked(link);
  const auto* hostLink = dynamic_cast<const OVX86NetworkLink*>(link);
  if (hostLink != nullptr) {
    auto known = linksByName_.find(hostLink->name);
    if (known != linksByName_.end() && known->second.get() == link)
      lastAnswer_ = {link, generation_, enabled};
  }
  return enabled;
}

bool OVX86NetworkLinkManager::isLinkEnabledLocked(const OVNetworkLinkInterface* link) const {
  const auto* hostLink = dynamic_cast<const OVX86NetworkLink*>(link);
  if (hostLink == nullptr) return true;
  auto known = linksByName_.find(hostLink->name);
  // Our own object for an interface that has gone or lost its address.
  if (known != linksByName_.end() && known->second.get() == link &&
      !usableNames_.contains(hostLink->name))
    return false;
  return !disabledNames_.contains(hostLink->name);
}

void OVX86NetworkLinkManager::updateNetworkLinks() {
  std::lock_guard lock(mutex_);
  updateNetworkLinksLocked();
}

void OVX86NetworkLinkManager::setDisabledInterfaceNames(const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  ++generation_;
  disabledNames_.clear();
  for (const std::string& name : names) {
    if (!name.empty()) disabledNames_.insert(name);
  }
}

std::vector<std::string> OVX86NetworkLinkManager::getDisabledInterfaceNames() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names(disabledNames_.begin(), disabledNames_.end());
  std::sort(names.begin(), names.end());
  return names;
}

void OVX86NetworkLinkManager::updateNetworkLinksLocked() {
  enumerated_ = true;
  ++generation_;
  std::vector<OVX86NetworkLink> candidates;
  if (enumerateOverride_) {
    candidates = enumerateOverride_();
  } else {
    candidates = enumerateHostInterfaces();
    if (candidates.empty()) {
      // A host with only loopback stays that way for hours: a steady condition.
      if (const auto heldBack = fallbackWarnings_.admit()) {
        OVPLOG_WARNING << "Primary interface detection failed, using hwinfo fallback"
                       << suppressedNote(*heldBack);
      }
      candidates = enumerateFallbackAdapters();
    }
  }

  std::unordered_set<std::string> seenNames;
  bool changed = false;
  for (const OVX86NetworkLink& candidate : candidates) {
    const IPv4 address = candidate.getIp();
    const IPv4 mask = candidate.getSubnetMask();
    if (address.isEmpty() || address == kHostMask || mask.isEmpty()) continue;
    const std::string& name = candidate.name;
    seenNames.insert(name);
    const bool wasUsable = usableNames_.contains(name);

    auto known = linksByName_.find(name);
    if (known == linksByName_.end()) {
      linksByName_.emplace(name, std::make_unique<OVX86NetworkLink>(candidate));
    } else if (auto* link = dynamic_cast<OVX86NetworkLink*>(known->second.get())) {
      if (link->getMac() != candidate.getMac()) {
        OVPLOG_INFO << "Interface " << name << " changed MAC address from " << link->getMac()
                    << " to " << candidate.getMac();
        link->setMac(candidate.getMac());
      }
      if (link->getIp() != address) {
        OVPLOG_INFO << "Interface " << name << " changed IP address from "
                    << StringFunctions::ipv4ToString(link->getIp()) << " to "
                    << StringFunctions::ipv4ToString(address);
        link->setIp(address);
      }
      if (link->getSubnetMask() != mask) {
        OVPLOG_INFO << "Interface " << name << " changed subnet mask from "
                    << StringFunctions::ipv4ToString(link->getSubnetMask()) << " to "
                    << StringFunctions::ipv4ToString(mask);
        link->setSubnetMask(mask);
      }
      if (link->gateway != candidate.gateway) {
        OVPLOG_INFO << "Interface " << name << " changed IPv4 gateway from "
                    << StringFunctions::ipv4ToString(link->gateway) << " to "
                    << StringFunctions::ipv4ToString(candidate.gateway);
        link->gateway = candidate.gateway;
      }
      // Not logged, but kept current: a re-created interface keeps its name, not its index.
      // Holders read these without the lock, so an unchanged field is not written at all.
      assignIfChanged(link->usable, candidate.usable);
      assignIfChanged(link->interfaceIndex, candidate.interfaceIndex);
      assignIfChanged(link->ipv6Address, candidate.ipv6Address);
      assignIfChanged(link->ipv6PrefixLength, candidate.ipv6PrefixLength);
      assignIfChanged(link->ipv6Gateway, candidate.ipv6Gateway);
    }

    if (!wasUsable) {
      OVPLOG_INFO << "New interface " << name << " " << candidate.description << " IP "
                  << StringFunctions::ipv4ToString(address) << " Subnet "
                  << StringFunctions::ipv4ToString(mask) << " Mac " << candidate.getMac();
      changed = true;
    }
  }

  std::vector<std::string> gone;
  for (const std::string& name : usableNames_) {
    if (!seenNames.contains(name)) gone.push_back(name);
  }
  std::sort(gone.begin(), gone.end());
  for (const std::string& name : gone) {
    OVPLOG_INFO << "Interface " << name << " disappeared";
    changed = true;
  }

  usableNames_ = std::move(seenNames);
  if (changed) {
    links_.clear();
    for (const auto& [name, link] : linksByName_) {
      if (usableNames_.contains(name)) links_.push_back(link.get());
    }
  }
}
