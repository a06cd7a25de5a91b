#pragma once

// What one view refresh reads of one unified device: a plain value, built under the tick
// lock by the extraction half of the device factory and applied to the device's row after the
// lock is released. Nothing in it points into the protocol records, except `link`, which
// names a link the link manager keeps for the life of the process.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeviceNetworkInterface.h"
#include "DmxPersonality.h"
#include "ExtractedJson.h"
#include "NodeType.h"
#include "Port.h"
#include "ProtocolStatus.h"
#include "Sensor.h"
#include "SlotInfo.h"
#include "UnifiedDevice.h"

class OVNetworkLinkInterface;

using NodeTypeValue = org::openapitools::server::model::NodeType::eNodeType;

// What the Art-Net, RDM or LLRP record of a device tells, each member named after the device
// row's field it fills; absent where the protocol does not tell it.
struct ExtractedProtocolPart {
  std::optional<std::string> artnetLongName;
  std::optional<std::string> manufacturerLabel;
  std::optional<std::string> modelDescription;
  std::optional<std::string> ipAddress;
  std::optional<std::string> subnetMask;
  std::optional<std::string> defaultGateway;
  std::optional<std::string> ipConfig;
  std::optional<bool> dhcpCapable;
  std::optional<std::string> macAddress;
  std::optional<std::string> rdmUid;
  std::optional<std::string> rdmDeviceLabel;
  std::optional<uint16_t> dmxAddress;
  std::optional<std::string> modelId;
  std::optional<std::string> softwareLabel;
  std::optional<uint8_t> dmxPersonalityIndex;
  std::optional<std::string> dmxPersonalityLabel;
  std::optional<uint16_t> dmxPersonalityCount;
  std::optional<uint16_t> dmxFootprint;
  std::optional<uint16_t> subDeviceCount;
  std::optional<uint8_t> sensorCount;
  std::optional<std::string> productCategory;
  std::optional<std::string> bootSoftwareVersion;
  std::optional<bool> factoryDefaults;
  std::optional<std::vector<std::string>> productDetails;
  std::optional<std::vector<std::string>> availableLanguages;
  std::optional<NodeTypeValue> nodeType;
  std::optional<bool> identifying;
  std::optional<std::vector<org::openapitools::server::model::DeviceNetworkInterface>>
      networkInterfaces;
  // The whole E1.37-2 interface id: a device may number its interfaces beyond 255.
  std::optional<uint32_t> primaryInterfaceId;
  std::optional<std::vector<org::openapitools::server::model::DmxPersonality>> dmxPersonalities;
  std::optional<std::vector<org::openapitools::server::model::SlotInfo>> slots;
  std::optional<std::vector<org::openapitools::server::model::Sensor>> sensors;
  std::optional<uint32_t> deviceHours;
  std::optional<uint32_t> lampHours;
  std::optional<uint32_t> lampStrikes;
  std::optional<uint8_t> lampState;
  std::optional<uint8_t> lampOnMode;
  std::optional<uint32_t> devicePowerCycles;

  friend bool operator==(const ExtractedProtocolPart&, const ExtractedProtocolPart&) = default;
};

// What a Sig-Net node record tells; `productDetails` holds its description lines.
struct ExtractedSignetPart {
  std::optional<std::string> deviceName;
  std::optional<std::string> manufacturerLabel;
  std::optional<std::string> modelDescription;
  std::optional<std::string> ipAddress;
  std::optional<std::string> modelId;
  std::optional<std::string> softwareLabel;
  std::optional<uint16_t> dmxUniverse;
  std::optional<std::vector<std::string>> productDetails;
  std::optional<NodeTypeValue> nodeType;

  friend bool operator==(const ExtractedSignetPart&, const ExtractedSignetPart&) = default;
};

// What a Tolvex node record tells: the summary values, and one JSON value per page the client
// has read, each in the form of its API model.
struct ExtractedTolvexPart {
  std::optional<std::string> macAddress;
  std::optional<std::string> firmwareVersion;
  std::optional<std::string> webVersion;
  std::optional<std::string> onTime;
  std::optional<int32_t> httpPort;
  std::optional<std::string> apiBasePath;
  std::optional<std::string> status;
  std::optional<bool> identifying;
  ExtractedJson settings;
  ExtractedJson dmxPorts;
  ExtractedJson dmxInputs;
  ExtractedJson dmxMerge;
  ExtractedJson ipConfig;
  ExtractedJson cues;
  ExtractedJson cueSettings;
  ExtractedJson cueStatus;
  ExtractedJson presets;
  ExtractedJson userPresets;
  ExtractedJson remoteInputs;
  ExtractedJson remoteInputSettings;
  ExtractedJson emergencyCue;
  ExtractedJson outputPorts;

  friend bool operator==(const ExtractedTolvexPart&, const ExtractedTolvexPart&) = default;
};

// One row of the per-protocol status list, before it becomes a ProtocolStatus.
struct ProtocolStatusEntry {
  std::string protocol;
  std::string connectionState;
  std::string lastSeenTimestamp;
  std::string signetTrustState;
  std::string signetKeySetName;
  std::string signetScope;
  int64_t lastSeenUs = 0;  // microseconds since 1970

  friend bool operator==(const ProtocolStatusEntry&, const ProtocolStatusEntry&) = default;
};

struct ExtractedDevice {
  std::string stableKey;
  // Each protocol of the device's records once, in ascending order.
  std::vector<UnifiedDevice::Protocol> protocols;
  // RDM reaches the device only over LLRP (an LLRP record and no Art-Net record).
  bool limitedRdm = false;
  bool problematic = false;
  std::string problemReason;
  // "connected", "limited" or "disconnected".
  std::string connectionStatus;
  std::vector<org::openapitools::server::model::ProtocolStatus> protocolStatuses;
  std::vector<org::openapitools::server::model::Port> ports;
  ExtractedProtocolPart artNet;
  ExtractedProtocolPart rdm;
  ExtractedProtocolPart llrp;
  ExtractedSignetPart signet;
  std::optional<ExtractedTolvexPart> tolvex;
  uint32_t ipv4 = 0;   // of the unified device's identity
  std::string ipText;  // dotted `ipv4`; empty while it is 0
  bool hasParent = false;
  // Some protocol has more of the device than one datagram's word (DeviceInfoBase::unconfirmed).
  bool confirmed = true;
  // The link the device was heard on (of its LLRP, Art-Net, Tolvex, RDM and Sig-Net records,
  // the first that names one); null when none does.
  OVNetworkLinkInterface* link = nullptr;
};
