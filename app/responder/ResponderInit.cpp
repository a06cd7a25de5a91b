// ResponderApp::init: the link, the listener check, the RDM identity, the Art-Net identity,
// the root and downstream RDM devices, the Art-Net node and the port-conflict check.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <tuple>

#include "ApplyRdmDeviceConfig.h"
#include "ConfigValueReaders.h"
#include "OVLogging.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVX86NetworkLink.h"
#include "RdmConfigNames.h"
#include "RdmUidModes.h"
#include "ResponderApp.h"
#include "ResponderIntegrationFiles.h"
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

bool interfaceConfigured(const ResponderConfig::NetworkInterface& wanted) {
  return !wanted.name.empty() || !wanted.ip.empty();
}

void logPortConflictBanner(const std::vector<std::pair<const char*, uint16_t>>& conflicts) {
  const char* const rule = "=====================================================================";
  std::ostringstream pairs;
  for (size_t i = 0; i < conflicts.size(); ++i) {
    if (i > 0) pairs << ", ";
    pairs << conflicts[i].first << " (port " << conflicts[i].second << ")";
  }
  OVPLOG_WARNING << rule;
  OVPLOG_WARNING << "WARNING: Port conflict detected for: " << pairs.str();
  OVPLOG_WARNING << "Another program on this computer is already listening on the network";
  OVPLOG_WARNING << "address Tamsel needs for this protocol. The operating system may";
  OVPLOG_WARNING << "deliver incoming discovery traffic to only one of the two programs, so";
  OVPLOG_WARNING << "running two such programs on one machine at the same time is not";
  OVPLOG_WARNING << "supported and will cause unpredictable, silent discovery failures.";
  OVPLOG_WARNING << "To fix this: close the other program, or run this one on a separate";
  OVPLOG_WARNING << "computer, virtual machine, or network interface.";
  OVPLOG_WARNING << rule;
}

const char* enabledText(bool enabled) { return enabled ? "enabled" : "disabled"; }

}  // namespace

// The advertised PID list loses the disabled ones; names outside the toggleable set are
// skipped (the loader refuses them, a run-time change may not).
void applyDisabledPids(RdmDeviceInfoManager& devices, const std::vector<std::string>& names) {
  std::vector<uint16_t> disabled;
  for (const std::string& name : names) {
    const RdmPidName* entry = findRdmPidName(name);
    if (entry != nullptr && entry->mayBeDisabled) disabled.push_back(entry->pid);
  }
  devices.withLock([&] {
    std::vector<uint16_t> supported = devices.allSupportedPids();
    std::erase_if(supported, [&](uint16_t pid) {
      return std::find(disabled.begin(), disabled.end(), pid) != disabled.end();
    });
    devices.getLocalDevice()->supportedParameters = std::move(supported);
    devices.setBlockedPids(std::move(disabled));
  });
}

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
  const bool pinned = interfaceConfigured(config_.networkInterface);
  if (socketMode_ == 0 && pinned) {
    for (OVNetworkLinkInterface* link : networkLinkManager_->getAllLinks()) {
      networkLinkManager_->setLinkEnabled(link, link == networkLink_);
    }
  }
  const IPv4 address = networkLink_->getIp();
  if (pinned) {
    const std::string dotted = StringFunctions::ipv4ToString(address);
    if (config_.web.bindAddress == "0.0.0.0") config_.web.bindAddress = dotted;
    if (config_.tolvex.bindAddress == "0.0.0.0") config_.tolvex.bindAddress = dotted;
  }
  // Checked whether or not this platform starts the listeners: the configuration is wrong.
  if (config_.web.enabled && config_.tolvex.enabled &&
      listenAddressesOverlap(config_.web.bindAddress, config_.tolvex.bindAddress) &&
      config_.web.port == config_.tolvex.httpPort) {
    errors << "web and Tolvex HTTP listeners cannot use the same bind_address/port combination\n";
    return false;
  }

  if (!config_.resolveRdmUids(address.value(), errors)) return false;
  if (config_.rdmUidMode == ResponderConfig::RdmUidMode::Dynamic) {
    std::ostringstream highWord;
    highWord << std::hex << ipv4OctetSum(address.value());
    OVPLOG_INFO << "Resolved dynamic RDM device_id high word 0x" << highWord.str()
                << " from selected IP " << StringFunctions::ipv4ToString(address);
  }

  buildArtNetIdentity();
  prepareRootRdmDevice();
  configureFileTransfer();
  simulationStart_ = platformSimulationStart_ ? *platformSimulationStart_
                                              : uint64_t(std::max<int64_t>(clock_->nowMicros(), 0));
  buildDownstreamDevices();
  createTolvexEmulation();
  if (config_.artNetEnabled) startArtNet();
  if (config_.llrpEnabled) startLlrp();
  if (startHttpListeners_ && config_.web.enabled) startWebUiServer();
  if (startHttpListeners_ && config_.tolvex.enabled) startTolvexHttpServer();
  if (config_.signet.enabled && !startSignet(errors)) return false;
  reportPortConflicts();

  const std::string mask = StringFunctions::ipv4ToString(networkLink_->getSubnetMask());
  if (pinned) {
    OVPLOG_INFO << "Tamsel listening on " << StringFunctions::ipv4ToString(address) << " (mask "
                << mask << ")";
  } else {
    OVPLOG_INFO << "Tamsel listening on all interfaces; advertising "
                << StringFunctions::ipv4ToString(address) << " (mask " << mask << ")";
  }
  OVPLOG_INFO << "Art-Net " << enabledText(config_.artNetEnabled) << ", LLRP "
              << enabledText(config_.llrpEnabled) << ", RDM " << enabledText(config_.rdmEnabled)
              << ", SigNet " << enabledText(config_.signet.enabled);
  return true;
}

void ResponderApp::buildArtNetIdentity() {
  ArtNetNetworkIdentity network;
  network.ip = networkLink_->getIp();
  network.mask = networkLink_->getSubnetMask();
  network.broadcast = networkLink_->getBroadcastAddress();
  network.mac = networkLink_->getMac();
  ArtNetDeviceInfo identity(network);
  const ResponderConfig::ArtNetDevice& artNet = config_.artNet;
  identity.style = 0;
  identity.estaManufacturer = artNet.estaManufacturerId;
  identity.oem = artNet.oemCode;
  identity.firmwareVersion = artNet.firmwareVersion;
  identity.portAddressBase = uint16_t((artNet.net & 0x7F) << 8 | (artNet.subnet & 0x0F) << 4);
  identity.setShortNameText(artNet.shortName);
  identity.setLongNameText(artNet.longName);
  identity.acnPriority = artNet.acnOutputPriority;
  // Status2's DHCP-used bit follows the address (the node's replies set it), and RDM through
  // ArtCommand is not claimed: the node has no ArtCommand handler.
  if (config_.rdmEnabled) identity.status1 |= 0x02;   // RDM capable
  if (config_.llrpEnabled) identity.status3 |= 0x10;  // LLRP supported
  identity.defaultResponderUid = config_.rdmDevice.uid;

  uint8_t bindIndex = 0;
  for (const ResponderConfig::ArtNetPort& entry : artNet.ports) {
    ++bindIndex;  // a refused port uses up its bind index all the same
    std::string direction = entry.direction;
    std::transform(direction.begin(), direction.end(), direction.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    ArtNetPort port;
    port.portAddressBase = identity.portAddressBase;
    if (direction == "input") {
      port.direction = ArtNetPort::Input;
      port.portType = ArtPollReplyMembers::PORT_TYPE_INPUT;
      port.swIn = entry.universe & 0x0F;
    } else {
      port.direction = ArtNetPort::Output;
      port.portType = ArtPollReplyMembers::PORT_TYPE_OUTPUT;
      port.swOut = entry.universe & 0x0F;
    }
    if (!identity.addPort(port, bindIndex)) {
      OVPLOG_WARNING << "Art-Net: failed to add port bindIndex=" << int(bindIndex);
      continue;
    }
    identity.lowestBindIndex = std::min(identity.lowestBindIndex, bindIndex);
  }
  artNetIdentity_ = identity;
}

void ResponderApp::prepareRootRdmDevice() {
  rdmDevices_.setUnifiedDeviceManager(&deviceManager_);
  applyRdmDeviceConfig(rdmDevices_, config_.rdmDevice);
  applyDisabledPids(rdmDevices_, config_.rdmDevice.disabledPids);

  E137_2::Interface record;
  record.interfaceId = 1;
  record.hardwareType = 6;
  const OVX86NetworkLink* host = hostLink(networkLink_);
  const std::string label = host != nullptr && !host->name.empty() ? host->name : "primary";
  std::memcpy(record.label.data(), label.data(), std::min(label.size(), record.label.size() - 1));
  record.macAddress = networkLink_->getMac().bytes();
  record.prefixLength = prefixFromMask(networkLink_->getSubnetMask());
  record.ipv4Address = networkLink_->getIp().value();
  record.defaultRoute = host != nullptr ? host->gateway.value() : 0;
  rdmDevices_.withLock([&] {
    RdmDevice::InterfaceTable& interfaces = rdmDevices_.getLocalDevice()->interfaces;
    interfaces.clear();
    interfaces.add(uint32_t(1), record);
  });
  rdmDevices_.setApplyConfigurationHook([this](uint32_t id, const E137_2::Interface& interface) {
    return applyRdmInterfaceConfiguration(id, interface);
  });
  rdmDevices_.setDhcpModeHook([this](uint32_t id, const E137_2::Interface& interface) {
    applyRdmInterfaceNetworkConfig(id, interface);
  });
  // The host's scripts carry both out; a refused script is a refused request.
  rdmDevices_.setFactoryDefaultsApproval(
      [this](const RdmFrame&, RdmDeviceInfoManager&, RdmDispatchResult&) {
        return requestFactoryResetScript("RDM FACTORY_DEFAULTS");
      });
  rdmDevices_.setResetApproval([this](uint8_t mode, RdmDeviceInfoManager&, RdmDispatchResult&) {
    return requestShutdownScript("RDM RESET_DEVICE", mode, false);
  });
}

void ResponderApp::configureFileTransfer() {
  const ResponderConfig::FileTransfer& transfer = config_.fileTransfer;
  std::vector<FtcFileEntry> files;
  for (const ResponderConfig::FileTransferFile& file : transfer.files) {
    FtcFileEntry entry;
    entry.fileId = file.fileId;
    entry.description.fill('\0');
    std::memcpy(entry.description.data(), file.description.data(),
                std::min(file.description.size(), entry.description.size() - 1));
    entry.suffix.fill('\0');
    std::memcpy(entry.suffix.data(), file.suffix.data(),
                std::min(file.suffix.size(), entry.suffix.size() - 1));
    entry.downloadAvailable = file.downloadAvailable;
    entry.uploadCompatible = file.uploadCompatible;
    entry.validationAccept = file.validationAccept;
    entry.commitAccept = file.commitAccept;
    entry.writeProtected = file.writeProtected;
    entry.corruptFirstDownloadPacket = file.corruptFirstDownloadPacket;
    entry.capabilities =
        file.capabilities ? *file.capabilities : (file.writable ? 0x80003Fu : 0x800032u);
    if (file.downloadKeyRequired) {
      entry.capabilities |= 0x40;
      entry.downloadKeyLength =
          uint8_t(std::min(file.downloadKey.size(), entry.downloadKey.size()));
      std::memcpy(entry.downloadKey.data(), file.downloadKey.data(), entry.downloadKeyLength);
    }
    // The loader keeps the path inside the folder; an unreadable file announces size 0.
    std::error_code error;
    const uintmax_t size =
        std::filesystem::file_size(std::filesystem::path(transfer.directory) / file.path, error);
    entry.downloadSize = error ? 0 : uint32_t(std::min<uintmax_t>(size, 0xFFFFFFFFu));
    files.push_back(entry);
  }
  rdmDevices_.withLock([&] {
    FtcResponderState& ftc = rdmDevices_.getLocalDevice()->ftc;
    ftc.timing = transfer.timing;
    ftc.maxUploadSize = transfer.uploadMaxBytes;
    ftc.files = std::move(files);
    ftc.uploadPermission = [this](uint8_t fileId, uint32_t size, uint16_t,
                                  std::span<const uint8_t, 16>) {
      return acceptFileUpload(fileId, size);
    };
    ftc.validateUpload = [this](uint8_t fileId, std::span<const uint8_t> data) {
      const ResponderConfig::FileTransferFile* file = configuredFile(fileId);
      return file != nullptr && file->validationAccept && !data.empty();
    };
    ftc.loadDownload = [this](uint8_t fileId, std::vector<uint8_t>& out) {
      return readFileForDownload(fileId, out);
    };
    ftc.commitUpload = [this](uint8_t fileId, std::span<const uint8_t> data, uint16_t flags) {
      return commitUpload(fileId, data, flags);
    };
  });
}

const ResponderConfig::FileTransferFile* ResponderApp::configuredFile(uint8_t fileId) const {
  for (const ResponderConfig::FileTransferFile& file : config_.fileTransfer.files) {
    if (file.fileId == fileId) return &file;
  }
  return nullptr;
}

void ResponderApp::buildDownstreamDevices() {
  std::lock_guard lock(downstreamMutex_);
  downstreamByUid_.clear();
  downstreamDevices_.clear();
  if (!config_.rdmEnabled) return;
  uint8_t portNumber = 0;
  for (const ResponderConfig::ArtNetPort& port : config_.artNet.ports) {
    ++portNumber;
    for (const ResponderConfig::RdmDevice& entry : port.rdmDevices) {
      auto device = std::make_unique<DownstreamDevice>();
      device->port = portNumber;
      device->devices = std::make_unique<RdmDeviceInfoManager>();
      device->controller = std::make_unique<RdmControllerManager>(*device->devices, *clock_);
      applyRdmDeviceConfig(*device->devices, entry);
      applyDisabledPids(*device->devices, entry.disabledPids);
      device->hasOwnDisabledPids = entry.hasOwnDisabledPids;
      downstreamByUid_.emplace(entry.uid, device.get());  // the first entry keeps the UID
      downstreamDevices_.push_back(std::move(device));
    }
  }
}

void ResponderApp::startArtNet() {
  ResponderRdmRouting routing;
  routing.mainRdm = &rdmController_;
  routing.downstream = &downstreamByUid_;
  routing.rdmLock = &downstreamMutex_;
  routing.queuedMessages = &queuedMessages_;
  routing.wire = &wire_;
  routing.failureRules = &failureInjection_;
  routing.rdmEnabled = config_.rdmEnabled;
  routing.filterEnabled = config_.artNetRdmFilterEnabled;
  artNetDevices_ = std::make_unique<ResponderArtNetDeviceInfoManager>(
      artNetIdentity_, routing, *clock_,
      [this](IPv4 address, IPv4 mask) { return writeIpRequest(address, mask, "Art-Net IP_PROG"); });
  artNetNode_ = std::make_unique<ArtNetNodeManager>(*artNetDevices_, *clock_, socketManager_);
  if (config_.rdmEnabled) {
    std::lock_guard lock(downstreamMutex_);
    ArtTodControllerOutputGateway& tod = artNetNode_->gateway();
    const RdmUid root = config_.rdmDevice.uid;
    if (!root.isZero()) tod.addTodEntry(1, root);
    for (const std::unique_ptr<DownstreamDevice>& device : downstreamDevices_) {
      const RdmUid uid = device->devices->localUid();
      auto mapped = downstreamByUid_.find(uid);
      if (uid == root || mapped == downstreamByUid_.end() || mapped->second != device.get())
        continue;
      tod.addTodEntry(device->port, uid);
    }
  }
  artNetNode_->init();
}

void ResponderApp::reportPortConflicts() {
  const std::array<std::tuple<const char*, uint16_t, bool>, 3> protocols{{
      {"Art-Net", 6454, config_.artNetEnabled},
      {"LLRP", 5569, config_.llrpEnabled},
      {"Sig-Net", 5683, config_.signet.enabled},
  }};
  std::vector<std::pair<const char*, uint16_t>> conflicts;
  for (const auto& [name, port, enabled] : protocols) {
    if (!enabled) continue;
    OVUdpSocket* socket = socketManager_.findSocket(port);
    if (socket != nullptr && socket->isPortShared()) conflicts.emplace_back(name, port);
  }
  if (!conflicts.empty()) logPortConflictBanner(conflicts);
  {
    std::lock_guard lock(portConflictMutex_);
    reportedSharedPorts_.clear();
    for (const auto& conflict : conflicts) reportedSharedPorts_.push_back(conflict.second);
  }
  socketManager_.setPortSharedCallback(
      [this](uint16_t port, bool shared) { onPortSharingChanged(port, shared); });
}
