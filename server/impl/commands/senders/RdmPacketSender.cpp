#include "RdmPacketSender.h"

#include <exception>

#include "OVLogging.h"

namespace {

// A request is read up to its transaction number: anything shorter names no device.
constexpr size_t kReadBytes = rdm::RDM_OFFSET_TRANSACTION_NUMBER + 1;
constexpr size_t kDestinationUidOffset = 3;

bool carriesHeader(const RdmRequestPacket& request) { return request.packet.size() >= kReadBytes; }

RdmUid destinationOf(const RdmRequestPacket& request) {
  return readRdmUid(request.packet, kDestinationUidOffset);
}

int32_t transactionOf(const RdmRequestPacket& request) {
  return request.packet[rdm::RDM_OFFSET_TRANSACTION_NUMBER];
}

RdmSendResult refused(DeviceError error) { return Unexpected<CommandError>(error); }

void logInvalid(const RdmRequestPacket& request, const char* message) {
  OVLOG(4).deviceId(request.deviceId).requestId(request.requestId).message(message);
}

void logUidError(const RdmRequestPacket& request, const RdmUid& uid, const char* message,
                 const char* error = nullptr) {
  auto record = OVLOG(4);
  record.deviceId(request.deviceId).requestId(request.requestId).metadata("rdmUid", uid);
  if (error != nullptr) record.error(error);
  record.message(message);
}

void logScheduled(const RdmRequestPacket& request, const RdmUid& uid, const char* message) {
  OVLOG(2)
      .deviceId(request.deviceId)
      .requestId(request.requestId)
      .metadata("rdmUid", uid)
      .metadata("transactionNumber", transactionOf(request))
      .message(message);
}

// Runs one gateway call; an exception from the gateway becomes DeviceError 6, logged.
template <class Call>
RdmSendResult guarded(const RdmRequestPacket& request, const RdmUid& uid, const char* failure,
                      Call&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    logUidError(request, uid, failure, e.what());
  } catch (...) {
    logUidError(request, uid, failure, "unknown exception");
  }
  return refused(DeviceError::ScheduleFailed);
}

}  // namespace

RdmSendResult RdmPacketSender::sendArtRdmCommand(const RdmRequestPacket& request) {
  if (!carriesHeader(request)) {
    logInvalid(request, "Invalid requestPacket parameter for sendArtRdmCommand");
    return refused(DeviceError::InvalidParameter);
  }
  const RdmUid uid = destinationOf(request);
  return guarded(request, uid, "Failed to schedule Art-Net RDM command", [&]() -> RdmSendResult {
    const std::optional<ArtNetTodEntry> route = gateway_.artRdmRoute(uid);
    if (!route) {
      logUidError(request, uid, "RDM device not found in TOD entries");
      return refused(DeviceError::NotFound);
    }
    if (route->advertisers.empty()) {
      logUidError(request, uid, "RDM device has no active TOD advertiser");
      return refused(DeviceError::NotFound);
    }
    OVNetworkLinkInterface* link =
        route->routeLink != nullptr ? route->routeLink : gateway_.nodeLink(route->gateway);
    // ArtRdm carries the request from its sub-start code on.
    RdmSendResult result = gateway_.scheduleArtRdm(route->gateway, link, route->net, route->address,
                                                   request.packet.subspan(1), request.requestId);
    if (result) logScheduled(request, uid, "Art-Net RDM command scheduled");
    return result;
  });
}

RdmSendResult RdmPacketSender::sendLlrpRdmCommand(const RdmRequestPacket& request) {
  if (!carriesHeader(request)) {
    logInvalid(request, "Invalid requestPacket parameter for sendLlrpRdmCommand");
    return refused(DeviceError::InvalidParameter);
  }
  const RdmUid uid = destinationOf(request);
  // The LLRP transaction number is the gateway's: one series for the manager's CID.
  return guarded(request, uid, "Failed to schedule LLRP RDM command", [&] {
    RdmSendResult result = gateway_.sendLlrpRdmByUid(uid, request.packet, request.requestId);
    if (result) logScheduled(request, uid, "LLRP RDM command scheduled");
    return result;
  });
}

RdmSendResult RdmPacketSender::sendSignetRdmCommand(const RdmRequestPacket& request) {
  if (!carriesHeader(request)) return refused(DeviceError::InvalidParameter);
  const RdmUid uid = destinationOf(request);
  // The gateway logs its own refusals.
  return guarded(request, uid, "Failed to schedule Sig-Net RDM command", [&] {
    return gateway_.sendSignetRdmByUid(uid, request.packet, request.timeoutMs, request.requestId);
  });
}
