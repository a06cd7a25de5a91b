#pragma once

// The controller's universe inputs (Art-Net, sACN ports, Sig-Net) and the monitor taps on
// them. An input listens to nothing until the first tap of its universe claims it: it gets
// the address, its multicast membership or Sig-Net subscription, and its registration in the
// universe graph; the last tap to leave releases it again. Each kind starts with a few
// inputs and grows, one input per further universe, up to as many universes as the monitor
// watches; a released input is kept for the next universe.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ArtNetInput.h"
#include "IUniverseTapHost.h"
#include "SacnInputPort.h"
#include "UniverseInput.h"

class SacnMulticastRegistry;

// What the Sig-Net support does for a tapped universe: variant 1 (preview) attaches an
// input to packets that arrive anyway, variant 0 subscribes (and joins its group).
class ISignetUniverseSupport {
 public:
  virtual ~ISignetUniverseSupport() = default;
  virtual bool attachUniverse(uint16_t universe, UniverseInput& input) = 0;
  virtual bool subscribeUniverse(uint16_t universe, UniverseInput& input) = 0;
  virtual void detachUniverse(uint16_t universe) = 0;
  virtual void unsubscribeUniverse(uint16_t universe) = 0;
};

class UniverseInputTable : public IUniverseTapHost {
 public:
  // Built at once.
  static constexpr size_t ArtNetInputCount = 7;
  static constexpr size_t SacnInputPortCount = 16;
  static constexpr size_t SignetInputCount = 16;
  // The most of one kind: the universes the DMX universe monitor watches at once.
  static constexpr size_t MaxInputsPerKind = 1024;
  // Bind indexes 2 to 8 of the controller's own Art-Net node: the tapped Art-Net universes
  // beyond these are received but not announced.
  static constexpr size_t PublishedArtNetPorts = 7;

  // The Port-Addresses of the tapped Art-Net inputs, in table order: the ports the
  // controller's own Art-Net node publishes.
  using ArtNetPortsChanged = std::function<void(const std::vector<uint16_t>&)>;

  // Builds the inputs; the universe graph's manager must exist first and outlive them.
  explicit UniverseInputTable(SacnMulticastRegistry* memberships,
                              ISignetUniverseSupport* signet = nullptr);
  ~UniverseInputTable() override;

  bool addUniverseTap(UniverseAddress address, UniverseGraphNode* node) override;
  void removeUniverseTap(UniverseAddress address, UniverseGraphNode* node) override;

  // The registered owner of the address, claiming a free input for it when there is none.
  UniverseOwner* findOrCreateUniverseInput(UniverseAddress address);
  bool releaseUniverseInput(UniverseAddress address);

  void setArtNetPortsChanged(ArtNetPortsChanged callback);
  std::vector<uint16_t> publishedArtNetUniverses() const;

  ArtNetInput& artNetInput(size_t index) { return *artNet_[index]; }
  SacnInputPort& sacnPort(size_t index) { return *sacn_[index]; }
  UniverseInput& signetInput(size_t index) { return *signet_[index].input; }
  // Inputs built so far, of every kind.
  size_t inputCount() const;

 private:
  UniverseOwner* findOrCreateLocked(UniverseAddress address);
  bool releaseLocked(UniverseAddress address);
  uint64_t* tapCountOf(UniverseAddress address);
  std::vector<uint16_t> publishedLocked() const;
  void publishArtNetInputPorts();

  mutable std::mutex mutex_;
  SacnMulticastRegistry* memberships_;
  ISignetUniverseSupport* signetSupport_;
  struct SignetEntry {
    std::unique_ptr<UniverseInput> input;
    uint64_t taps = 0;
  };
  std::vector<std::unique_ptr<ArtNetInput>> artNet_;
  std::vector<std::unique_ptr<SacnInputPort>> sacn_;
  std::vector<SignetEntry> signet_;
  ArtNetPortsChanged artNetPortsChanged_;
};
