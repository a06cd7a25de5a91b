#include "ArtNetSender.h"

#include <utility>

#include "OVLogging.h"

namespace {

uint8_t portProtocolCommand(uint8_t portIndex, bool useSacn) {
  return uint8_t((useSacn ? artnet::AC_ACN_SEL : artnet::AC_ARTNET_SEL) + (portIndex & 0x0F));
}

// One error record with the request's ids and the operation's own field, when it has one.
template <class Request, class Field>
void logFailure(const Request& request, const char* message, const char* key, Field&& value) {
  auto record = OVLOG(4);
  record.deviceId(request.deviceId).requestId(request.requestId);
  if (key != nullptr) record.metadata(key, std::forward<Field>(value));
  record.message(message);
}

template <class Request, class Field = int32_t>
ArtNetSendResult logged(ArtNetSendResult result, const Request& request, const char* message,
                        const char* key = nullptr, Field value = {}) {
  if (!result.ok()) logFailure(request, message, key, value);
  return result;
}

}  // namespace

ArtAddressMembers ArtNetSender::identifyPacket(const ArtNetIdentifyRequest& request) {
  ArtAddressMembers packet;
  packet.setBindIndex(request.bindIndex);
  packet.setCommand(request.identify ? artnet::AC_LED_LOCATE : artnet::AC_LED_NORMAL);
  return packet;
}

ArtAddressMembers ArtNetSender::longNamePacket(const ArtNetNameRequest& request) {
  ArtAddressMembers packet;
  packet.setBindIndex(request.bindIndex);
  packet.setLongName(request.name);
  return packet;
}

ArtAddressMembers ArtNetSender::shortNamePacket(const ArtNetNameRequest& request) {
  ArtAddressMembers packet;
  packet.setBindIndex(request.bindIndex);
  packet.setShortName(request.name);
  return packet;
}

ArtAddressMembers ArtNetSender::dmxUniversePacket(const ArtNetDmxUniverseRequest& request) {
  ArtAddressMembers packet;
  packet.setBindIndex(request.bindIndex);
  packet.setUniverse(0, request.universe);
  packet.setCommand(artnet::AC_NONE);
  return packet;
}

ArtAddressMembers ArtNetSender::portProtocolPacket(const ArtNetPortProtocolRequest& request) {
  ArtAddressMembers packet;
  packet.setBindIndex(request.bindIndex);
  packet.setCommand(portProtocolCommand(request.portIndex, request.useSacn));
  return packet;
}

ArtAddressMembers ArtNetSender::portPacket(const ArtNetPortRequest& request) {
  ArtAddressMembers packet;
  packet.setBindIndex(request.bindIndex);
  if (request.portName) packet.setShortName(*request.portName);
  if (request.universe) packet.setUniverse(request.portIndex, *request.universe);
  if (request.useSacn) packet.setCommand(portProtocolCommand(request.portIndex, *request.useSacn));
  return packet;
}

ArtNetSendResult ArtNetSender::sendIdentify(const ArtNetIdentifyRequest& request) {
  return logged(packets_.sendArtAddressPacket(request.nodeIp, identifyPacket(request).data(),
                                              request.requestId),
                request, "Failed to send Art-Net identify packet");
}

ArtNetSendResult ArtNetSender::sendSetLongName(const ArtNetNameRequest& request) {
  return logged(packets_.sendArtAddressPacket(request.nodeIp, longNamePacket(request).data(),
                                              request.requestId),
                request, "Failed to send Art-Net set long name packet", "longName", request.name);
}

ArtNetSendResult ArtNetSender::sendSetShortName(const ArtNetNameRequest& request) {
  return logged(packets_.sendArtAddressPacket(request.nodeIp, shortNamePacket(request).data(),
                                              request.requestId),
                request, "Failed to send Art-Net set short name packet", "shortName", request.name);
}

ArtNetSendResult ArtNetSender::sendSetDmxUniverse(const ArtNetDmxUniverseRequest& request) {
  return logged(packets_.sendArtAddressPacket(request.nodeIp, dmxUniversePacket(request).data(),
                                              request.requestId),
                request, "Failed to send Art-Net set DMX universe packet", "universe",
                request.universe);
}

ArtNetSendResult ArtNetSender::sendSetPortProtocol(const ArtNetPortProtocolRequest& request) {
  return logged(packets_.sendArtAddressPacket(request.nodeIp, portProtocolPacket(request).data(),
                                              request.requestId),
                request, "Failed to send Art-Net set port protocol packet", "useSACN",
                request.useSacn);
}

ArtNetSendResult ArtNetSender::sendSetPort(const ArtNetPortRequest& request) {
  return logged(
      packets_.sendArtAddressPacket(request.nodeIp, portPacket(request).data(), request.requestId),
      request, "Failed to send Art-Net set port packet", "port", uint32_t(request.portIndex));
}

ArtNetSendResult ArtNetSender::sendSetIpAndSubnet(const ArtNetIpRequest& request) {
  return logged(
      packets_.sendArtIpProgPacket(
          request.nodeIp, artnet::buildArtIpProgAddress(request.ip, request.mask, request.gateway),
          request.requestId),
      request, "Failed to send Art-Net set IP and subnet packet");
}

ArtNetSendResult ArtNetSender::sendEnableDhcp(const ArtNetDhcpRequest& request) {
  return logged(
      packets_.sendArtIpProgPacket(request.nodeIp, artnet::buildArtIpProgDhcp(), request.requestId),
      request, "Failed to send Art-Net enable DHCP packet");
}
