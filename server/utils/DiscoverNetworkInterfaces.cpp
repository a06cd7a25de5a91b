/*
 * Takes a snapshot of the link manager's host links and converts each into the API's model, with
 * addresses as text. Nothing is cached, so every call reads the links again.
 */
#include "DiscoverNetworkInterfaces.h"

#include "OVLogging.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVX86NetworkLink.h"
#include "StringFunctions.h"

using org::openapitools::server::model::HostNetworkInterface;

std::vector<HostNetworkInterface> discoverNetworkInterfaces() {
  OVNetworkLinkManagerInterface* manager = OVNetworkLinkManagerInterface::getInstance();
  if (manager == nullptr) {
    OVLOG(4).message("OVNetworkLinkManagerInterface not initialized");
    return {};
  }
  std::vector<HostNetworkInterface> interfaces;
  for (OVNetworkLinkInterface* link : manager->getAllLinks()) {
    const auto* host = dynamic_cast<const OVX86NetworkLink*>(link);
    // The manager can also hold links of other types, which have no host interface to describe;
    // the cast yields null for them and they are left out.
    if (host == nullptr) continue;
    HostNetworkInterface entry;
    entry.setIndex(int32_t(host->interfaceIndex));
    entry.setName(host->name);
    entry.setMacAddress(host->getMac().toString());
    entry.setIpv4Address(StringFunctions::ipv4ToString(host->getIp()));
    entry.setIpv4NetMask(StringFunctions::ipv4ToString(host->getSubnetMask()));
    entry.setIpv4Gateway(StringFunctions::ipv4ToString(host->gateway));
    entry.setIpv6Address(host->ipv6Address);
    // For IPv6 the mask field carries the prefix length, unlike the IPv4 mask above, which is
    // written as an address.
    entry.setIpv6NetMask(host->ipv6PrefixLength);
    entry.setIpv6Gateway(host->ipv6Gateway);
    entry.setIsEnabled(manager->isLinkEnabled(link));
    interfaces.push_back(std::move(entry));
  }
  return interfaces;
}
