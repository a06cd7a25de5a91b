#pragma once

// The handlers of the packets the controller takes besides ArtPoll: node replies, DMX and
// sync, tables of devices, RDM and network-programming replies. Each forwards to its
// context (the node table or its ArtTodController face) or to the engine's device
// information manager.

#include <cstdint>
#include <span>

#include "ArtNetHandler.h"
#include "ArtNetPacketLayout.h"
#include "MonotonicClock.h"

class ArtNetRemoteDeviceManager;
class ArtTodController;
class ExternalControllerTracker;
class IObservedUniverseRegistry;

class ArtPollReplyHandler : public ArtNetHandler {
 public:
  explicit ArtPollReplyHandler(ArtNetRemoteDeviceManager* nodes)
      : ArtNetHandler(artnet::OP_POLL_REPLY, artnet::ART_POLL_REPLY_LENGTH,
                      artnet::ART_POLL_REPLY_LENGTH),
        nodes_(nodes) {}
  // `packet`: the 239-byte padded copy the dispatcher makes.
  void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
              const ConnectionInfo& connection, ArtNetScheduler* scheduler) override;
  void name(char* buffer, size_t size) const override;

 private:
  ArtNetRemoteDeviceManager* nodes_;
};

class ArtDiagDataHandler : public ArtNetHandler {
 public:
  ArtDiagDataHandler() : ArtNetHandler(artnet::OP_DIAG_DATA) {}
  void handle(std::span<const uint8_t>, ArtNetDeviceInfoManager&, const ConnectionInfo&,
              ArtNetScheduler*) override {}
  void name(char* buffer, size_t size) const override;
};

// Feeds the Art-Net universe input of the packet's Port-Address and notes the universe and
// its source; a source that never polled us is handed to the device information manager.
class ArtDmxHandler : public ArtNetHandler {
 public:
  static constexpr size_t DATA = 18;
  static constexpr size_t MAX_SLOTS = 512;
  static constexpr int64_t CONTROLLER_FRESH_NANOS = 20'000'000'000;

  // Null registry or tracker: the process-wide ones; no clock: the monotonic clock.
  explicit ArtDmxHandler(IObservedUniverseRegistry* observed = nullptr,
                         ExternalControllerTracker* tracker = nullptr, MonotonicNanos clock = {});
  void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
              const ConnectionInfo& connection, ArtNetScheduler* scheduler) override;
  void name(char* buffer, size_t size) const override;

  // The slots an ArtDmx of `received` bytes carries: min(Length, received - 18, 512); 0 for
  // a datagram too short for its header.
  static size_t slotCount(std::span<const uint8_t> packet);

 private:
  IObservedUniverseRegistry* observed_;
  ExternalControllerTracker* tracker_;
  MonotonicNanos clock_;
};

// Releases the buffered frames of the inputs whose last frame came from the sender.
class ArtSyncHandler : public ArtNetHandler {
 public:
  ArtSyncHandler() : ArtNetHandler(artnet::OP_SYNC) {}
  void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
              const ConnectionInfo& connection, ArtNetScheduler* scheduler) override;
};

// Node side only: the controller's context ignores it.
class ArtTodRequestHandler : public ArtNetHandler {
 public:
  static constexpr size_t NET = 21;
  static constexpr size_t AD_COUNT = 23;
  static constexpr size_t ADDRESSES = 24;
  explicit ArtTodRequestHandler(ArtTodController* context)
      : ArtNetHandler(artnet::OP_TOD_REQUEST), context_(context) {}
  void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
              const ConnectionInfo& connection, ArtNetScheduler* scheduler) override;
  void name(char* buffer, size_t size) const override;

 private:
  ArtTodController* context_;
};

class ArtTodControlHandler : public ArtNetHandler {
 public:
  explicit ArtTodControlHandler(ArtTodController* context)
      : ArtNetHandler(artnet::OP_TOD_CONTROL), context_(context) {}
  void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
              const ConnectionInfo& connection, ArtNetScheduler* scheduler) override;

 private:
  ArtTodController* context_;
};

class ArtTodDataHandler : public ArtNetHandler {
 public:
  static constexpr uint16_t MIN_LENGTH = 28;
  // Art-Net 4 allows 200 UIDs in one ArtTodData.
  static constexpr size_t MAX_UIDS = 200;
  static constexpr uint16_t MAX_LENGTH = MIN_LENGTH + 6 * MAX_UIDS;
  static constexpr size_t UID_COUNT = 27;
  explicit ArtTodDataHandler(ArtTodController* context)
      : ArtNetHandler(artnet::OP_TOD_DATA, MIN_LENGTH, MAX_LENGTH), context_(context) {}
  void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
              const ConnectionInfo& connection, ArtNetScheduler* scheduler) override;
  bool acceptsPacketLength(std::span<const uint8_t> packet, size_t length,
                           const ConnectionInfo& connection) const override;
  void name(char* buffer, size_t size) const override;

 private:
  ArtTodController* context_;
};

// RDM answers carried by ArtRdm, into the device information manager.
class ArtRdmHandler : public ArtNetHandler {
 public:
  static constexpr size_t NET = 21;
  static constexpr size_t ADDRESS = 23;
  static constexpr size_t RDM = 24;
  static constexpr size_t MESSAGE_LENGTH = 25;
  static constexpr size_t MIN_LENGTH = 26;
  static constexpr size_t COPY_LENGTH = 280;
  ArtRdmHandler() : ArtNetHandler(artnet::OP_RDM) {}
  // `packet`: the 280-byte padded copy the dispatcher makes.
  void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
              const ConnectionInfo& connection, ArtNetScheduler* scheduler) override;
  void name(char* buffer, size_t size) const override;
};

class ArtIpProgReplyHandler : public ArtNetHandler {
 public:
  // The reply's fields end with ProgDg at 28..31.
  static constexpr size_t MIN_LENGTH = 32;
  explicit ArtIpProgReplyHandler(ArtNetRemoteDeviceManager* nodes)
      : ArtNetHandler(artnet::OP_IP_PROG_REPLY), nodes_(nodes) {}
  void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
              const ConnectionInfo& connection, ArtNetScheduler* scheduler) override;
  void name(char* buffer, size_t size) const override;

 private:
  ArtNetRemoteDeviceManager* nodes_;
};
