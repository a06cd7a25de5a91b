#pragma once

// One DMX port as an ArtPollReply carries it. The change operations ask the port's hook
// first; the base refuses every change, a node's own ports override the hooks they allow.

#include <cstdint>

struct ArtNetPort {
  enum Direction : uint32_t { None = 0, Input = 1, Output = 2 };

  uint32_t direction = None;
  uint16_t swIn = 0;   // input universe nibble
  uint16_t swOut = 0;  // output universe nibble
  uint8_t portType = 0;
  uint8_t goodInput = 0;
  uint8_t goodOutputA = 0;
  uint8_t goodOutputB = 0;
  uint16_t portAddressBase = 0;  // net in bits 14-8, sub-net in bits 7-4

  ArtNetPort() = default;
  ArtNetPort(const ArtNetPort&) = default;
  ArtNetPort& operator=(const ArtNetPort&) = default;
  virtual ~ArtNetPort() = default;

  uint16_t inputPortAddress() const { return uint16_t(portAddressBase | (swIn & 0x0F)); }
  uint16_t outputPortAddress() const { return uint16_t(portAddressBase | (swOut & 0x0F)); }

  // Each returns whether the change was applied.
  bool setInputUniverse(uint16_t universe);
  // Moves the Art-Net universe input registered at the old output Port-Address to the new one.
  bool setOutputUniverse(uint16_t universe);
  bool setMergeLtp(bool on);
  bool setOutputStyleContinuous(bool on);
  bool setRdmEnabled(bool on);

 protected:
  virtual bool inputUniverseChangeRequested(uint16_t) { return false; }
  virtual bool outputUniverseChangeRequested(uint16_t) { return false; }
  virtual bool mergeLtpChangeRequested(bool) { return false; }
  virtual bool rdmEnableChangeRequested(bool) { return false; }
  virtual bool outputStyleContinuousChangeRequested(bool) { return false; }
};

struct ArtNetOutputPort : ArtNetPort {
  ArtNetOutputPort() { direction = Output; }
  ~ArtNetOutputPort() override = default;
};
