#pragma once

// The record of one Art-Net node, the program's own or a remote one: identity, names,
// status bytes, network identity and the ArtPollReply stored for each bind index.

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ArtNetPort.h"
#include "ArtPollReplyMembers.h"
#include "DeviceInfoBase.h"
#include "EstaManufacturerId.h"
#include "IPv4.h"
#include "MacAddress.h"
#include "RdmUid.h"
#include "StaticMultimap.h"

namespace artnet {
// This system's ESTA manufacturer id (one constant for every protocol) and the Art-Net OEM
// code of its controller.
constexpr uint16_t OWN_ESTA_MANUFACTURER = ownEstaManufacturerId;
constexpr uint16_t OWN_OEM = 0x5D4E;
constexpr uint32_t OWN_DEFAULT_RESPONDER_DEVICE_ID = 0x10000000;
constexpr uint16_t POLL_REPLY_USER = 0x1267;
constexpr uint8_t STYLE_CONTROLLER = 1;
}  // namespace artnet

struct ArtNetNetworkIdentity {
  IPv4 ip;
  IPv4 mask;
  IPv4 gateway;
  IPv4 broadcast;
  bool dhcp = false;
  MacAddress mac;

  friend bool operator==(const ArtNetNetworkIdentity&, const ArtNetNetworkIdentity&) = default;
};

struct ArtNetDeviceInfo : util::DeviceInfoBase {
  static constexpr size_t MAX_BIND_INDEXES = 8;
  using BindIndexTable = BoundedStaticMultimap<uint8_t, ArtPollReplyMembers, MAX_BIND_INDEXES>;

  uint16_t estaManufacturer = artnet::OWN_ESTA_MANUFACTURER;
  uint16_t oem = artnet::OWN_OEM;
  uint16_t refreshRate = 44;
  uint8_t style = artnet::STYLE_CONTROLLER;
  uint16_t firmwareVersion = 1;
  RdmUid defaultResponderUid{artnet::OWN_ESTA_MANUFACTURER,
                             artnet::OWN_DEFAULT_RESPONDER_DEVICE_ID};
  uint16_t portAddressBase = 0;  // NetSwitch in bits 14-8, SubSwitch in bits 7-4
  std::array<uint8_t, ArtPollReplyMembers::SHORT_NAME_SIZE> shortName{};
  std::array<uint8_t, ArtPollReplyMembers::LONG_NAME_SIZE> longName{};
  uint8_t status1 = 0xC0;  // indicators normal
  uint8_t status2 = 0x08;  // 15-bit Port-Address support
  uint8_t status3 = 0x00;
  bool analysisMode = false;
  ArtNetNetworkIdentity network;         // current
  ArtNetNetworkIdentity initialNetwork;  // as given at construction
  uint8_t acnPriority = 100;
  BindIndexTable bindIndexes;
  uint8_t lowestBindIndex = 255;

  ArtNetDeviceInfo();
  explicit ArtNetDeviceInfo(const ArtNetNetworkIdentity& identity);

  std::string shortNameText() const;
  std::string longNameText() const;
  void setShortNameText(std::string_view name);  // first 17 bytes, zero-padded
  void setLongNameText(std::string_view name);   // first 63 bytes, zero-padded
  uint8_t netSwitch() const { return uint8_t((portAddressBase >> 8) & 0x7F); }
  uint8_t subSwitch() const { return uint8_t((portAddressBase >> 4) & 0x0F); }

  std::string displayName() const override { return longNameText(); }
  std::vector<MacAddress> hardwareAddresses() const override { return {network.mac}; }
  // The leaf lock of the name fields: the unified model reads a node's long name under its
  // own lock while the node table may be taking a new reply.
  static std::mutex& nameMutex();

  // Gives a bind index its one port; false when the bind index has a port already or the
  // table cannot take another bind index.
  bool addPort(const ArtNetPort& port, uint8_t bindIndex);
  // Every bind index in ascending order, up to four ports each; returns the number written.
  size_t listPorts(std::span<ArtNetPort> out) const;

  struct PortLocation {
    uint8_t bindIndex = 0;
    uint8_t port = 0;
    bool found = false;
  };
  // The bind index and port of the flat index that `listPorts` gives a port.
  PortLocation findPortByIndex(size_t flatIndex) const;

  // Writes what a node may change of the port at `flatIndex` (as `listPorts` counts) into the
  // reply stored for its bind index: universes, GoodInput, GoodOutputA and GoodOutputB. False
  // when there is no such port.
  bool storePort(size_t flatIndex, const ArtNetPort& port);
  // Writes the record's NetSwitch and SubSwitch into every stored reply: a node programmed
  // to another net or sub-net reports it for all its ports.
  void storePortAddressBaseInReplies();

  // Takes a remote node's reply: stores it for its bind index and, from the reply that
  // represents the node, the node-level fields. False, unchanged, when a ninth bind index
  // does not fit.
  bool updateFromPollReply(const ArtPollReplyMembers& reply);

  // The reply this record sends for `bindIndex` with up to four ports.
  ArtPollReplyMembers buildDefaultReply(uint8_t bindIndex, std::span<const ArtNetPort> ports) const;
};
