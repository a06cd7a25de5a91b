#pragma once

// The Art-Net 4 node of one simulated device on UDP 6454: the node engine with its nine
// node-side handlers, the device table that holds the node's record (what ArtPollReply and
// ArtIpProgReply carry) and takes ArtIpProg and ArtRdm, and the table-of-devices gateway
// that answers ArtTodRequest and ArtTodControl.
//
// Everything runs on the device thread: datagrams are delivered during the device's tick,
// under the port's intake lock, and the scheduler sends during the same tick. RDM requests
// take the device's RDM lock (`downstreamMutex`) after the intake lock; the wire, the
// failure rules and the command journal are leaves below it.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "ArtNetControllerHandlers.h"
#include "ArtNetDeviceInfoManager.h"
#include "ArtNetManager.h"
#include "ArtNetNodeHandlerSet.h"
#include "ArtNetNodeHandlers.h"
#include "ArtPollHandler.h"
#include "ArtTodController.h"
#include "ProtocolMode.h"
#include "RdmManager.h"
#include "ResponderDownstreamDevice.h"

class FailureInjectionStore;
class QueuedMessageStore;
class SimulatedDmxWire;
class OVSystemTimeInterface;

// Where the node's RDM requests go; every pointer belongs to the device and outlives the node.
struct ResponderRdmRouting {
  RdmEngine* mainRdm = nullptr;
  DownstreamDeviceMap* downstream = nullptr;  // under *rdmLock
  std::mutex* rdmLock = nullptr;
  QueuedMessageStore* queuedMessages = nullptr;
  SimulatedDmxWire* wire = nullptr;
  FailureInjectionStore* failureRules = nullptr;
  bool rdmEnabled = false;
  bool filterEnabled = false;
};

// Who an RDM request was for, as the command journal shows it.
struct RdmTarget {
  std::string text;
  uint8_t port = 0;
  bool hasPort = false;
};

// The UID as "%04X:%08X".
std::string rdmUidUpperText(const RdmUid& uid);
// Brings interface 1 of `table`'s local RDM device in line with the node's network settings,
// creating it ("primary", Ethernet) when absent; returns the gateway it wrote.
IPv4 syncRdmInterfaceRecord(RdmDeviceInfoManager& table, const ArtNetNetworkIdentity& network);

RdmTarget describeRdmTarget(const RdmUid& destination, const RdmUid& main,
                            const std::string& shortName, const DownstreamDeviceMap& downstream);

class ResponderArtNetDeviceInfoManager : public ArtNetDeviceInfoManager {
 public:
  // Records an address an ArtIpProg set; false makes the node go back to the previous one.
  using AddressPersistence = std::function<bool(IPv4 address, IPv4 mask)>;

  ResponderArtNetDeviceInfoManager(const ArtNetDeviceInfo& record,
                                   const ResponderRdmRouting& routing, OVSystemTimeInterface& clock,
                                   AddressPersistence persistence);

  bool requestIpAddressChange(IPv4 address) override;
  bool requestSubnetMaskChange(IPv4 mask) override;
  void networkProgrammingRequestFinished() override;
  void rdmCommandReceived(std::span<const uint8_t> rdm, IPv4 sender, ArtNetUniverseAddress address,
                          OVNetworkLinkInterface* link) override;

  // The node's address and mask, with the broadcast address that follows from them; the
  // main RDM device's interface 1 is brought in line. The one writer of the node's network
  // settings, on the device thread.
  void setNetworkAddress(IPv4 address, IPv4 mask);
  // Writes interface 1 of the main RDM device from the node's network settings; returns the
  // gateway it wrote.
  IPv4 syncRdmInterfaceRecord();
  // Device thread, like the RDM path that reads it.
  void setRdmFilterEnabled(bool enabled) { routing_.filterEnabled = enabled; }
  // Once the node's address differs from the one it started with (an ArtIpProg, the Tolvex
  // "save_info" post, an RDM interface change), its ArtPollReplies announce the new one, as
  // its ArtIpProgReply does, whatever address its link still has.
  std::optional<IPv4> announcedAddress() const override;

 private:
  void dispatchRdmToResponder(RdmEngine& device, const RdmFrame& request, size_t length,
                              RdmDispatchResult& result);
  void rememberPreviousNetwork();
  // Hands an RDM reply (sub-start code to checksum) to the scheduler as an ArtRdm.
  void sendArtRdm(IPv4 destination, OVNetworkLinkInterface* link, ArtNetUniverseAddress address,
                  std::span<const uint8_t> rdm);

  ResponderRdmRouting routing_;
  OVSystemTimeInterface& clock_;
  AddressPersistence persistence_;
  IPv4 startAddress_;
  bool addressChangePending_ = false;
  IPv4 previousAddress_;
  IPv4 previousMask_;
};

// The node's table of devices: every UID with the bind index of its port, answered in full
// to every ArtTodRequest that names one of the node's outputs and to every ArtTodControl.
// The table grows as needed; a node with many fixtures answers in several packets.
class ArtTodControllerOutputGateway : public ArtTodController {
 public:
  static constexpr size_t kUidsPerPacket = 85;
  static constexpr size_t kTodDataHeaderLength = 28;

  // Wiring either one when the other is already set starts the table from the initial list.
  void setScheduler(ArtNetScheduler* scheduler);
  void setDeviceTable(ArtNetDeviceInfoManager* devices);

  void todRequestReceived(IPv4 requester, uint8_t net, std::span<const uint8_t> addresses) override;
  void todControlReceived(IPv4 requester, uint8_t command, uint8_t net, uint8_t address) override;
  void todDataReceived(IPv4, OVNetworkLinkInterface*, std::span<const uint8_t>) override {}

  // Adds to the table and to the initial list it is reset to; always true.
  bool addTodEntry(uint8_t bindIndex, const RdmUid& uid);
  void resetTod();
  // One ArtTodData set per port group, in bind-index order, to `requester` now.
  void sendTodData(IPv4 requester);
  size_t todSize() const { return tod_.size(); }

 private:
  ArtNetScheduler* scheduler_ = nullptr;
  ArtNetDeviceInfoManager* devices_ = nullptr;
  std::multimap<uint8_t, RdmUid> tod_;  // equal keys keep their insertion order
  std::multimap<uint8_t, RdmUid> initial_;
};

// The gateway and the node's handlers, built before the engine that points at them.
struct ArtNetNodeManagerStorage {
  ArtNetNodeManagerStorage() : handlers(&gateway) {}

  ArtTodControllerOutputGateway gateway;
  ArtNetNodeHandlerSet handlers;
};

class ArtNetNodeManager : private ArtNetNodeManagerStorage, public ArtNetManager<0, 9> {
 public:
  ArtNetNodeManager(ResponderArtNetDeviceInfoManager& devices, OVSystemTimeInterface& clock,
                    OVSocketManager& sockets);
  ~ArtNetNodeManager() override;

  // Nothing while disabled.
  void tick() override;
  void handleDatagram(const ConnectionInfo& connection, std::span<const uint8_t> bytes) override;

  void setMode(ProtocolMode mode) { mode_.store(mode); }
  ProtocolMode mode() const { return mode_.load(); }
  ArtTodControllerOutputGateway& gateway() { return ArtNetNodeManagerStorage::gateway; }

 private:
  std::atomic<ProtocolMode> mode_{ProtocolMode::Active};
};
