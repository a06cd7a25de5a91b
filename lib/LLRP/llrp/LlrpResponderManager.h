#pragma once

// The LLRP target of one simulated device: UDP 5569 with the request-group membership on
// each eligible link, the device's own identity in a target table, the probe request
// handler, and an RDM command handler that runs requests on the device's local responder
// and sends the answers to the response group, optionally through a simulated line.
//
// Everything runs on the owning device's thread: its ticks, mode changes and the receive
// path are serialised by the owner, so the single reply buffer is reused safely.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "IProtocolManager.h"
#include "LlrpDeviceManager.h"
#include "LlrpDispatcher.h"
#include "LlrpScheduler.h"
#include "ProbeRequestLayer.h"
#include "RdmDispatchResult.h"
#include "RdmFrame.h"

class OVNetworkLinkInterface;
class OVNetworkLinkManagerInterface;
class OVSocketManager;
class OVUdpSocket;

namespace OV::LLRP {

class RdmCommandResponderHandler : public LlrpHandler {
 public:
  // Runs one request (start code through checksum) on the device's responder.
  using LocalResponder = std::function<void(const RdmFrame&, size_t, RdmDispatchResult&)>;
  // True when it has fully dealt with the request (the result says whether it answered).
  using PreHook = std::function<bool(const RdmFrame&, size_t, RdmDispatchResult&)>;
  using Send = std::function<void(std::span<const uint8_t>)>;
  // False when the reply could not go out (the line is busy).
  using ReplyHook =
      std::function<bool(const std::string& wireKey, std::span<const uint8_t> datagram, Send send)>;

  explicit RdmCommandResponderHandler(LlrpDeviceManager& table)
      : LlrpHandler(VECTOR_LLRP_RDM_CMD), table_(table) {}

  void handle(const LlrpLayer& message, const ConnectionInfo& source,
              ILlrpScheduler& scheduler) override;

  // Empty: RDM is off and every command is ignored.
  void setLocalResponder(LocalResponder responder) { responder_ = std::move(responder); }
  void setPreHook(PreHook hook) { preHook_ = std::move(hook); }
  void setReplyHook(ReplyHook hook) { replyHook_ = std::move(hook); }
  void clearHooks();

 private:
  LlrpDeviceManager& table_;
  LocalResponder responder_;
  RdmFrame reply_;
  ReplyHook replyHook_;
  PreHook preHook_;
};

// "llrp:<manufacturer>:<device>" in decimal: the simulated line a reply of this UID uses.
std::string llrpWireKey(const RdmUid& uid);

// The LLRP reply datagram (n + 71 bytes) for `response` (start code through checksum);
// empty when the buffer is too small.
std::span<uint8_t> writeLlrpRdmReply(std::span<uint8_t> buffer, const LlrpLayer& request,
                                     const AcnCid& localCid, const RdmFrame& response);

class LlrpResponderManager : public IProtocolManager {
 public:
  // `links` null: the process's link manager when there is one; without any, `init` gives up
  // and a later `setMode` retries.
  LlrpResponderManager(OVSocketManager& sockets, OVNetworkLinkManagerInterface* links);
  ~LlrpResponderManager() override;
  LlrpResponderManager(const LlrpResponderManager&) = delete;
  LlrpResponderManager& operator=(const LlrpResponderManager&) = delete;

  void setEnabled(bool llrpEnabled, bool responderEnabled) {
    llrpEnabled_ = llrpEnabled;
    responderEnabled_ = responderEnabled;
  }
  // Null: every enabled link of the link manager.
  void setBoundLink(OVNetworkLinkInterface* link);

  // Opens the socket and joins the request group; logs why when it cannot.
  void init();
  void closeSocket();
  // Joins the request group on links that became eligible since the last join.
  void refreshMulticastMemberships();
  // Sends the probe replies whose back-off has passed; the owner's tick calls it.
  void sendDueProbeReplies();
  // The receive function installed on the socket.
  void onDatagram(const ConnectionInfo& source, std::span<const uint8_t> bytes);

  // IProtocolManager
  int protocolIndex() const override { return IProtocolManager::LlrpIndex; }
  std::string name() const override { return "LLRP"; }
  void removeTimeoutedDevices(int64_t) override {}
  void setMode(ProtocolMode mode) override;
  ProtocolMode getMode() const override { return mode_.load(); }
  void clearDevices() override {}

  LlrpDeviceManager& targetTable() { return table_; }
  RdmCommandResponderHandler& rdmHandler() { return rdm_; }
  ProbeRequestHandler& probeHandler() { return probe_; }
  LlrpDispatcher<2>& dispatcher() { return dispatcher_; }
  LlrpScheduler& scheduler() { return scheduler_; }
  OVUdpSocket* socket() const { return socket_; }
  const std::vector<IPv4>& subscribedAddresses() const { return subscribed_; }

 private:
  std::vector<OVNetworkLinkInterface*> eligibleLinks(OVNetworkLinkManagerInterface& links) const;
  void join(const std::vector<OVNetworkLinkInterface*>& links);

  LlrpDeviceManager table_;
  ProbeRequestHandler probe_;
  RdmCommandResponderHandler rdm_;
  LlrpDispatcher<2> dispatcher_;
  OVSocketManager& sockets_;
  OVUdpSocket* socket_ = nullptr;
  LlrpScheduler scheduler_;
  std::vector<IPv4> subscribed_;
  std::atomic<ProtocolMode> mode_{ProtocolMode::Active};  // read by the receive path too
  bool llrpEnabled_ = true;
  bool responderEnabled_ = true;
  OVNetworkLinkInterface* boundLink_ = nullptr;
};

}  // namespace OV::LLRP
