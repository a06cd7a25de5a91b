#pragma once

// The server layer's way into the controller's RDM machinery: the RDM device table, the
// Art-RDM routes of the Art-Net engine, and the three ways an RDM request leaves (ArtRdm to
// an Art-Net node, LLRP to an LLRP target, Sig-Net). It holds no device state of its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ArtNetTodManager.h"
#include "CommandError.h"
#include "Expected.h"
#include "IPv4.h"
#include "RdmDevice.h"
#include "RdmUid.h"

class OVNetworkLinkInterface;

// The monotonic time at which a request is planned to leave (none for Sig-Net), or why it
// was refused.
using RdmSendResult = Expected<std::optional<std::chrono::steady_clock::time_point>, CommandError>;

class IRdmGateway {
 public:
  virtual ~IRdmGateway() = default;
  // A copy of the RDM device table's record, taken under the table's lock (the tick updates
  // and expires the records); none when unknown.
  virtual std::optional<RdmDevice> findRdmDevice(const RdmUid& uid) = 0;
  // The UID's Art-RDM route; none without a table-of-devices entry or with an entry that no
  // node advertises any more.
  virtual std::optional<ArtNetTodEntry> artRdmRoute(const RdmUid& uid) = 0;
  // The link on which the Art-Net node with that address was last heard, null when unknown.
  // Links live as long as the link manager.
  virtual OVNetworkLinkInterface* nodeLink(IPv4 node) = 0;
  // The request without its start code, to the node port with that Net and Address.
  virtual RdmSendResult scheduleArtRdm(IPv4 node, OVNetworkLinkInterface* link, uint8_t net,
                                       uint8_t address, std::span<const uint8_t> rdm,
                                       const std::string& requestId) = 0;
  // The whole request (start code included) to the LLRP target that carries the UID, under
  // the next transaction number of the LLRP manager's CID; an error when no target carries it
  // or nothing left.
  virtual RdmSendResult sendLlrpRdmByUid(const RdmUid& uid, std::span<const uint8_t> frame,
                                         const std::string& requestId) = 0;
  // The whole request to the Sig-Net support; success carries no time.
  virtual RdmSendResult sendSignetRdmByUid(const RdmUid& uid, std::span<const uint8_t> frame,
                                           int64_t timeoutMs, const std::string& requestId) = 0;
};
