#include "UIDeviceFactory.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <map>

#include "ExtractionHelpers.h"
#include "MacAddressResolver.h"
#include "OVLogging.h"
#include "OVNetworkLinkManagerInterface.h"
#include "ProtocolParts.h"
#include "SignetDeviceInfo.h"
#include "SignetNodeDescription.h"
#include "StableDeviceId.h"
#include "StringFunctions.h"
#include "TolvexDeviceInfo.h"
#include "TolvexPart.h"

namespace model = org::openapitools::server::model;
using Protocol = UnifiedDevice::Protocol;

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
// 2000-01-01T00:00:00Z: protocol times before it are taken as unset clocks.
constexpr int64_t kEarliestProtocolTimeUs = 946'684'800'000'000;
// A node's clock may run ahead of ours by up to a day.
constexpr int64_t kFutureToleranceUs = 86'400'000'000;

// The Sig-Net rejection codes, by reason code.
constexpr const char* kSignetRejectionWords[] = {
    "offboarded",          "beacon_identity_conflict", "security_mode_mismatch",
    "invalid_hmac",        "replay_rejected",          "unexpected_scope",
    "unsupported_version", "noncanonical_uri",         "invalid_payload",
};

// The Tolvex manager keeps a node's reachability and last contact in the record's own fields,
// not in the shared ones.
uint8_t recordState(Protocol protocol, const util::DeviceInfoBase& record) {
  if (protocol == Protocol::TOLVEX) {
    if (const auto* node = dynamic_cast<const tolvex::TolvexDeviceInfo*>(&record)) {
      return static_cast<uint8_t>(node->connectionState);
    }
  }
  return record.state;
}

int64_t recordLastSeenUs(Protocol protocol, const util::DeviceInfoBase& record) {
  if (protocol == Protocol::TOLVEX) {
    if (const auto* node = dynamic_cast<const tolvex::TolvexDeviceInfo*>(&record)) {
      return node->lastSeenUs;
    }
  }
  return record.lastSeen;
}

std::string connectionStatus(const UnifiedDevice& device) {
  size_t connected = 0;
  size_t disconnected = 0;
  size_t unknown = 0;
  for (const auto& [protocol, record] : device.getDeviceInfos()) {
    if (record == nullptr) continue;
    switch (recordState(protocol, *record)) {
      case util::DeviceInfoBase::Answering:
        ++connected;
        break;
      case util::DeviceInfoBase::Silent:
        ++disconnected;
        break;
      case util::DeviceInfoBase::NeverHeard:
        ++unknown;
        break;
      default:
        break;
    }
  }
  if (connected == 0) return "disconnected";
  return disconnected == 0 && unknown == 0 ? "connected" : "limited";
}

// Local time with milliseconds, or the empty text for an unset or implausible time.
std::string formatTimestamp(int64_t timeUs, int64_t nowUs) {
  if (timeUs <= 0) return {};
  if (timeUs < kEarliestProtocolTimeUs || timeUs > nowUs + kFutureToleranceUs) {
    OVLOG(3)
        .metadata("timestampUs", static_cast<long long>(timeUs))
        .message("Ignoring invalid protocol timestamp");
    return {};
  }
  const std::time_t seconds = static_cast<std::time_t>(timeUs / kMicrosPerSecond);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return fmt::format("{}.{:03d}", std::string_view(text, length), (timeUs / 1000) % 1000);
}

OVNetworkLinkInterface* heardOnLink(const UnifiedDevice& device) {
  // An RDM device behind a node is heard through that node, on the node's link.
  for (const UnifiedDevice* at = &device; at != nullptr; at = at->getParent()) {
    if (at != &device && at->getParent() == nullptr) break;  // the root stands for this host
    for (Protocol protocol :
         {Protocol::LLRP, Protocol::ARTNET, Protocol::TOLVEX, Protocol::RDM, Protocol::SIGNET}) {
      const util::DeviceInfoBase* record = at->getDeviceInfo(protocol);
      if (record != nullptr && record->link != nullptr) return record->link;
    }
  }
  return nullptr;
}

bool knownOnlyToArtNet(const UnifiedDevice& device) {
  return device.hasProtocol(Protocol::ARTNET) && !device.hasProtocol(Protocol::RDM) &&
         !device.hasProtocol(Protocol::LLRP) && !device.hasProtocol(Protocol::TOLVEX) &&
         !device.hasProtocol(Protocol::SIGNET);
}

}  // namespace

namespace UIDeviceFactory {

std::chrono::system_clock::time_point Services::now() const {
  return wallClock ? wallClock() : std::chrono::system_clock::now();
}

MacAddressResolver& Services::resolver() const {
  return macResolver != nullptr ? *macResolver : MacAddressResolver::instance();
}

OVNetworkLinkManagerInterface* Services::links() const {
  return linkManager ? *linkManager : OVNetworkLinkManagerInterface::getInstance();
}

ExtractedDevice createFromUnifiedDevice(const UnifiedDevice& device, const Services& services) {
  ExtractedDevice out;
  out.stableKey = StableDeviceId::compute(device);
  for (const auto& entry : device.getDeviceInfos()) {
    if (std::find(out.protocols.begin(), out.protocols.end(), entry.first) == out.protocols.end()) {
      out.protocols.push_back(entry.first);
    }
  }
  out.limitedRdm = !device.hasProtocol(Protocol::ARTNET) && device.hasProtocol(Protocol::LLRP);
  out.problematic = device.isProblematic();
  out.problemReason = device.getProblemReason();
  out.connectionStatus = connectionStatus(device);
  for (const ProtocolStatusEntry& row : buildProtocolStatuses(device, services)) {
    model::ProtocolStatus status;
    status.setProtocol(row.protocol);
    status.setConnectionState(row.connectionState);
    if (!row.lastSeenTimestamp.empty()) status.setLastSeenTimestamp(row.lastSeenTimestamp);
    if (!row.signetTrustState.empty()) status.setSignetTrustState(row.signetTrustState);
    if (!row.signetKeySetName.empty()) status.setSignetKeySetName(row.signetKeySetName);
    if (!row.signetScope.empty()) status.setSignetScope(row.signetScope);
    out.protocolStatuses.push_back(std::move(status));
  }
  out.artNet = fillArtNetDevice(device);
  out.rdm = fillRdmDevice(device);
  out.llrp = fillLlrpDevice(device);
  out.signet = describeSignetNode(device);
  out.tolvex = fillTolvexDevice(device);
  // A problem the Art-Net side alone reports puts its model texts in doubt.
  if (out.problematic && knownOnlyToArtNet(device)) {
    out.artNet.manufacturerLabel.reset();
    out.artNet.modelDescription.reset();
  }
  out.ipv4 = device.getId().getIp().value();
  if (out.ipv4 != 0) out.ipText = StringFunctions::ipv4ToString(IPv4(out.ipv4));
  out.hasParent = device.getParent() != nullptr;
  const auto& infos = device.getDeviceInfos();
  out.confirmed = std::none_of(infos.begin(), infos.end(),
                               [](const auto& entry) { return entry.second != nullptr; }) ||
                  std::any_of(infos.begin(), infos.end(), [](const auto& entry) {
                    return entry.second != nullptr && !entry.second->unconfirmed;
                  });
  out.link = heardOnLink(device);
  out.ports = buildPortList(device);
  return out;
}

std::vector<ProtocolStatusEntry> buildProtocolStatuses(const UnifiedDevice& device,
                                                       const Services& services) {
  const int64_t nowUs =
      std::chrono::duration_cast<std::chrono::microseconds>(services.now().time_since_epoch())
          .count();
  std::map<std::string, ProtocolStatusEntry> rows;
  for (const auto& [protocol, record] : device.getDeviceInfos()) {
    if (record == nullptr) continue;
    const std::string name = protocolName(protocol);
    const int64_t lastSeenUs = recordLastSeenUs(protocol, *record);
    auto found = rows.find(name);
    if (found != rows.end() && found->second.lastSeenUs >= lastSeenUs) continue;
    ProtocolStatusEntry row;
    row.protocol = name;
    row.connectionState = std::string(protocolStateName(recordState(protocol, *record)));
    row.lastSeenTimestamp = formatTimestamp(lastSeenUs, nowUs);
    row.lastSeenUs = lastSeenUs;
    if (protocol == Protocol::SIGNET) addSignetStatusDetails(device, row);
    rows[name] = std::move(row);
  }
  std::vector<ProtocolStatusEntry> out;
  out.reserve(rows.size());
  for (auto& [name, row] : rows) out.push_back(std::move(row));
  return out;
}

void addSignetStatusDetails(const UnifiedDevice& device, ProtocolStatusEntry& entry) {
  const auto* info =
      dynamic_cast<const signet::DeviceInfo*>(device.getDeviceInfo(Protocol::SIGNET));
  if (info == nullptr) return;
  entry.signetTrustState = signetDeviceStatusName(*info);
  entry.signetKeySetName = info->node.keySetName;
  entry.signetScope = !info->node.scope.empty() ? info->node.scope : info->node.uriScope;
}

std::string signetDeviceStatusName(const signet::DeviceInfo& info) {
  const signet::DiscoveredNode& node = info.node;
  if (node.rejectionReason && *node.rejectionReason < std::size(kSignetRejectionWords)) {
    return kSignetRejectionWords[*node.rejectionReason];
  }
  if (node.offboarded) return "offboarded";
  if (node.openMode) return "open";
  if (!node.authenticated) return "invalid_hmac";
  if (!node.scopeAccepted) return "unexpected_scope";
  return "valid";
}

std::vector<model::Port> buildPortList(const UnifiedDevice& device) {
  std::vector<model::Port> out;
  const auto& ports = device.getPorts();
  out.reserve(ports.size());
  for (const auto& [number, info] : ports) {
    model::Port port;
    port.setIndex(number);
    port.setTotal(static_cast<int32_t>(ports.size()));
    port.setIsOutput(info.isOutput());
    port.setProtocol(StableDeviceId::protocolName(info.getProtocol()));
    port.setUniverse(info.getUniverse());
    const Uuid& target = info.getTarget().getUuid();
    const bool namesTarget =
        std::any_of(target.begin(), target.end(), [](uint8_t byte) { return byte != 0; });
    port.setTarget(namesTarget ? StringFunctions::uuidToString(target) : std::string());
    port.setPortName(StringFunctions::sanitizeText(info.getName()));
    out.push_back(std::move(port));
  }
  return out;
}

std::shared_ptr<UIDevice> createControllerDevice(const std::string& id) {
  auto row = std::make_shared<UIDevice>(id);
  row->setIpAddress("0.0.0.0");
  row->setNodeType(model::NodeType(NodeTypeValue::Controller));
  row->setModelId("CTRL");
  row->setDmxPersonalityLabel("Controller");
  row->setPosition(0);
  row->setDeviceName("Marlix Controller");
  row->setManufacturerLabel("Orvane GmbH");
  row->setModelDescription("Marlix Monitor");
  row->setSoftwareLabel("Marlix");
  return row;
}

std::shared_ptr<UIDevice> createUIDevice(const std::string& id, const ExtractedDevice& extracted,
                                         const Services& services) {
  auto row = std::make_shared<UIDevice>(id);
  row->stableKey = extracted.stableKey;
  row->setNodeType(model::NodeType(NodeTypeValue::Unknown));
  row->setModelId("");
  row->setDmxUniverse(0);
  row->setDmxPersonalityLabel("");
  row->setDmxPersonalityIndex(0);
  row->setSoftwareLabel("-");
  row->setPosition(1);
  row->confirmed = extracted.confirmed;
  updateUIDevice(row, extracted, services);
  return row;
}

}  // namespace UIDeviceFactory
