// ResponderApp: the requests that change the device's network address, and the warning when
// another program starts sharing one of its ports.

#include "OVLogging.h"
#include "OVX86NetworkLink.h"
#include "ResponderApp.h"
#include "ResponderIntegrationFiles.h"
#include "StringFunctions.h"

namespace {

constexpr uint32_t kRootInterfaceId = 1;
constexpr uint8_t kMaxPrefixLength = 32;
const char* const kBannerRule =
    "=====================================================================";

}  // namespace

const char* protocolNameForPort(uint16_t port) {
  switch (port) {
    case 6454:
      return "Art-Net";
    case 5569:
      return "LLRP";
    case 5683:
      return "Sig-Net";
    default:
      return "network protocol";
  }
}

ArtNetNetworkIdentity& ResponderApp::nodeNetwork() {
  return artNetDevices_ ? artNetDevices_->getLocalDevice()->network : artNetIdentity_.network;
}

bool ResponderApp::writeIpRequest(IPv4 address, IPv4 mask, std::string_view source) {
  return ResponderIntegrationFiles(config_.ipRequestFilePath)
      .writeIpRequestFile(address, mask, source);
}

void ResponderApp::applyIpConfiguration(IPv4 address, IPv4 mask) {
  if (config_.applyIpToLink && networkLink_ != nullptr) {
    networkLink_->setIp(address);
    networkLink_->setSubnetMask(mask);
  }
  if (artNetDevices_) {
    artNetDevices_->setNetworkAddress(address, mask);
  } else {
    ArtNetNetworkIdentity& network = artNetIdentity_.network;
    network.ip = address;
    network.mask = mask;
    network.broadcast = IPv4::broadcastFor(IPv4(address.value() & mask.value()), mask);
    syncRdmInterfaceRecord(rdmDevices_, network);
  }
  if (tolvexEmulation_) {
    const MacAddress mac = networkLink_ != nullptr ? networkLink_->getMac() : MacAddress();
    tolvexEmulation_->setNetworkAddress(address, mask, mac.bytes());
  }
}

bool ResponderApp::requestTolvexNetworkSave(IPv4 address, IPv4 mask) {
  if (!writeIpRequest(address, mask, "TOLVEX save_info")) return false;
  postCommand([this, address, mask] { applyIpConfiguration(address, mask); });
  return true;
}

bool ResponderApp::requestSignetNetworkChange(IPv4 address, IPv4 mask, IPv4 gateway) {
  if (!writeIpRequest(address, mask, "Sig-Net Network SET")) return false;
  if (networkLink_ != nullptr) {
    networkLink_->setIp(address);
    networkLink_->setSubnetMask(mask);
    if (auto* host = dynamic_cast<OVX86NetworkLink*>(networkLink_)) host->gateway = gateway;
  }
  return true;
}

bool ResponderApp::applyRdmInterfaceConfiguration(uint32_t, const E137_2::Interface& record) {
  if (record.prefixLength > kMaxPrefixLength) {
    OVPLOG_ERROR << "RDM apply: invalid subnet prefix bits " << int(record.prefixLength);
    return false;
  }
  const IPv4 address(record.ipv4Address);
  const IPv4 mask = maskFromPrefix(record.prefixLength);
  if (!writeIpRequest(address, mask, "RDM APPLY_CONFIGURATION")) return false;
  applyIpConfiguration(address, mask);
  return true;
}

// Like every other requester, a request file that cannot be written stops the change: the
// device never shows an address its host was not told about.
void ResponderApp::applyRdmInterfaceNetworkConfig(uint32_t interfaceId,
                                                  const E137_2::Interface& record) {
  if (interfaceId != kRootInterfaceId) return;
  if (record.prefixLength > kMaxPrefixLength) {
    OVPLOG_ERROR << "RDM network config: invalid subnet prefix bits " << int(record.prefixLength);
    return;
  }
  const IPv4 address(record.ipv4Address);
  const IPv4 mask = maskFromPrefix(record.prefixLength);
  ArtNetNetworkIdentity& network = nodeNetwork();
  if ((address != network.ip || mask != network.mask) &&
      !writeIpRequest(address, mask, "RDM network configuration")) {
    OVPLOG_WARNING << "RDM network config: could not record the requested IP "
                   << StringFunctions::ipv4ToString(address);
    return;
  }
  network.dhcp = record.dhcp == 1;
  applyIpConfiguration(address, mask);
}

void ResponderApp::onPortSharingChanged(uint16_t port, bool shared) {
  const char* name = protocolNameForPort(port);
  if (!shared) {
    OVPLOG_INFO << "Port conflict cleared for " << name << " (port " << port << ")";
    return;
  }
  {
    std::lock_guard lock(portConflictMutex_);
    auto it = std::find(reportedSharedPorts_.begin(), reportedSharedPorts_.end(), port);
    if (it != reportedSharedPorts_.end()) {
      // The start-up banner stands for this report.
      reportedSharedPorts_.erase(it);
      return;
    }
  }
  OVPLOG_WARNING << kBannerRule;
  OVPLOG_WARNING << "WARNING: Port conflict detected for " << name << " (port " << port << ")";
  OVPLOG_WARNING << "Another program on this computer started using the same network port.";
  OVPLOG_WARNING << "Discovery traffic may now reach only one program, causing devices to";
  OVPLOG_WARNING << "appear or disappear unpredictably. Close the other program, or run this";
  OVPLOG_WARNING << "one on a separate computer, virtual machine, or network interface.";
  OVPLOG_WARNING << kBannerRule;
}
