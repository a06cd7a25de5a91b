// The requests a manager sends to a node on topic manager: reads, writes, RDM commands, table
// requests and the wipe. Every check runs on a working copy; the node's data are replaced
// only once every check has passed.

#include <algorithm>

#include "Manager.h"
#include "NodeAssembly.h"
#include "NodeMessageRules.h"
#include "NodeReceiver.h"
#include "PacketWriter.h"
#include "TlvCodec.h"
#include "Topic.h"

namespace signet {
namespace {

constexpr uint16_t kAllAddressed = 0xFFFF;
constexpr uint8_t kWipeValue[] = {'W', 'I', 'P', 'E'};

enum class Write { Refused, Ignored, Accepted };

uint16_t senderEndpoint(const SecurityHeader& header) {
  return uint16_t(header.senderId[6] << 8 | header.senderId[7]);
}

// A 0x0905 value against the endpoint's 0x0904 mask.
bool directionPermitted(uint8_t value, uint32_t capabilities) {
  const uint8_t low = value & 0x03;
  if ((low & 0x01) && !(capabilities & 0x01)) return false;
  if ((low & 0x02) && !(capabilities & 0x02)) return false;
  if ((value & kEndpointRdmEnabled) && !(capabilities & 0x0C)) return false;
  return true;
}

// With a non-zero 16-bit header field only vendor TLVs may travel.
bool vendorFieldAllowsTlvs(const ParsedPacket& packet) {
  if (packet.security.manufacturerCode == 0) return true;
  return std::none_of(packet.tlvs.begin(), packet.tlvs.end(), [](const Tlv& tlv) {
    return tlv.tid < kFirstManufacturerTid || ((tlv.tid >> 8) == 0xFF && isKnownTid(tlv.tid));
  });
}

void addOnce(std::vector<uint16_t>& types, uint16_t type) {
  if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
}

}  // namespace

struct NodeReceiver::RequestWork {
  uint16_t uriEndpoint = 0;
  std::vector<uint8_t> token;  // the request's, for its answers
  bool rootAddressed = false;
  bool endpointAddressed = false;
  NodeConfig config;
  NodeRootData root;
  NodeEndpointData endpoint;
  std::vector<uint16_t> rootTypes;
  std::vector<uint16_t> endpointTypes;
  bool rootWritten = false;
  bool endpointWritten = false;
  bool anyWrite = false;
  bool changed = false;
  bool triggered = false;
  uint16_t networkWritten = 0;
  bool networkChanged = false;
  std::optional<uint8_t> writtenIpv4Mode;
  std::optional<uint8_t> writtenIpv6Mode;
  std::vector<ByteView> rdmCommands;
  std::optional<bool> tableRequest;
  std::optional<uint8_t> rootTrigger;
  std::optional<uint8_t> endpointTrigger;

  // A type joins the answer of each addressed part its scope belongs to.
  void join(uint16_t type, TidScope scope, bool written) {
    if (scope != TidScope::Endpoint && rootAddressed) {
      addOnce(rootTypes, type);
      rootWritten = rootWritten || written;
    }
    if (scope != TidScope::Root && endpointAddressed) {
      addOnce(endpointTypes, type);
      endpointWritten = endpointWritten || written;
    }
  }

  template <class T>
  void store(T& target, const T& value) {
    if (!(target == value)) changed = true;
    target = value;
  }
};

namespace {

template <class T>
Write networkWrite(bool rootAddressed, const NodeNetworkBlock& current, uint16_t bit,
                   const std::optional<T>& value, T& target, uint16_t& written, bool& changed,
                   bool& networkChanged) {
  if (!rootAddressed) return Write::Refused;
  if (!current.present) return Write::Ignored;
  if (!value) return Write::Refused;
  written |= bit;
  if (current.writableMask & bit) {
    if (!(target == *value)) changed = networkChanged = true;
    target = *value;
  }
  return Write::Accepted;
}

}  // namespace

bool NodeReceiver::readRequestTlvs(const ParsedPacket& packet, RequestWork& w) const {
  for (const Tlv& tlv : packet.tlvs) {
    const std::optional<TidInfo> info = findTid(tlv.tid);
    const ByteView v = tlv.value;
    if (v.empty()) {
      if (tlv.tid == tidValue(Tid::RdmTod)) {
        if (!hooks_.tableProvider || !w.endpointAddressed) continue;
        if (w.tableRequest) return false;
        w.tableRequest = false;
        continue;
      }
      if (!info) continue;
      if (!info->reportable && info->tid != Tid::NodeIdentity) continue;
      if (w.uriEndpoint != kAllAddressed && !answerScopeFits(tlv.tid, info->scope, w.uriEndpoint))
        continue;
      w.join(tlv.tid, info->scope, false);
      continue;
    }
    if (!info) continue;

    if (info->tid == Tid::RdmCommand) {
      if (!w.endpointAddressed) return false;
      if (!hooks_.rdmHandler) continue;
      if (!isValidRdmFrame(v)) return false;
      w.rdmCommands.push_back(v);
      continue;
    }
    if (info->tid == Tid::RdmRequestFlag) {
      if (!w.endpointAddressed) return false;
      if (!hooks_.tableProvider) continue;
      const std::optional<uint8_t> flag = readRdmRequestFlag(v);
      if (!flag || w.tableRequest) return false;
      w.tableRequest = *flag == 1;
      continue;
    }

    NodeNetworkBlock& net = w.root.network;
    const auto network = [&](uint16_t bit, const auto& value, auto& target) {
      return networkWrite(w.rootAddressed, root_.network, bit, value, target, w.networkWritten,
                          w.changed, w.networkChanged);
    };
    const auto root = [&](auto&& apply) { return w.rootAddressed ? apply() : Write::Refused; };
    const auto endpoint = [&](auto&& apply) {
      return w.endpointAddressed ? apply() : Write::Refused;
    };
    const auto stored = [&](const auto& value, auto& target) {
      if (!value) return Write::Refused;
      w.store(target, *value);
      return Write::Accepted;
    };
    NodeEndpointData& ep = w.endpoint;
    Write outcome = Write::Refused;
    switch (info->tid) {
      case Tid::RdmConfig:
        outcome = endpoint([&] {
          return hooks_.rdmHandler ? stored(readRdmConfig(v), ep.rdmConfig) : Write::Ignored;
        });
        break;
      case Tid::MacAddress:
        outcome = network(kWriteMac, readMacAddress(v), net.macAddress);
        break;
      case Tid::Ipv4Mode: {
        const std::optional<uint8_t> mode = readIpv4Mode(v);
        outcome = network(kWriteIpv4Mode, mode, net.ipv4Mode);
        if (outcome == Write::Accepted) w.writtenIpv4Mode = mode;
        break;
      }
      case Tid::Ipv4Address:
        outcome = network(kWriteIpv4Address, readIpv4Address(v), net.ipv4Address);
        break;
      case Tid::Ipv4Netmask:
        outcome = network(kWriteIpv4Netmask, readIpv4Netmask(v), net.ipv4Netmask);
        break;
      case Tid::Ipv4Gateway:
        outcome = network(kWriteIpv4Gateway, readIpv4Gateway(v), net.ipv4Gateway);
        break;
      case Tid::Ipv6Mode: {
        const std::optional<uint8_t> mode = readIpv6Mode(v);
        outcome = network(kWriteIpv6Mode, mode, net.ipv6Mode);
        if (outcome == Write::Accepted) w.writtenIpv6Mode = mode;
        break;
      }
      case Tid::Ipv6Address:
        outcome = network(kWriteIpv6Address, readIpv6Address(v), net.ipv6Address);
        break;
      case Tid::Ipv6PrefixLength:
        outcome = network(kWriteIpv6PrefixLength, readIpv6PrefixLength(v), net.ipv6PrefixLength);
        break;
      case Tid::Ipv6Gateway:
        outcome = network(kWriteIpv6Gateway, readIpv6Gateway(v), net.ipv6Gateway);
        break;
      case Tid::ActiveIpv4:
      case Tid::ActiveIpv6:
        outcome = root([&] { return root_.network.present ? Write::Refused : Write::Ignored; });
        break;
      case Tid::DeviceLabel:
        outcome = root([&] { return stored(readDeviceLabel(v), w.root.deviceLabel); });
        break;
      case Tid::RootMulticastMode:
        outcome = root([&] {
          if (v.size() != 1 || v[0] != 0) return Write::Refused;
          w.store(w.root.rootMulticastMode, uint8_t(0));
          if (ep.multicast) w.store(*ep.multicast, uint32_t(0));
          return Write::Accepted;
        });
        break;
      case Tid::RootIdentify:
        outcome = root([&] {
          const std::optional<uint8_t> identify = readRootIdentify(v);
          if (!identify) return Write::Refused;
          w.root.rootIdentify = *identify;
          w.rootTrigger = identify;
          w.triggered = true;
          return Write::Accepted;
        });
        break;
      case Tid::Reserved060A:
        outcome = root([] { return Write::Ignored; });
        break;
      case Tid::EndpointUniverse:
        outcome = endpoint([&] { return stored(readEndpointUniverse(v), ep.universe); });
        break;
      case Tid::EndpointLabel:
        outcome = endpoint([&] { return stored(readEndpointLabel(v), ep.label); });
        break;
      case Tid::EndpointMulticast:
        outcome = endpoint([&] {
          return ep.multicast ? stored(readEndpointMulticast(v), *ep.multicast) : Write::Ignored;
        });
        break;
      case Tid::InputPriorities:
        outcome = endpoint([&] {
          if (!ep.inputPriorities) return Write::Ignored;
          if (!readSlotPriorities(v)) return Write::Refused;
          w.store(*ep.inputPriorities, std::vector<uint8_t>(v.begin(), v.end()));
          return Write::Accepted;
        });
        break;
      case Tid::EndpointDirection:
        outcome = endpoint([&] {
          const std::optional<uint8_t> direction = readEndpointDirection(v);
          if (!direction) return Write::Refused;
          if (!directionPermitted(*direction, endpoint_.capabilities)) return Write::Ignored;
          w.store(ep.direction, *direction);
          if ((*direction & 0x03) == 0 && ep.levelFoldback)
            w.store(*ep.levelFoldback, std::vector<uint8_t>{});
          return Write::Accepted;
        });
        break;
      case Tid::EndpointFailover:
        outcome = endpoint([&] {
          if (!ep.failover) return Write::Ignored;
          const std::optional<EndpointFailoverValue> failover = readEndpointFailover(v);
          if (!failover) return Write::Refused;
          const bool scene = failover->mode == kEndpointFailoverScene;
          if (scene && !ep.sceneFailoverSupported) return Write::Refused;
          w.store(*ep.failover,
                  EndpointFailoverValue{failover->mode, scene ? failover->scene : uint16_t(0)});
          return Write::Accepted;
        });
        break;
      case Tid::DmxTiming:
        outcome = endpoint([&] {
          return ep.dmxTiming ? stored(readDmxTiming(v), *ep.dmxTiming) : Write::Ignored;
        });
        break;
      case Tid::EndpointProtocol:
        outcome = endpoint([&] {
          return ep.protocol ? stored(readEndpointProtocol(v), *ep.protocol) : Write::Ignored;
        });
        break;
      case Tid::MaximumRefresh:
        outcome = endpoint([&] { return ep.maximumRefresh ? Write::Refused : Write::Ignored; });
        break;
      case Tid::EndpointIdentify:
        outcome = endpoint([&] {
          if (!ep.identify) return Write::Ignored;
          const std::optional<uint8_t> identify = readEndpointIdentify(v);
          if (!identify) return Write::Refused;
          *ep.identify = *identify;
          w.endpointTrigger = identify;
          w.triggered = true;
          return Write::Accepted;
        });
        break;
      default:
        outcome = Write::Refused;
    }
    if (outcome == Write::Refused) return false;
    if (outcome == Write::Accepted) {
      w.anyWrite = true;
      w.join(tlv.tid, info->scope, true);
    }
  }
  return true;
}

bool NodeReceiver::checkNetworkWrites(const RequestWork& w) const {
  if (w.networkWritten == 0) return true;
  if (pending_) return false;
  const auto complete = [&](uint16_t bits, uint16_t modeBit, std::optional<uint8_t> mode) {
    if ((w.networkWritten & bits) == 0) return true;
    if (!(w.networkWritten & modeBit) || !mode) return false;
    return *mode != 0 || (w.networkWritten & bits) == bits;
  };
  if (!complete(kIpv4WriteBits, kWriteIpv4Mode, w.writtenIpv4Mode) ||
      !complete(kIpv6WriteBits, kWriteIpv6Mode, w.writtenIpv6Mode))
    return false;
  if (!hooks_.network) return false;
  const uint16_t ipv6 = w.networkWritten & kIpv6WriteBits;
  const uint16_t mask = ipv6 != 0 ? ipv6 : w.networkWritten;
  return !hooks_.networkValidation ||
         hooks_.networkValidation(w.root.network, mask, w.networkChanged);
}

bool NodeReceiver::handleWipe(const ParsedPacket& packet, bool rootAddressed, IPv4 source,
                              Bytes32View signingKey) {
  if (config().securityMode != kSecurityModeSecure || !rootAddressed || !hooks_.wipe) return false;
  const Tlv* wipe = nullptr;
  size_t listed = 0;
  for (const Tlv& tlv : packet.tlvs) {
    if (!isKnownTid(tlv.tid)) continue;
    ++listed;
    wipe = &tlv;
  }
  if (listed != 1 || wipe->tid != tidValue(Tid::Offboard) ||
      !std::equal(wipe->value.begin(), wipe->value.end(), std::begin(kWipeValue),
                  std::end(kWipeValue)))
    return false;
  if (nodeTimeMicros() > kWipeWindowMicros) {
    reportSecurityEvent(8, source, signingKey);
    return false;
  }
  if (!judgeReplay(packet.security, source, signingKey) || !hooks_.wipe()) return false;
  {
    std::lock_guard lock(sequenceMutex_);
    config_.securityMode = kSecurityModeOffboarded;
    config_.sessionId = 0;
    config_.sequenceNumber = 0;
    config_.configurationRevision = 0;
  }
  replay_.clear();
  pending_.reset();
  wiped_ = true;
  return true;
}

NodeQueryHandlingResult NodeReceiver::handleNodeRequest(const DispatchContext& context,
                                                        Bytes32View verificationKey,
                                                        Bytes32View signingKey, uint16_t endpoint,
                                                        IPv4 source) {
  NodeQueryHandlingResult refused;
  if (context.datagram.size() > kMaxDatagramSize) return refused;
  const ParsedPacket& packet = context.packet;
  const NodeConfig current = config();
  if (packet.uri != managerUri({current.tuid, endpoint}, current.scope)) return refused;

  RequestWork w;
  w.uriEndpoint = endpoint;
  w.token.assign(packet.token.begin(),
                 packet.token.begin() + std::min<size_t>(packet.tokenLength, kMaxTokenLength));
  if (endpoint == 0) {
    w.rootAddressed = true;
  } else if (endpoint == kAllAddressed) {
    w.rootAddressed = true;
    w.endpointAddressed = hasEndpoint();
  } else {
    if (endpoint != endpoint_.endpoint) return refused;
    w.endpointAddressed = true;
  }

  const uint8_t mode = current.securityMode;
  if ((mode != kSecurityModeSecure && mode != kSecurityModeOpen) ||
      packet.security.securityMode != mode || senderEndpoint(packet.security) != 0)
    return refused;
  if (mode == kSecurityModeSecure && !packet.verify(verificationKey)) {
    reportSecurityEvent(kSecurityEventBadMac, source, signingKey);
    return refused;
  }
  if (!vendorFieldAllowsTlvs(packet)) return refused;

  const bool carriesWipe = std::any_of(packet.tlvs.begin(), packet.tlvs.end(), [](const Tlv& tlv) {
    return tlv.tid == tidValue(Tid::Offboard);
  });
  if (carriesWipe) {
    NodeQueryHandlingResult result;
    result.valid = result.wiped = handleWipe(packet, w.rootAddressed, source, signingKey);
    if (result.valid) result.types = {tidValue(Tid::Offboard)};
    return result;
  }

  w.config = current;
  w.root = root_;
  w.endpoint = endpoint_;
  if (!readRequestTlvs(packet, w)) return refused;
  return finishRequest(packet, w, source, signingKey);
}

std::optional<BuiltPacket> NodeReceiver::buildRequestAnswer(
    const RequestWork& w, uint16_t endpoint, std::vector<uint16_t> types, bool changed,
    std::vector<std::vector<uint8_t>> rdmReplies, uint16_t messageId,
    Bytes32View signingKey) const {
  NodeAnswer answer;
  const NodeConfig now = config();
  answer.config = w.config;
  answer.config.sessionId = now.sessionId;
  answer.config.sequenceNumber = now.sequenceNumber;
  answer.root = w.root;
  answer.endpoint = w.endpoint;
  answer.addressedEndpoint = endpoint;
  answer.rdmHandlerPresent = bool(hooks_.rdmHandler);
  answer.tableProviderPresent = bool(hooks_.tableProvider);
  answer.wipeHookPresent = bool(hooks_.wipe);
  answer.types = std::move(types);
  answer.rdmReplies = std::move(rdmReplies);
  answer.securityEvents = securityEvents_;
  answer.changed = changed;
  answer.messageId = messageId;
  answer.token = w.token;
  std::optional<BuiltPacket> built = buildAnswer(answer, signingKey);
  if (built && built->datagram.size() > kMaxDatagramSize) return std::nullopt;
  return built;
}

NodeQueryHandlingResult NodeReceiver::finishRequest(const ParsedPacket& packet, RequestWork& w,
                                                    IPv4 source, Bytes32View signingKey) {
  NodeQueryHandlingResult refused;
  if (!checkNetworkWrites(w)) return refused;

  const bool rdmTraffic = !w.rdmCommands.empty() || w.tableRequest.has_value();
  if (rdmTraffic && !((endpoint_.direction & kEndpointRdmEnabled) &&
                      (w.endpoint.direction & kEndpointRdmEnabled)))
    return refused;
  if (w.tableRequest && w.anyWrite) return refused;
  if (w.rootTypes.empty() && w.endpointTypes.empty() && !rdmTraffic) return refused;
  if (w.rdmCommands.size() > endpoint_.rdmQueue.freeEntries) return refused;
  if (config().securityMode == kSecurityModeSecure &&
      !judgeReplay(packet.security, source, signingKey))
    return refused;

  std::vector<RdmUidBytes> table;
  if (w.tableRequest) {
    table = hooks_.tableProvider(endpoint_.endpoint, *w.tableRequest);
    if (table.size() > kMaxTodUids) return refused;
  }

  if (w.changed) ++w.config.configurationRevision;
  if (!nextSequenceNumber()) return refused;

  NodeQueryHandlingResult result;
  if (w.networkChanged) {
    result.newConfig = w.config;
    result.newRootData = w.root;
    result.newEndpointData = w.endpoint;
  } else if (w.changed || w.triggered) {
    if (w.changed && !(hooks_.configuration && hooks_.configuration(w.config, w.root, w.endpoint)))
      return refused;
    replaceConfig(w.config);
    root_ = w.root;
    endpoint_ = w.endpoint;
  }

  std::vector<std::vector<uint8_t>> rdmReplies;
  for (ByteView command : w.rdmCommands) {
    std::vector<uint8_t> reply = hooks_.rdmHandler(command, endpoint_.endpoint);
    if (!isValidRdmFrame(reply)) return refused;
    rdmReplies.push_back(std::move(reply));
  }
  if (!rdmReplies.empty()) addOnce(w.endpointTypes, tidValue(Tid::RdmQueueState));

  std::vector<BuiltPacket> replies;
  // Every reply after the first opens with a fresh sequence number.
  const auto nextReply = [&]() { return replies.empty() || nextSequenceNumber().has_value(); };
  if (!w.rootTypes.empty()) {
    if (!nextReply()) return refused;
    std::optional<BuiltPacket> answer =
        buildRequestAnswer(w, 0, w.rootTypes, w.rootWritten, {}, packet.messageId, signingKey);
    if (!answer) return refused;
    replies.push_back(std::move(*answer));
  }
  if (!w.endpointTypes.empty()) {
    if (!nextReply()) return refused;
    std::optional<BuiltPacket> answer =
        buildRequestAnswer(w, endpoint_.endpoint, w.endpointTypes, w.endpointWritten,
                           std::move(rdmReplies), packet.messageId, signingKey);
    if (!answer) return refused;
    replies.push_back(std::move(*answer));
  }
  if (w.tableRequest) {
    const size_t pages = std::max<size_t>(1, (table.size() + kTodPageSize - 1) / kTodPageSize);
    const std::string uri = nodeUri({w.config.tuid, endpoint_.endpoint}, w.config.scope);
    for (size_t page = 0; page < pages; ++page) {
      if (!nextReply()) return refused;
      const size_t first = page * kTodPageSize;
      const size_t count = std::min(kTodPageSize, table.size() - first);
      PacketWriter payload;
      if (!payload.writeRdmTod(uint8_t(page + 1), uint8_t(pages),
                               std::span<const RdmUidBytes>(table.data() + first, count)))
        return refused;
      NodeConfig pageConfig = config();
      std::optional<BuiltPacket> built =
          buildNodePacket(pageConfig, endpoint_.endpoint, packet.messageId, uri, payload.bytes(),
                          signingKey, w.token);
      if (!built || built->datagram.size() > kMaxDatagramSize) return refused;
      replies.push_back(std::move(*built));
    }
  }

  result.valid = true;
  result.types = w.rootTypes;
  result.types.insert(result.types.end(), w.endpointTypes.begin(), w.endpointTypes.end());
  if (!replies.empty()) {
    result.firstReply = std::move(replies.front());
    result.furtherReplies.assign(std::make_move_iterator(replies.begin() + 1),
                                 std::make_move_iterator(replies.end()));
  }
  result.rootIdentifyTrigger = w.rootTrigger;
  result.endpointIdentifyTrigger = w.endpointTrigger;
  result.tableRequest = w.tableRequest;
  return result;
}

}  // namespace signet
