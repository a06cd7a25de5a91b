// ResponderApp::init: the link, then the RDM identity.

#include <sstream>
#include <string_view>

#include "ConfigValueReaders.h"
#include "OVLogging.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVX86NetworkLink.h"
#include "RdmUidModes.h"
#include "ResponderApp.h"
#include "StringFunctions.h"

namespace {

bool hasAddressAndMask(const OVNetworkLinkInterface& link) {
  const uint32_t address = link.getIp().value();
  return address != 0 && address != 0xFFFFFFFFu && link.getSubnetMask().value() != 0;
}

// Only host links have a name and a gateway; other links count as having neither.
const OVX86NetworkLink* hostLink(const OVNetworkLinkInterface* link) {
  return dynamic_cast<const OVX86NetworkLink*>(link);
}

std::string linkName(const OVNetworkLinkInterface* link) {
  const OVX86NetworkLink* host = hostLink(link);
  return host != nullptr ? host->name : std::string();
}

bool hasDefaultGateway(const OVNetworkLinkInterface* link) {
  const OVX86NetworkLink* host = hostLink(link);
  return host != nullptr && !host->gateway.isEmpty();
}

// Loopback, container and bridge links, which rarely reach the show network.
bool isLocalOnlyName(std::string_view name) {
  return name == "lo" || name.starts_with("docker") || name.starts_with("br-") ||
         name.starts_with("veth");
}

// The first usable non-loopback link, replaced once by the first later one with a default
// gateway when it has none.
OVNetworkLinkInterface* candidateLink(const OVNetworkLinkManagerInterface::LinkList& links,
                                      bool skipLocalOnlyNames) {
  OVNetworkLinkInterface* candidate = nullptr;
  for (OVNetworkLinkInterface* link : links) {
    if (link == nullptr || !hasAddressAndMask(*link) || link->getIp().octet(0) == 127) continue;
    if (skipLocalOnlyNames && isLocalOnlyName(linkName(link))) continue;
    if (candidate == nullptr || (!hasDefaultGateway(candidate) && hasDefaultGateway(link))) {
      candidate = link;
    }
  }
  return candidate;
}

}  // namespace

OVNetworkLinkInterface* ResponderApp::selectNetworkLink(
    OVNetworkLinkManagerInterface& manager, const ResponderConfig::NetworkInterface& wanted) {
  manager.updateNetworkLinks();
  const OVNetworkLinkManagerInterface::LinkList links = manager.getNetworkLinks();
  const IPv4 wantedAddress = wanted.ip.empty() ? IPv4() : parseIpv4Address(wanted.ip);

  OVNetworkLinkInterface* fallback = nullptr;
  for (OVNetworkLinkInterface* link : links) {
    if (link != nullptr && hasAddressAndMask(*link)) {
      fallback = link;
      break;
    }
  }
  if (!wanted.name.empty()) {
    for (OVNetworkLinkInterface* link : links) {
      if (link != nullptr && linkName(link) == wanted.name) return link;
    }
  }
  if (!wantedAddress.isEmpty()) {
    for (OVNetworkLinkInterface* link : links) {
      if (link != nullptr && link->getIp() == wantedAddress) return link;
    }
  }
  if (!wanted.name.empty() || !wanted.ip.empty()) return nullptr;
  if (OVNetworkLinkInterface* link = candidateLink(links, true)) return link;
  if (OVNetworkLinkInterface* link = candidateLink(links, false)) return link;
  return fallback;
}

bool ResponderApp::init(std::ostream& errors) {
  if (networkLink_ == nullptr) {
    networkLink_ = selectNetworkLink(*networkLinkManager_, config_.networkInterface);
    if (networkLink_ == nullptr) {
      errors << "No suitable network interface found\n";
      return false;
    }
  }

  const IPv4 address = networkLink_->getIp();
  if (!config_.resolveRdmUids(address.value(), errors)) return false;
  if (config_.rdmUidMode == ResponderConfig::RdmUidMode::Dynamic) {
    std::ostringstream highWord;
    highWord << std::hex << ipv4OctetSum(address.value());
    OVPLOG_INFO << "Resolved dynamic RDM device_id high word 0x" << highWord.str()
                << " from selected IP " << StringFunctions::ipv4ToString(address);
  }
  return true;
}
