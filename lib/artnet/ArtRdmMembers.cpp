/*
 * Lays out an ArtRdm packet in a zeroed image and traces packets on their way out. The constructor
 * writes the header and copies the RDM message behind it; the message's own length byte then
 * decides how much of the image bytes() returns.
 */
#include "ArtRdmMembers.h"

#include <algorithm>
#include <cstring>

#include "OVLogging.h"
#include "RdmParameterId.h"
#include "StringFunctions.h"

ArtRdmMembers::ArtRdmMembers(uint8_t net, uint8_t address, std::span<const uint8_t> rdm) {
  artnet::writeArtNetHeader(data_, artnet::OP_RDM);
  data_[RDM_VER] = artnet::ART_RDM_VERSION;
  data_[NET] = uint8_t(net & 0x7F);
  data_[COMMAND] = artnet::AR_PROCESS;
  data_[ADDRESS] = address;
  data_[RDM_DATA] = SUB_START_CODE;
  // Checked before the copy, which would otherwise run past the RDM area. After a refusal the
  // length byte is still 0, so length() gives 25: the header and the sub-start code.
  if (rdm.size() > artnet::ART_RDM_MAX_RDM_LENGTH) {
    OVPLOG_ERROR << "ArtRdmMembers constructor received too large RDM data. Ignored.";
    return;
  }
  // Starts at the sub-start code written above, because `rdm` brings its own.
  std::copy(rdm.begin(), rdm.end(), data_.begin() + RDM_DATA);
}

void ArtRdmMembers::logOutgoingPacket(std::span<const uint8_t> packet, IPv4 destination) {
  if (!OVLogging::Logger::isEnabled(OVLogging::Severity::verbose)) return;
  // Destination UID at 26..31, PID at 44..45; a short packet logs what it has.
  RdmUid uid;
  if (packet.size() >= 32) {
    const uint8_t* at = &packet[26];
    uid = RdmUid(artnet::readBigEndian16(at),
                 uint32_t(at[2]) << 24 | uint32_t(at[3]) << 16 | uint32_t(at[4]) << 8 | at[5]);
  }
  const uint16_t pid = packet.size() >= 46 ? artnet::readBigEndian16(&packet[44]) : 0;
  OVPLOG_VERBOSE << "SEND: Art-Rdm to " << StringFunctions::ipv4ToString(destination)
                 << ", uid=" << StringFunctions::rdmUidToString(uid)
                 << ", PID=" << rdmParameterName(rdm::RDMParameterID(pid));
}
