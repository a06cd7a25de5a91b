#include "StableDeviceId.h"

#include <fmt/format.h>

#include "ArtNetNodeFields.h"
#include "Device.h"
#include "OVLogging.h"
#include "SignetDeviceInfo.h"
#include "SignetHexText.h"

namespace model = org::openapitools::server::model;

namespace {

constexpr std::string_view kReadOnlyModelKey = "CORVANTIS";

template <size_t N>
bool allZero(const std::array<uint8_t, N>& bytes) {
  for (uint8_t byte : bytes) {
    if (byte != 0) return false;
  }
  return true;
}

std::string rdmKey(uint16_t manufacturerId, uint32_t deviceId) {
  return fmt::format("rdm:{:04X}:{:08X}", manufacturerId, deviceId);
}

}  // namespace

std::string StableDeviceId::compute(const UnifiedDevice& device) {
  const UnifiedDeviceId& identity = device.getId();
  if (identity.hasRdmUid()) {
    return rdmKey(identity.getRdmUid().manufacturerId, identity.getRdmUid().deviceId);
  }
  using Protocol = UnifiedDevice::Protocol;
  if (const auto* signetRecord =
          dynamic_cast<const signet::DeviceInfo*>(device.getDeviceInfo(Protocol::SIGNET))) {
    const signet::Tuid& tuid = signetRecord->node.tuid;
    if (!allZero(tuid)) {
      return rdmKey(static_cast<uint16_t>(tuid[0] << 8 | tuid[1]),
                    uint32_t(tuid[2]) << 24 | uint32_t(tuid[3]) << 16 | uint32_t(tuid[4]) << 8 |
                        uint32_t(tuid[5]));
    }
  }
  const std::optional<ArtNetNodeFields> artNet =
      artNetNodeFields(device.getDeviceInfo(Protocol::ARTNET));
  if (artNet && !artNet->mac.isZero()) return "mac:" + signet::hexText(artNet->mac.bytes(), false);
  if (identity.hasCid()) return "cid:" + signet::hexText(identity.getCid(), false);
  if (artNet) {
    return fmt::format("artnet:{:04X}:{:04X}:{:08X}", artNet->estaManufacturer, artNet->oem,
                       identity.getIp().value());
  }
  const std::string uuid = identity.getUuidString();
  OVLOG(3).deviceId(uuid).message(
      "StableDeviceId: no stable hardware field, falling back to session UUID");
  return uuid;
}

std::string StableDeviceId::protocolName(UnifiedDevice::Protocol protocol) {
  switch (protocol) {
    case UnifiedDevice::Protocol::RDM:
      return "RDM";
    case UnifiedDevice::Protocol::ARTNET:
      return "ArtNet";
    case UnifiedDevice::Protocol::SACN:
      return "sACN";
    case UnifiedDevice::Protocol::LLRP:
      return "LLRP";
    case UnifiedDevice::Protocol::RDMNET:
      return "RDMNet";
    case UnifiedDevice::Protocol::SIGNET:
      return "SigNet";
    default:
      return "Unknown";
  }
}

std::optional<std::string> deviceModelText(const model::Device& record) {
  if (record.tolvexInfoIsSet()) {
    const model::TolvexInfo info = record.getTolvexInfo();
    if (info.settingsIsSet()) {
      std::string deviceType = info.getSettings().getDeviceType();
      if (!deviceType.empty()) return deviceType;
    }
  }
  std::string description = record.getModelDescription();
  if (!description.empty()) return description;
  return std::nullopt;
}

std::string normalizeModelKey(std::string_view text) {
  std::string key;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') {
      key += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      key += c;
    }
  }
  return key;
}

void markReadOnlyModel(model::Device& record) {
  const std::optional<std::string> modelText = deviceModelText(record);
  if (modelText && normalizeModelKey(*modelText) == kReadOnlyModelKey) record.setReadOnly(true);
}
