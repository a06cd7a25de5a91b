// The device's Sig-Net node: its identity, keys, session and saved state at start-up, the
// node's hooks into the device, the node service on the device's link and the RDM follow-up.

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "Dispatcher.h"
#include "NodeService.h"
#include "OVLogging.h"
#include "OVX86NetworkLink.h"
#include "RdmFollowUpPoller.h"
#include "ResponderApp.h"
#include "SignetHexText.h"
#include "SignetKeySetup.h"
#include "SignetNodeFiles.h"

namespace {

constexpr uint16_t kSignetEndpoint = 1;
constexpr uint32_t kNodeRole = 0x01;
constexpr uint8_t kDirectionReceives = 0x01;
constexpr uint8_t kDirectionRdm = 0x04;
// The RDM bit 0x04 lies outside this mask, so a direction of 0x05 still counts as receiving: 0x05
// & 0x03 = 0x01.
constexpr uint8_t kDirectionMask = 0x03;

// Takes exactly twelve hex digits, two for each byte: "0A1B2C3D4E5F" gives 0A 1B 2C 3D 4E 5F. A
// prefix, separator or blank makes the text invalid.
std::optional<signet::Tuid> parseTuidHex(const std::string& text) {
  if (text.size() != 12) return std::nullopt;
  signet::Tuid tuid{};
  for (size_t i = 0; i < tuid.size(); ++i) {
    const char* first = text.data() + 2 * i;
    uint8_t byte = 0;
    const auto [end, error] = std::from_chars(first, first + 2, byte, 16);
    // from_chars stops without an error at the first character that is no hex digit, so "1G" would
    // pass as 1. Comparing end with the end of the pair refuses it.
    if (error != std::errc() || end != first + 2) return std::nullopt;
    tuid[i] = byte;
  }
  return tuid;
}

// An IPv6 address text; none when it does not parse.
std::optional<signet::Ipv6AddressBytes> parseIpv6Address(const std::string& text) {
  signet::Ipv6AddressBytes bytes{};
  // inet_pton returns 1 for success, 0 for bad text and -1 for an unknown family, so the test is
  // for exactly 1.
  if (text.empty() || ::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

// The number must fill the whole text and lie between 0 and 128: "64" gives 64, while "/64", "64x"
// and "129" give none.
std::optional<uint8_t> ipv6PrefixLength(const std::string& text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 128)
    return std::nullopt;
  return uint8_t(value);
}

bool contiguousMask(uint32_t mask) { return mask != 0 && (~mask & (~mask + 1)) == 0; }

signet::NodeNetworkBlock networkOfLink(OVNetworkLinkInterface& link) {
  signet::NodeNetworkBlock network;
  network.present = true;
  const MacAddress mac = link.getMac();
  std::copy(mac.bytes().begin(), mac.bytes().end(), network.macAddress.begin());
  network.ipv4Mode = 0;
  network.ipv4Address = link.getIp().value();
  network.ipv4Netmask = link.getSubnetMask().value();
  // The gateway and the IPv6 settings are read from this link type only. With another link, or
  // when a text does not parse, those fields keep the defaults of the block.
  if (auto* host = dynamic_cast<OVX86NetworkLink*>(&link)) {
    network.ipv4Gateway = host->gateway.value();
    if (auto address = parseIpv6Address(host->ipv6Address)) network.ipv6Address = *address;
    if (auto prefix = ipv6PrefixLength(host->ipv6PrefixLength)) network.ipv6PrefixLength = *prefix;
    if (auto gateway = parseIpv6Address(host->ipv6Gateway)) network.ipv6Gateway = *gateway;
  }
  // Copied last, once the fields above are filled. startSignet may later put saved values into the
  // configured IPv4 fields, while the active ones keep what the link reported.
  network.activeIpv4 = {network.ipv4Address, network.ipv4Netmask, network.ipv4Gateway};
  network.activeIpv6 = {network.ipv6Address, network.ipv6PrefixLength, network.ipv6Gateway};
  return network;
}

std::string tuidText(const signet::Tuid& tuid) { return signet::hexText(tuid, true); }

}  // namespace

// A manager may move the node's IPv4 settings, never its identity or its IPv6 settings.
bool signetNetworkChangeAllowed(const signet::NodeNetworkBlock& own,
                                const signet::NodeNetworkBlock& wanted) {
  return wanted.macAddress == own.macAddress && wanted.ipv4Mode == 0 && wanted.ipv4Address != 0 &&
         wanted.ipv4Address != 0xFFFFFFFFu && contiguousMask(wanted.ipv4Netmask) &&
         wanted.ipv6Mode == own.ipv6Mode && wanted.ipv6Address == own.ipv6Address &&
         wanted.ipv6PrefixLength == own.ipv6PrefixLength && wanted.ipv6Gateway == own.ipv6Gateway;
}

// Builds the node in dependency order: socket, dispatcher, keys, session, node data, hooks,
// poller, service. False means a step failed and its reason is in errors. Members set before that
// step stay set until stopSignet drops them.
bool ResponderApp::startSignet(std::ostream& errors) {
  ResponderConfig::Signet& settings = config_.signet;
  // A socket already open on the port is shared; a new one is opened only when there is none.
  OVUdpSocket* socket = socketManager_.findSocket(signet::kSignetPort);
  if (socket == nullptr) socket = socketManager_.openUdpSocket(signet::kSignetPort);
  if (socket == nullptr) {
    errors << "Failed to open SigNet UDP socket on port " << signet::kSignetPort << "\n";
    return false;
  }
  signetDispatcher_ = std::make_unique<signet::Dispatcher>(*socket);

  const std::optional<signet::Tuid> tuid = parseTuidHex(settings.tuidHex);
  if (!tuid) {
    errors << "Invalid device.signet.tuid_hex\n";
    return false;
  }
  SignetStartKeys keys;  // wiped by its destructor on every way out
  if (!setUpSignetStartKeys(config_, *tuid, keys, errors)) return false;
  // The two flags split start-up into three cases: open, secure with keys, and offboarded when
  // both are false.
  const bool open = keys.mode == SignetStartMode::Open;
  const bool withKeys = keys.mode == SignetStartMode::SecureWithKeys;

  signet::NodeConfig node;
  node.tuid = *tuid;
  node.manufacturerCode = settings.manufacturerCode;
  node.productVariantId = settings.productVariantId;
  node.scope = settings.scope;
  node.sessionId = 1;
  node.securityMode =
      open ? signet::kSecurityModeOpen
           : (withKeys ? signet::kSecurityModeSecure : signet::kSecurityModeOffboarded);
  // The session number is advanced and stored before the node exists, and a failed write stops the
  // start, so a node with keys does not run on a number that was not saved. The other modes keep
  // session 1.
  if (withKeys) {
    const std::optional<uint32_t> session = advanceSignetSessionId(settings.sessionStatePath);
    if (!session) {
      errors << "Failed to advance and persist Sig-Net Session ID in " << settings.sessionStatePath
             << "\n";
      return false;
    }
    node.sessionId = *session;
  }

  // The open-mode bits of the roles and the root status go on the wire by themselves.
  signet::NodeRootData root;
  root.roles = kNodeRole;
  root.rootByte = settings.protocolVersion;
  root.softwareVersion = {settings.firmwareVersionId, settings.firmwareVersion};
  root.deviceLabel = settings.deviceLabel;
  root.modelDescription = settings.modelName;
  root.network = networkOfLink(*networkLink_);
  // Copied before saved settings are merged in below, so the validation hook compares requests
  // with the link's own values.
  const signet::NodeNetworkBlock ownNetwork = root.network;

  signet::NodeEndpointData endpoint;
  endpoint.endpoint = kSignetEndpoint;
  endpoint.universe = settings.endpointUniverse;
  endpoint.label = settings.endpointLabel;
  endpoint.capabilities = config_.rdmEnabled ? 21 : 1;
  endpoint.direction =
      config_.rdmEnabled ? (kDirectionReceives | kDirectionRdm) : kDirectionReceives;
  endpoint.maximumRefresh = 44;
  endpoint.protocol = 0;
  if (config_.rdmEnabled) endpoint.rdmQueue = {1, 1};  // one request at a time

  // Saved state replaces the configured values in the open and keyed modes. If nothing can be
  // loaded, the configuration values set above stay in force.
  if (!withKeys && !open) {
    // An offboarded node starts from its configuration alone.
  } else if (std::optional<SignetNodeState> saved =
                 loadSignetNodeState(settings.sessionStatePath)) {
    node.configurationRevision = saved->changeCount;
    root.deviceLabel = saved->deviceLabel;
    root.rootMulticastMode = saved->multicastOverride;
    endpoint.universe = saved->endpointUniverse;
    endpoint.label = saved->endpointLabel;
    endpoint.direction = saved->endpointDirection;
    // RDM may have been switched off since the state was saved, so its bit is dropped: a saved
    // 0x05 becomes 0x01.
    if (!config_.rdmEnabled) endpoint.direction &= uint8_t(~kDirectionRdm);
    endpoint.rdmConfig = saved->rdmConfig;
    // Only the IPv4 settings come from the saved state; the MAC and IPv6 values remain those of
    // the link.
    if (saved->networkPresent) {
      root.network.ipv4Mode = saved->ipv4Mode;
      root.network.ipv4Address = saved->ipv4Address;
      root.network.ipv4Netmask = saved->ipv4Netmask;
      root.network.ipv4Gateway = saved->ipv4Gateway;
    }
  }
  // Remembered so that the busy callback can restore the queue's free entries after setting them
  // to 0.
  signetEndpointFreeEntries_ = endpoint.rdmQueue.freeEntries;

  auto receiver = std::make_unique<signet::NodeReceiver>(node, root, endpoint);
  signet::NodeReceiver::Hooks& hooks = receiver->hooks();
  // The hooks outlive this call, so they capture copies of the paths and not references to these
  // locals.
  const std::string configPath = config_.configPath;
  const std::string sessionPath = settings.sessionStatePath;
  const std::string credentialPath = settings.credentialStorePath;
  if (withKeys) {
    hooks.wipe = [configPath, sessionPath, credentialPath] {
      return wipeSignetNodeState(configPath, sessionPath, credentialPath);
    };
  }
  receiver->setSessionAdvanceHook(
      [sessionPath](uint32_t next) { return persistSignetSessionRollover(sessionPath, next); });
  // Saving comes first: if it fails, the hook returns false and leaves the levels alone. After a
  // successful save, a direction that no longer receives also drops the last levels, so
  // lastSignetLevels does not go on returning them.
  hooks.configuration = [this, sessionPath](const signet::NodeConfig& c,
                                            const signet::NodeRootData& r,
                                            const signet::NodeEndpointData& e) {
    if (!saveSignetNodeState(sessionPath, signetNodeStateOf(c, r, e))) return false;
    if ((e.direction & kDirectionMask) != kDirectionReceives) clearSignetLevels();
    return true;
  };
  // This hook only judges a request; the network hook below is the one that asks the device to
  // change its address.
  hooks.networkValidation = [ownNetwork](const signet::NodeNetworkBlock& wanted, uint16_t, bool) {
    return signetNetworkChangeAllowed(ownNetwork, wanted);
  };
  hooks.network = [this](const signet::NodeNetworkBlock& wanted) {
    return requestSignetNetworkChange(IPv4(wanted.ipv4Address), IPv4(wanted.ipv4Netmask),
                                      IPv4(wanted.ipv4Gateway));
  };
  if (config_.rdmEnabled) {
    // A request for another endpoint, or one the poller gives no answer to, returns an empty
    // vector.
    hooks.rdmHandler = [this](signet::ByteView command, uint16_t number) {
      std::optional<std::vector<uint8_t>> answer;
      if (number == kSignetEndpoint && signetRdm_) answer = signetRdm_->handleRequest(command);
      return answer.value_or(std::vector<uint8_t>());
    };
    // The table of the endpoint holds one entry, the device's own UID, high byte first:
    // manufacturer 0x1234 and device 0x56789ABC give 12 34 56 78 9A BC.
    hooks.tableProvider = [this](uint16_t number, bool) {
      std::vector<signet::RdmUidBytes> uids;
      if (number != kSignetEndpoint) return uids;
      const RdmUid uid = rdmDevices_.localUid();
      uids.push_back({uint8_t(uid.manufacturerId >> 8), uint8_t(uid.manufacturerId),
                      uint8_t(uid.deviceId >> 24), uint8_t(uid.deviceId >> 16),
                      uint8_t(uid.deviceId >> 8), uint8_t(uid.deviceId)});
      return uids;
    };
  }

  signetRdm_ = std::make_unique<RdmFollowUpPoller>(
      &rdmController_, clock_, [this](std::span<const uint8_t> bytes) {
        std::optional<std::vector<uint8_t>> response;
        // Checked before the copy, because a longer request would run past the fixed frame buffer.
        // The true length travels separately as bytes.size().
        if (bytes.size() > RdmFrame{}.bytes.size()) return response;
        RdmFrame request;
        std::copy(bytes.begin(), bytes.end(), request.bytes.begin());
        RdmFrame reply;
        RdmDispatchResult result;
        result.response = &reply;
        // Held while the request runs and its reply is copied out, so that other holders of
        // downstreamMutex_ cannot interleave with it. Without result.ready the caller gets no
        // response.
        std::lock_guard lock(downstreamMutex_);
        runRdmRequest(&queuedMessages_, rdmController_, request, bytes.size(), result,
                      uint64_t(clock_->nowMicros()), RdmTransport::SIGNET);
        if (result.ready) response.emplace(reply.message().begin(), reply.message().end());
        return response;
      });
  // While the poller follows an answer the endpoint takes no further request.
  signetRdm_->setBusyCallback([this](bool busy) {
    // The callback is installed before signetNode_ is set, and stopSignet clears the pointer
    // again, hence the test.
    if (signetNode_ == nullptr) return;
    signetNode_->mutableEndpointData().rdmQueue.freeEntries = busy ? 0 : signetEndpointFreeEntries_;
  });

  signet::NodeServiceOptions options;
  options.clock = [this] { return clock_->nowMicros(); };
  options.link = networkLink_;
  signetService_ = std::make_unique<signet::NodeService>(*socket, *signetDispatcher_, options);
  // The keys lie back to back in 32-byte slots, so index 2 covers bytes 64 to 95. The lambda
  // refers to the local keys and must not be kept beyond this call.
  const auto key = [&keys](size_t index) {
    return signet::SecretKey(signet::Bytes32View(keys.keys.data() + 32 * index, 32));
  };
  // Taken before the move, which leaves receiver empty. From then on the service owns the node and
  // signetNode_ merely points at it.
  signetNode_ = receiver.get();
  signetService_->addNode(std::move(receiver), signet::NodeKeys{key(3), key(0), key(1)});

  // Bound first: the endpoint's level reception belongs to the bound node.
  signetService_->bind(kSignetEndpoint);
  // An offboarded node sets up no level reception. Open mode passes an empty key list, the keyed
  // mode a single key.
  if (open || withKeys) {
    std::vector<signet::SecretKey> levelKeys;
    if (withKeys) levelKeys.push_back(key(2));
    if (!signetService_->configureLevelReception(
            std::move(levelKeys), {settings.scope},
            [this](uint16_t universe, signet::ByteView levels) {
              onSignetLevels(universe, levels);
            })) {
      errors << "Failed to configure SigNet level reception\n";
      return false;
    }
  }
  // Set only now because both callbacks reply through the service created above. The end of a
  // follow-up is passed on as an empty reply.
  signetRdm_->setSendCallback([this](std::span<const uint8_t> response) {
    return signetService_ && signetService_->sendRdmReply(response);
  });
  signetRdm_->setFinishedCallback([this] {
    if (signetService_) signetService_->sendRdmReply({});
  });

  // A beacon or announce that cannot be started is only logged; the start still counts as
  // successful.
  if (!open && !withKeys) {
    if (!signetService_->sendOffboardedBeacon()) {
      OVPLOG_WARNING << "Failed to start SigNet offboarded beacons for TUID " << tuidText(*tuid);
    }
  } else {
    signet::NodeReceiver::AnnounceRequest announce;
    announce.scope = settings.scope;
    announce.securityMode = node.securityMode;
    announce.revision = node.configurationRevision;
    if (!signetService_->scheduleAnnounce(announce)) {
      OVPLOG_WARNING << "Failed to schedule SigNet announce for TUID " << tuidText(*tuid);
    }
  }
  return true;
}

void ResponderApp::tickSignet() {
  if (signetService_) signetService_->tick();
  if (signetRdm_) {
    // A request may arrive on a receive thread meanwhile: both hold the port's intake lock.
    std::lock_guard intake(*socketManager_.intakeLock(signet::kSignetPort));
    signetRdm_->tick();
  }
}

// The poller goes first because its callbacks reach into the service and the node. The dispatcher
// goes last because the service was built with a reference to it.
void ResponderApp::stopSignet() {
  signetRdm_.reset();
  signetService_.reset();
  signetNode_ = nullptr;
  signetDispatcher_.reset();
}

// Takes signetLevelsMutex_ itself, so a caller must not hold it already; onSignetLevels calls this
// before locking. The stored copy and the node's foldback are cleared together.
void ResponderApp::clearSignetLevels() {
  std::lock_guard lock(signetLevelsMutex_);
  lastLevels_.clear();
  hasLastLevels_ = false;
  if (signetNode_ != nullptr) signetNode_->mutableEndpointData().levelFoldback.reset();
}

// Levels are kept only while the endpoint's direction is receiving; otherwise their arrival clears
// what was stored. The universe is not looked at.
void ResponderApp::onSignetLevels(uint16_t, signet::ByteView levels) {
  if (signetNode_ == nullptr ||
      (signetNode_->endpointData().direction & kDirectionMask) != kDirectionReceives) {
    clearSignetLevels();
    return;
  }
  std::lock_guard lock(signetLevelsMutex_);
  lastLevels_.assign(levels.begin(), levels.end());
  // An empty set of levels counts as having none, so lastSignetLevels then returns nullopt.
  hasLastLevels_ = !lastLevels_.empty();
  signetNode_->mutableEndpointData().levelFoldback = lastLevels_;
}

std::optional<std::vector<uint8_t>> ResponderApp::lastSignetLevels() {
  std::lock_guard lock(signetLevelsMutex_);
  if (!hasLastLevels_) return std::nullopt;
  return lastLevels_;
}
