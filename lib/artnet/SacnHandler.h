#pragma once

#include <cstdint>
#include <span>

#include "ConnectionInfo.h"
#include "SacnPacket.h"

class IObservedUniverseRegistry;

// What a dispatcher hands its handlers besides the datagram.
struct SacnReceiveContext {
  IObservedUniverseRegistry* observed = nullptr;  // none: nothing is recorded
};

// One kind of sACN packet, found by its root and framing vectors.
class SacnHandler {
 public:
  constexpr SacnHandler(uint32_t rootVector, uint32_t framingVector)
      : rootVector_(rootVector),
        framingVector_(framingVector),
        key_(sacn::handlerKey(rootVector, framingVector)) {}
  virtual ~SacnHandler() = default;

  // The datagram as received: a handler reads nothing before checking its length.
  virtual void handle(std::span<const uint8_t> packet, const ConnectionInfo& connection,
                      const SacnReceiveContext& context) const = 0;

  uint32_t rootVector() const { return rootVector_; }
  uint32_t framingVector() const { return framingVector_; }
  uint32_t key() const { return key_; }

 private:
  uint32_t rootVector_;
  uint32_t framingVector_;
  uint32_t key_;
};

// E1.31 data packets into the watched universe's port.
class DataPacketHandler : public SacnHandler {
 public:
  constexpr DataPacketHandler()
      : SacnHandler(sacn::VECTOR_ROOT_E131_DATA, sacn::VECTOR_E131_DATA_PACKET) {}
  void handle(std::span<const uint8_t> packet, const ConnectionInfo& connection,
              const SacnReceiveContext& context) const override;
};

// E1.31 synchronization packets: release the frames held for the synchronization universe.
class SyncPacketHandler : public SacnHandler {
 public:
  constexpr SyncPacketHandler()
      : SacnHandler(sacn::VECTOR_ROOT_E131_EXTENDED, sacn::VECTOR_E131_EXTENDED_SYNCHRONIZATION) {}
  void handle(std::span<const uint8_t> packet, const ConnectionInfo& connection,
              const SacnReceiveContext& context) const override;
};
