#include "RdmCommandLayer.h"

#include <algorithm>

#include "LlrpTargetRequests.h"
#include "OVConfig.h"
#include "OVLogging.h"
#include "RdmControllerManager.h"

namespace OV::LLRP {

using namespace rdm;

namespace {

constexpr const char* kRequestEvent = "protocol.llrp.rdm_request";
constexpr const char* kResponseEvent = "protocol.llrp.rdm_response";
constexpr uint32_t kRdmCommandPduOverhead = 4;  // flags and length, vector

}  // namespace

RdmCommandHandler::RdmCommandHandler(LlrpDeviceManager& table, ResponderEnabled responderEnabled)
    : LlrpHandler(VECTOR_LLRP_RDM_CMD),
      table_(table),
      responderEnabled_(std::move(responderEnabled)) {}

void RdmCommandHandler::setResponderEnabled(ResponderEnabled responderEnabled) {
  responderEnabled_ = std::move(responderEnabled);
}

bool RdmCommandHandler::responderEnabled() {
  if (responderEnabled_) return responderEnabled_();
  return OVConfig::instance().getLlrpResponderEnabled();
}

void RdmCommandHandler::handle(const LlrpLayer& message, const ConnectionInfo& source,
                               ILlrpScheduler& scheduler) {
  if (IStatisticsReporter* reporter = reporter_.load()) {
    reporter->recordPacketReceived("LLRP", "RdmCmd");
  }
  RdmControllerManager* manager = manager_.load();
  if (manager == nullptr || manager->getMode() == ProtocolMode::Disabled) return;

  const std::span<const uint8_t> bytes = message.bytes();
  RdmFrame frame;
  frame[0] = RDM_START_CODE;

  // The stated RDM data must lie inside the bytes received.
  const uint32_t pduLength =
      bytes.size() >= OFFSET_RDM_DATA ? readPduLength(bytes, OFFSET_INNER_FLAGS_LENGTH) : 0;
  const uint32_t stated =
      pduLength >= kRdmCommandPduOverhead ? pduLength - kRdmCommandPduOverhead : 0;
  const size_t dataLength = std::min<size_t>(stated, LLRP_MAX_RDM_DATA);
  if (bytes.size() < OFFSET_RDM_DATA || dataLength == 0 ||
      OFFSET_RDM_DATA + dataLength > bytes.size()) {
    OVLOG(3)
        .event(kRequestEvent)
        .metadata("len", uint32_t(dataLength))
        .message("RdmCommandHandler: invalid RDM data length");
    return;
  }
  std::copy_n(bytes.begin() + OFFSET_RDM_DATA, dataLength, frame.bytes.begin() + 1);
  const size_t frameLength = dataLength + 1;

  if (frameLength < RDM_MIN_FRAME_LENGTH) {
    OVLOG(3)
        .event(kRequestEvent)
        .metadata("bytes", uint32_t(frameLength))
        .message("RdmCommandHandler: RDM packet too short");
    return;
  }
  const uint8_t messageLength = frame.messageLength();
  if (messageLength < RDM_HEADER_LENGTH || frame.validLength() > frameLength) {
    OVLOG(3)
        .event(kRequestEvent)
        .metadata("msgLen", uint32_t(messageLength))
        .metadata("total", uint32_t(frame.validLength()))
        .metadata("received", uint32_t(frameLength))
        .message("RdmCommandHandler: RDM length mismatch");
    return;
  }

  const bool isAnswer = (frame.commandClass() & 1) != 0;
  const RdmUid sourceUid = frame.sourceUid();
  OVLOG(1)
      .event(isAnswer ? kResponseEvent : kRequestEvent)
      .metadata("srcIp", source.sourceIp)
      .metadata("uid", sourceUid)
      .metadata("pid", RDMParameterID(frame.parameterId()))
      .message(isAnswer ? "LLRP RDM answer received" : "LLRP RDM request received");

  if (!isRdmChecksumValid(frame)) {
    OVLOG(3).event(kRequestEvent).message("RdmCommandHandler: invalid RDM CRC");
    return;
  }

  RdmDispatchResult result;
  result.response = &reply_;
  result.clear();

  if (isAnswer) {
    // Answers go to the response group, which every manager on the link hears: only those
    // to our commands are ours, or another manager's answers would rewrite our records.
    if (!isAddressedTo(message.destinationCid(), table_.copyLocalDevice().cid)) return;
    // The owner's engine: its table and clock, not whichever engine was made last.
    manager->receiveAnswer(frame, frameLength, result, RdmTransport::LLRP);
  } else {
    if (!responderEnabled()) return;
    // Commands go to the request group, which every target on the link hears: answer only
    // those addressed to our own CID, or we would answer in another target's name.
    if (message.destinationCid() != table_.copyLocalDevice().cid) return;
    answerLlrpTargetRequest(frame, result, [&](RdmDispatchResult& answer) {
      manager->handleRequest(frame, frame.validLength(), answer, RdmTransport::LLRP);
    });
  }

  if (result.status != RDM_DISPATCH_OK) {
    OVLOG(4)
        .event(kResponseEvent)
        .metadata("error", uint32_t(result.status))
        .message("RdmCommandHandler: RDM processing error");
    return;
  }

  if (isAnswer) {
    ILlrpDiscoveryObserver* observer = observer_.load();
    if (observer == nullptr) return;
    RdmDevice* record = manager->devices().withLock(
        [&] { return manager->devices().getOrCreateRemoteDevice(sourceUid, false); });
    // The observer finds the record again under the locks it takes.
    if (record != nullptr) observer->onRdmResponse(sourceUid, source, *record, message.senderCid());
    return;
  }

  if (result.ready) {
    const LlrpLocalDeviceInfo local = table_.copyLocalDevice();
    const LlrpHeaderFields header{local.cid, message.senderCid(), message.transactionNumber()};
    std::array<uint8_t, LLRP_MAX_RDM_COMMAND_LENGTH> out{};
    const std::span<const uint8_t> data(reply_.bytes.data() + 1,
                                        size_t(reply_.messageLength()) + 1);
    scheduler.sendToResponseGroup(writeRdmCommand(out, header, data));
  }
}

}  // namespace OV::LLRP
