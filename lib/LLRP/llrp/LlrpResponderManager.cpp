#include "LlrpResponderManager.h"

#include <algorithm>

#include "LlrpTargetRequests.h"
#include "OVLogging.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVSocketManager.h"

namespace OV::LLRP {

using namespace rdm;

namespace {

constexpr const char* kProbeEvent = "protocol.llrp.probe";
constexpr const char* kRequestEvent = "protocol.llrp.rdm_request";
constexpr const char* kResponseEvent = "protocol.llrp.rdm_response";
constexpr uint32_t kRdmCommandPduOverhead = 4;  // flags and length, vector
constexpr RdmUid kAllDevices{0xFFFF, 0xFFFFFFFF};

void writeFlagsAndLength(std::span<uint8_t> out, size_t offset, uint32_t length) {
  out[offset] = uint8_t(0xF0 | ((length >> 16) & 0x0F));
  out[offset + 1] = uint8_t(length >> 8);
  out[offset + 2] = uint8_t(length);
}

void writeUint32(std::span<uint8_t> out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = uint8_t(value >> (24 - 8 * i));
}

}  // namespace

std::string llrpWireKey(const RdmUid& uid) {
  return "llrp:" + std::to_string(uid.manufacturerId) + ":" + std::to_string(uid.deviceId);
}

std::span<uint8_t> writeLlrpRdmReply(std::span<uint8_t> buffer, const LlrpLayer& request,
                                     const AcnCid& localCid, const RdmFrame& response) {
  const uint32_t n = response.messageLength();
  const size_t total = size_t(n) + 71;
  if (buffer.size() < total) return {};
  std::span<uint8_t> out = buffer.first(total);
  std::fill(out.begin(), out.end(), uint8_t(0));
  out[1] = uint8_t(ACN_PREAMBLE_SIZE);
  std::copy(ACN_PACKET_IDENTIFIER.begin(), ACN_PACKET_IDENTIFIER.end(), out.begin() + 4);
  writeFlagsAndLength(out, OFFSET_ROOT_FLAGS_LENGTH, n + 55);
  writeUint32(out, OFFSET_ROOT_VECTOR, VECTOR_ROOT_LLRP);
  std::copy(localCid.begin(), localCid.end(), out.begin() + OFFSET_SENDER_CID);
  writeFlagsAndLength(out, OFFSET_LLRP_FLAGS_LENGTH, n + 32);
  writeUint32(out, OFFSET_LLRP_VECTOR, VECTOR_LLRP_RDM_CMD);
  const AcnCid requester = request.senderCid();
  std::copy(requester.begin(), requester.end(), out.begin() + OFFSET_DESTINATION_CID);
  writeUint32(out, OFFSET_TRANSACTION_NUMBER, request.transactionNumber());
  writeFlagsAndLength(out, OFFSET_INNER_FLAGS_LENGTH, n + 5);
  out[OFFSET_INNER_VECTOR] = VECTOR_RDM_CMD_RDM_DATA;
  std::copy_n(response.bytes.begin() + 1, size_t(n) + 1, out.begin() + OFFSET_RDM_DATA);
  return out;
}

void RdmCommandResponderHandler::clearHooks() {
  preHook_ = {};
  replyHook_ = {};
}

void RdmCommandResponderHandler::handle(const LlrpLayer& message, const ConnectionInfo& source,
                                        ILlrpScheduler& scheduler) {
  const std::span<const uint8_t> bytes = message.bytes();
  if (!responder_ || bytes.size() < LLRP_HEADER_LENGTH) return;
  const LlrpLocalDeviceInfo local = table_.copyLocalDevice();
  // Commands reach every target on the request group; only those for our CID are ours.
  if (message.destinationCid() != local.cid) return;

  RdmFrame request;
  request.bytes[0] = RDM_START_CODE;
  const uint32_t pduLength = bytes.size() >= OFFSET_INNER_FLAGS_LENGTH + 3
                                 ? readPduLength(bytes, OFFSET_INNER_FLAGS_LENGTH)
                                 : 0;
  const size_t held = bytes.size() > OFFSET_RDM_DATA ? bytes.size() - OFFSET_RDM_DATA : 0;
  const size_t dataLength =
      pduLength < kRdmCommandPduOverhead
          ? 0
          : std::min({size_t(pduLength - kRdmCommandPduOverhead), LLRP_MAX_RDM_DATA, held});
  if (dataLength == 0) {
    OVLOG(3)
        .event(kRequestEvent)
        .metadata("len", uint32_t(dataLength))
        .message("LLRP responder: invalid RDM data length");
    return;
  }
  std::copy_n(bytes.begin() + OFFSET_RDM_DATA, dataLength, request.bytes.begin() + 1);
  const size_t received = dataLength + 1;
  if (received < RDM_MIN_FRAME_LENGTH) return;
  const uint8_t messageLength = request.messageLength();
  if (messageLength < RDM_HEADER_LENGTH || received < request.validLength()) {
    OVLOG(3)
        .event(kRequestEvent)
        .metadata("msgLen", uint32_t(messageLength))
        .metadata("total", uint32_t(request.validLength()))
        .metadata("received", uint32_t(received))
        .message("LLRP responder: RDM length mismatch");
    return;
  }
  if (!isRdmChecksumValid(request)) {
    OVLOG(3).event(kRequestEvent).message("LLRP responder: invalid RDM CRC");
    return;
  }
  if ((request.commandClass() & 1) != 0) return;
  const RdmUid destination = request.destinationUid();
  const bool broadcast = destination == kAllDevices;
  if (!broadcast && destination != local.uid) return;

  RdmDispatchResult result;
  result.response = &reply_;
  result.clear();
  const uint16_t pid = request.parameterId();
  const bool handled = preHook_ && preHook_(request, request.validLength(), result);
  if (!handled) {
    answerLlrpTargetRequest(request, result, [&](RdmDispatchResult& answer) {
      responder_(request, request.validLength(), answer);
    });
  }

  const auto record = [&](int level) {
    return OVLOG(level)
        .event(kResponseEvent)
        .metadata("srcIp", source.sourceIp)
        .metadata("pid", uint32_t(pid));
  };
  if (result.status != RDM_DISPATCH_OK) {
    record(4)
        .metadata("error", uint32_t(result.status))
        .message("RDM over LLRP: answered=no (error)");
    return;
  }
  if (!result.ready) {
    record(1).message("RDM over LLRP: answered=no");
    return;
  }
  if (broadcast) {
    record(1).message("RDM over LLRP: answered=no (broadcast)");
    return;
  }
  std::array<uint8_t, LLRP_MAX_RDM_COMMAND_LENGTH + 1> out{};
  const std::span<const uint8_t> datagram = writeLlrpRdmReply(out, message, local.cid, reply_);
  bool sent = true;
  if (replyHook_) {
    ILlrpScheduler* target = &scheduler;
    sent = replyHook_(llrpWireKey(local.uid), datagram, [target](std::span<const uint8_t> reply) {
      target->sendToResponseGroup(reply);
    });
  } else {
    scheduler.sendToResponseGroup(datagram);
  }
  record(1).message(sent ? "RDM over LLRP: answered=yes" : "RDM over LLRP: answered=no wire=busy");
}

LlrpResponderManager::LlrpResponderManager(OVSocketManager& sockets,
                                           OVNetworkLinkManagerInterface* links)
    : probe_(table_),
      rdm_(table_),
      dispatcher_({&probe_, &rdm_}),
      sockets_(sockets),
      scheduler_(links) {}

LlrpResponderManager::~LlrpResponderManager() {
  closeSocket();
  subscribed_.clear();
  rdm_.clearHooks();
}

void LlrpResponderManager::setBoundLink(OVNetworkLinkInterface* link) {
  boundLink_ = link;
  scheduler_.setBoundLink(link);
}

std::vector<OVNetworkLinkInterface*> LlrpResponderManager::eligibleLinks(
    OVNetworkLinkManagerInterface& links) const {
  if (boundLink_ == nullptr) return usableLlrpLinks(links);
  const IPv4 address = boundLink_->getIp();
  if (address.isEmpty() || address == IPv4(0xFFFFFFFF) || boundLink_->getSubnetMask().isEmpty()) {
    return {};
  }
  return {boundLink_};
}

void LlrpResponderManager::join(const std::vector<OVNetworkLinkInterface*>& links) {
  subscribed_.clear();
  for (OVNetworkLinkInterface* link : links) {
    socket_->subscribeMulticast(LLRP_REQUEST_GROUP, link);
    subscribed_.push_back(link->getIp());
  }
}

void LlrpResponderManager::init() {
  if (mode_ == ProtocolMode::Disabled) return;
  if (!llrpEnabled_) {
    OVLOG(2).event(kProbeEvent).message("LLRP is disabled");
    return;
  }
  if (!responderEnabled_) {
    OVLOG(2).event(kProbeEvent).message("LLRP responder is disabled");
    return;
  }
  OVUdpSocket* socket = sockets_.openUdpSocket(LLRP_PORT);
  if (socket == nullptr) {
    OVLOG(4)
        .event(kProbeEvent)
        .status(2)
        .metadata("port", uint32_t(LLRP_PORT))
        .message("LLRP responder could not open its network port");
    return;
  }
  socket_ = socket;
  scheduler_.setSocket(socket);
  scheduler_.setBoundLink(boundLink_);
  socket->setReceiveHandler([this](ConnectionInfo& source, std::span<const uint8_t> bytes) {
    onDatagram(source, bytes);
  });
  OVNetworkLinkManagerInterface* links = scheduler_.linkManager();
  if (links == nullptr) {
    closeSocket();
    OVLOG(4)
        .event(kProbeEvent)
        .status(2)
        .message("LLRP responder could not start because no network link manager is available");
    return;
  }
  join(eligibleLinks(*links));
  OVLOG(2).event(kProbeEvent).status(1).message("LLRP is enabled (responder)");
}

void LlrpResponderManager::closeSocket() {
  if (socket_ == nullptr) return;
  if (sockets_.findSocket(LLRP_PORT) == socket_) {
    socket_->setReceiveHandler({});
    sockets_.closeUdpSocket(LLRP_PORT);
  }
  socket_ = nullptr;
  scheduler_.setSocket(nullptr);
  scheduler_.setBoundLink(nullptr);
}

void LlrpResponderManager::refreshMulticastMemberships() {
  OVNetworkLinkManagerInterface* manager = scheduler_.linkManager();
  if (mode_ == ProtocolMode::Disabled || socket_ == nullptr || manager == nullptr ||
      !llrpEnabled_ || !responderEnabled_) {
    return;
  }
  const std::vector<OVNetworkLinkInterface*> links = eligibleLinks(*manager);
  std::vector<IPv4> addresses;
  for (OVNetworkLinkInterface* link : links) addresses.push_back(link->getIp());
  if (addresses == subscribed_) return;
  join(links);
}

void LlrpResponderManager::sendDueProbeReplies() {
  if (mode_ == ProtocolMode::Disabled || socket_ == nullptr) return;
  probe_.sendDueReplies(scheduler_);
}

void LlrpResponderManager::onDatagram(const ConnectionInfo& source,
                                      std::span<const uint8_t> bytes) {
  if (mode_ == ProtocolMode::Disabled) return;
  const size_t length = std::min<size_t>(bytes.size(), UINT16_MAX);
  dispatcher_.handleBuffer(bytes.data(), uint16_t(length), source, scheduler_);
}

void LlrpResponderManager::setMode(ProtocolMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  if (mode == ProtocolMode::Disabled) {
    closeSocket();
  } else if (socket_ == nullptr) {
    init();
  }
}

}  // namespace OV::LLRP
