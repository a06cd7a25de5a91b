#include "SignetNodeDescription.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "ManufacturerRegistries.h"
#include "SignetDeviceInfo.h"
#include "StringFunctions.h"

namespace {

using signet::DiscoveredNode;
using signet::NodeNetworkData;

// One text per bit, from bit 0.
constexpr std::string_view kRoleTexts[] = {"Node", "Sender", "Manager", "Visualiser"};
constexpr std::string_view kCapabilityTexts[] = {"Consumes Level", "Supplies Level", "Consumes RDM",
                                                 "Supplies RDM", "Virtual Endpoint"};
constexpr std::string_view kStatusTexts[] = {"Active",
                                             "Hardware Fault",
                                             "Locally Locked",
                                             "Receiving Sig-Net Level",
                                             "Multiple Sig-Net Streams",
                                             "Fallback Active",
                                             "Failover Active"};
// One text per value, from 0.
constexpr std::string_view kDirectionTexts[] = {"Disabled", "Consumer", "Supplier", "Fallback"};
constexpr std::string_view kFailoverTexts[] = {"Hold Last", "Blackout", "Full", "Scene",
                                               "Stop DMX"};
constexpr std::string_view kTimingModeTexts[] = {"Continuous", "Change-Only"};
constexpr std::string_view kTimingRateTexts[] = {"Maximum", "Medium", "Minimum"};
constexpr std::string_view kEndpointProtocolTexts[] = {"Sig-Net", "Art-Net 4", "sACN"};
constexpr std::string_view kIdentifyTexts[] = {"Off", "Subtle", "Full"};
constexpr std::string_view kIpv6ModeTexts[] = {"Static", "SLAAC", "DHCPv6"};

constexpr uint32_t kRoleNode = 1u << 0;
constexpr uint32_t kRoleManager = 1u << 2;
constexpr uint64_t kDirectionMask = 0x03;
constexpr uint64_t kDirectionRdm = 1u << 2;
constexpr uint8_t kFailoverScene = 3;
constexpr uint32_t kKnownStatusBits = (1u << std::size(kStatusTexts)) - 1;

// Bits of the network block's presence mask.
constexpr uint16_t kNetworkMac = 1u << 0;
constexpr uint16_t kNetworkIpv4Mode = 1u << 1;
constexpr uint16_t kNetworkActiveIpv4 = 1u << 5;
constexpr uint16_t kNetworkIpv6Mode = 1u << 6;
constexpr uint16_t kNetworkActiveIpv6 = 1u << 10;

// The table's text of a value the node sent; a value beyond the table is shown, not looked up.
std::string tableText(std::span<const std::string_view> table, uint64_t value) {
  if (value < table.size()) return std::string(table[value]);
  return fmt::format("Unknown ({})", value);
}

// The texts of the set bits that the table names, in bit order.
std::vector<std::string> flagTexts(std::span<const std::string_view> table, uint64_t flags) {
  std::vector<std::string> texts;
  for (size_t bit = 0; bit < table.size(); ++bit) {
    if ((flags >> bit) & 1u) texts.emplace_back(table[bit]);
  }
  return texts;
}

std::string tuidText(const signet::Tuid& tuid) {
  std::string text;
  for (uint8_t byte : tuid) text += fmt::format("{:02X}", byte);
  return text;
}

std::string ipv4Text(uint32_t address) { return StringFunctions::ipv4ToString(IPv4(address)); }

std::string ipv6Text(const signet::Ipv6AddressBytes& address) {
  std::string text;
  for (size_t i = 0; i < address.size(); i += 2) {
    if (i > 0) text += ':';
    text += fmt::format("{:02X}{:02X}", address[i], address[i + 1]);
  }
  return text;
}

std::string statusText(uint32_t status) {
  std::vector<std::string> texts = flagTexts(kStatusTexts, status);
  if (texts.empty()) texts.emplace_back("Idle");
  if ((status & ~kKnownStatusBits) != 0) {
    texts.push_back(fmt::format("Unknown 0x{:08X}", status & ~kKnownStatusBits));
  }
  return StringFunctions::joinStrings(texts, "/");
}

std::string directionText(uint64_t direction) {
  std::string text = tableText(kDirectionTexts, direction & kDirectionMask);
  if ((direction & kDirectionRdm) != 0) text += " + RDM";
  return text;
}

std::string inputPriorityText(const std::vector<uint8_t>& priorities) {
  const bool allEqual =
      !priorities.empty() && std::all_of(priorities.begin(), priorities.end(),
                                         [&](uint8_t p) { return p == priorities.front(); });
  if (allEqual) return fmt::format("Input Priority {}", priorities.front());
  return "Input Priorities per slot";
}

void addNetworkLines(const NodeNetworkData& network, std::vector<std::string>& lines) {
  const uint16_t present = network.presentMask;
  if (present & kNetworkMac) {
    const auto& mac = network.macAddress;
    lines.push_back(fmt::format("MAC {:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1],
                                mac[2], mac[3], mac[4], mac[5]));
  }
  if (present & kNetworkIpv4Mode) {
    lines.push_back(std::string("IPv4 Mode ") + (network.ipv4Mode != 0 ? "DHCP" : "Static"));
  }
  if (present & kNetworkActiveIpv4) {
    lines.push_back("Active IPv4 " + ipv4Text(network.activeIpv4Address));
    lines.push_back("IPv4 Netmask " + ipv4Text(network.activeIpv4Netmask));
    lines.push_back("IPv4 Gateway " + ipv4Text(network.activeIpv4Gateway));
  }
  if (present & kNetworkIpv6Mode) {
    const std::string_view mode =
        network.ipv6Mode < std::size(kIpv6ModeTexts) ? kIpv6ModeTexts[network.ipv6Mode] : "Unknown";
    lines.push_back(fmt::format("IPv6 Mode {}", mode));
  }
  if (present & kNetworkActiveIpv6) {
    lines.push_back(fmt::format("Active IPv6 {}/{}", ipv6Text(network.activeIpv6Address),
                                network.activeIpv6PrefixLength));
    lines.push_back("IPv6 Gateway " + ipv6Text(network.activeIpv6Gateway));
  }
}

std::vector<std::string> descriptionLines(const DiscoveredNode& node) {
  std::vector<std::string> lines;
  lines.push_back("TUID " + tuidText(node.tuid));
  lines.push_back(fmt::format("SOEM 0x{:08X}", node.soem.value_or(0)));
  if (!node.uriScope.empty()) lines.push_back("Scope " + node.uriScope);
  if (!node.uriPath.empty()) lines.push_back("URI " + node.uriPath);
  if (node.protocolVersion != 0) lines.push_back(fmt::format("SigNet v{}", node.protocolVersion));
  if (!node.endpointLabel.empty()) {
    lines.push_back("Endpoint " + node.endpointLabel);
  } else if (node.endpoint != 0) {
    lines.push_back(fmt::format("Endpoint {}", node.endpoint));
  }
  if (node.endpointUniverse != 0)
    lines.push_back(fmt::format("Universe {}", node.endpointUniverse));
  if (auto roles = flagTexts(kRoleTexts, node.roles); !roles.empty()) {
    lines.push_back("Roles " + StringFunctions::joinStrings(roles, "/"));
  }
  if (node.dataEndpointCount) {
    lines.push_back(fmt::format("Data Endpoints {}", *node.dataEndpointCount));
  }
  if (node.rootMulticastMode) {
    lines.push_back(std::string("Root Multicast ") +
                    (*node.rootMulticastMode != 0 ? "Custom" : "Default"));
  }
  if (node.otwPort) {
    // Stored as the port in the upper bits and the protocol mask in the low byte.
    lines.push_back(fmt::format("OTW Port {} Protocols 0x{:02X}", (*node.otwPort >> 8) & 0xFFFF,
                                *node.otwPort & 0xFF));
  }
  if (auto capabilities = flagTexts(kCapabilityTexts, node.endpointCapabilities);
      !capabilities.empty()) {
    lines.push_back("Endpoint Capabilities " + StringFunctions::joinStrings(capabilities, "/"));
  }
  if (node.rootIdentify) lines.push_back(fmt::format("Root Identify {}", *node.rootIdentify));
  if (node.rootStatus) lines.push_back(fmt::format("Root Status 0x{:08X}", *node.rootStatus));
  if (node.endpointDirection) {
    lines.push_back("Endpoint Direction " + directionText(*node.endpointDirection));
  }
  if (node.endpointMulticast) {
    lines.push_back("Endpoint Multicast " + ipv4Text(*node.endpointMulticast));
  }
  if (node.inputPriorities) lines.push_back(inputPriorityText(*node.inputPriorities));
  if (node.endpointStatus) lines.push_back("Endpoint Status " + statusText(*node.endpointStatus));
  if (node.endpointFailover) {
    const auto [mode, scene] = *node.endpointFailover;
    if (mode == kFailoverScene) {
      lines.push_back(fmt::format("Endpoint Failover Scene {}", scene));
    } else {
      lines.push_back("Endpoint Failover " + tableText(kFailoverTexts, mode));
    }
  }
  if (node.dmxTiming) {
    const auto [mode, rate] = *node.dmxTiming;
    lines.push_back("DMX Timing " + tableText(kTimingModeTexts, mode) + " " +
                    tableText(kTimingRateTexts, rate));
  }
  if (node.maximumRefresh) {
    lines.push_back(fmt::format("Maximum Refresh {} Hz", *node.maximumRefresh));
  }
  if (node.endpointProtocol) {
    lines.push_back("Endpoint Protocol " +
                    tableText(kEndpointProtocolTexts, *node.endpointProtocol));
  }
  if (node.endpointIdentify) {
    lines.push_back("Endpoint Identify " + tableText(kIdentifyTexts, *node.endpointIdentify));
  }
  if (node.rdmConfig) lines.push_back(fmt::format("RDM Config 0x{:02X}", *node.rdmConfig));
  if (node.rdmLimit && node.rdmCredits) {
    // The credits are the requests that may be sent now, the limit the size of the queue.
    lines.push_back(fmt::format("RDM FIFO {}/{} available", *node.rdmCredits, *node.rdmLimit));
  }
  if (node.diagnostic && !node.diagnostic->empty()) {
    lines.push_back("Diagnostic " + *node.diagnostic);
  }
  if (node.levelFoldback) {
    lines.push_back(fmt::format("Level Foldback {} slots", node.levelFoldback->size()));
  }
  if (!node.supportedTids.empty()) {
    std::string line = "Supported TIDs";
    for (uint16_t tid : node.supportedTids) line += fmt::format(" 0x{:04X}", tid);
    lines.push_back(std::move(line));
  }
  for (const signet::NodeSecurityEvent& event : node.securityEvents) {
    lines.push_back(fmt::format("Security Event 0x{:04X} count {}", event.code, event.count));
  }
  if (node.network) addNetworkLines(*node.network, lines);
  return lines;
}

}  // namespace

namespace UIDeviceFactory {

ExtractedSignetPart describeSignetNode(const UnifiedDevice& device) {
  ExtractedSignetPart part;
  const auto* record = dynamic_cast<const signet::DeviceInfo*>(
      device.getDeviceInfo(UnifiedDevice::Protocol::SIGNET));
  if (record == nullptr) return part;
  const DiscoveredNode& node = record->node;
  const uint32_t soem = node.soem.value_or(0);
  const uint16_t manufacturer = static_cast<uint16_t>(soem >> 16);
  const uint16_t product = static_cast<uint16_t>(soem & 0xFFFF);

  if (!node.deviceLabel.empty()) part.deviceName = node.deviceLabel;
  if (manufacturer != 0) {
    part.manufacturerLabel = StringFunctions::sanitizeText(estaManufacturerName(manufacturer));
  }
  part.modelId = fmt::format("0x{:04X}", product);
  if (std::string model = StringFunctions::sanitizeText(node.modelDescription); !model.empty()) {
    part.modelDescription = std::move(model);
  }
  if (!node.softwareVersionLabel.empty()) part.softwareLabel = node.softwareVersionLabel;
  if (node.ipv4Address != 0) part.ipAddress = ipv4Text(node.ipv4Address);
  if (node.endpointUniverse != 0) part.dmxUniverse = node.endpointUniverse;
  if (node.roles & kRoleNode) {
    part.nodeType = NodeTypeValue::Node;
  } else if (node.roles & kRoleManager) {
    part.nodeType = NodeTypeValue::Controller;
  }
  part.productDetails = descriptionLines(node);
  return part;
}

}  // namespace UIDeviceFactory
