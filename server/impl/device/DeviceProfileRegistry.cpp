#include "DeviceProfileRegistry.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ArtNetNodeFields.h"
#include "BoundedJson.h"
#include "LlrpRemoteDeviceInfo.h"
#include "OVConfig.h"
#include "OVLogging.h"
#include "RdmDevice.h"
#include "RdmDeviceInfoManager.h"
#include "TolvexDeviceInfo.h"
#include "UnifiedDevice.h"

namespace device_profiles {

namespace {

using nlohmann::json;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal, or hexadecimal after "0x"/"0X"; digits only and at most `limit`.
std::optional<uint64_t> parseIdText(std::string_view text, uint64_t limit) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    const int digit = base == 16 ? hexValue(c) : (isDigit(c) ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * base + unsigned(digit);
    if (value > limit) return std::nullopt;
  }
  return value;
}

// A number member in [0, limit], fractions cut; nothing for another type or out of range.
std::optional<uint64_t> numberIn(const json& value, uint64_t limit) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    return n <= limit ? std::optional(n) : std::nullopt;
  }
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    return n >= 0 && uint64_t(n) <= limit ? std::optional(uint64_t(n)) : std::nullopt;
  }
  if (value.is_number_float()) {
    const double n = std::trunc(value.get<double>());
    return n >= 0 && n <= double(limit) ? std::optional(uint64_t(n)) : std::nullopt;
  }
  return std::nullopt;
}

uint64_t readId(const json& object, const char* key, uint64_t limit) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_string()) return parseIdText(it->get_ref<const std::string&>(), limit).value_or(0);
  return numberIn(*it, limit).value_or(0);
}

int32_t readPriority(const json& signature) {
  const auto it = signature.find("priority");
  if (it == signature.end()) return 0;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (!it->is_number()) return 0;  // another type counts as absent
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  if (it->is_number_unsigned())
    return int32_t(std::min<uint64_t>(it->get<uint64_t>(), uint64_t(hi)));
  if (it->is_number_integer()) {
    return int32_t(std::clamp<int64_t>(it->get<int64_t>(), int64_t(lo), int64_t(hi)));
  }
  const double n = std::trunc(it->get<double>());
  if (std::isnan(n)) return 0;
  return int32_t(std::clamp(n, lo, hi));
}

std::optional<std::string> stringMember(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

VersionConstraint readConstraint(const json& signature, const char* key) {
  VersionConstraint constraint;
  const auto it = signature.find(key);
  if (it == signature.end() || !it->is_object()) return constraint;
  constraint.equals = stringMember(*it, "equals");
  constraint.min = stringMember(*it, "min");
  constraint.max = stringMember(*it, "max");
  return constraint;
}

std::optional<Signature> readSignature(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::optional<std::string> type = stringMember(value, "type");
  if (!type) return std::nullopt;
  Signature signature;
  signature.priority = readPriority(value);
  if (*type == "rdm") {
    signature.kind = Signature::Kind::rdm;
    signature.rdm.estaManufacturer = uint16_t(readId(value, "esta_man", 0xffff));
    signature.rdm.modelId = uint32_t(readId(value, "model_id", 0xffffffffu));
    signature.rdm.software = readConstraint(value, "software");
    signature.rdm.bootSoftware = readConstraint(value, "boot_software");
  } else if (*type == "artnet") {
    signature.kind = Signature::Kind::artnet;
    signature.artnet.estaManufacturer = uint16_t(readId(value, "esta_man", 0xffff));
    signature.artnet.oemCode = uint16_t(readId(value, "oem_id", 0xffff));
    for (auto [key, field] : {std::pair{"fw_min", &signature.artnet.firmwareMin},
                              std::pair{"fw_max", &signature.artnet.firmwareMax}}) {
      const auto it = value.find(key);
      if (it == value.end()) continue;
      if (const auto n = numberIn(*it, 0xffff)) *field = uint16_t(*n);
    }
  } else if (*type == "tolvex") {
    signature.kind = Signature::Kind::tolvex;
    signature.tolvex.deviceType = stringMember(value, "device_type").value_or("");
    signature.tolvex.firmware = readConstraint(value, "firmware");
    signature.tolvex.web = readConstraint(value, "web");
  } else {
    return std::nullopt;
  }
  return signature;
}

std::optional<RdmTransport> transportNamed(std::string_view name) {
  if (name == "ART_RDM" || name == "ARTNET_RDM" || name == "ARTNET") return RdmTransport::ART_RDM;
  if (name == "LLRP" || name == "LLRP_RDM") return RdmTransport::LLRP;
  return std::nullopt;
}

std::optional<Profile> readProfile(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::optional<std::string> id = stringMember(value, "id");
  const auto routing = value.find("routing");
  if (!id || routing == value.end() || !routing->is_object()) return std::nullopt;
  Profile profile;
  profile.id = *id;
  const auto order = routing->find("rdm_transport_order");
  if (order != routing->end() && order->is_array()) {
    for (const json& entry : *order) {
      if (!entry.is_string()) continue;
      if (const auto transport = transportNamed(entry.get_ref<const std::string&>())) {
        profile.rdmTransportOrder.push_back(*transport);
      }
    }
  }
  const auto signatures = value.find("signatures");
  if (signatures != value.end() && signatures->is_array()) {
    for (const json& entry : *signatures) {
      if (auto signature = readSignature(entry))
        profile.signatures.push_back(std::move(*signature));
    }
  }
  if (profile.rdmTransportOrder.empty() || profile.signatures.empty()) return std::nullopt;
  return profile;
}

std::string labelText(const RdmLabel& label) {
  size_t length = 0;
  while (length < label.size() && label[length] != '\0') ++length;
  return std::string(label.data(), length);
}

std::optional<RdmDevice> rdmRecordOf(const UnifiedDevice& device, RdmDeviceInfoManager& table) {
  if (const auto* record =
          dynamic_cast<const RdmDevice*>(device.getDeviceInfo(UnifiedDevice::Protocol::RDM))) {
    return *record;
  }
  const auto* llrp = dynamic_cast<const OV::LLRP::LlrpIdentityFields*>(
      device.getDeviceInfo(UnifiedDevice::Protocol::LLRP));
  if (llrp == nullptr || !llrp->rdmLink) return std::nullopt;
  // The link names a record of the table as it was; a clear since makes it stale.
  return table.withLock([&]() -> std::optional<RdmDevice> {
    if (table.changeCounter() != llrp->rdmLink->rdmTableChangeCounter) return std::nullopt;
    const RdmDevice* record = table.getRemoteDevice(llrp->rdmLink->uid);
    if (record == nullptr) return std::nullopt;
    return *record;
  });
}

bool matchesRdm(const Signature::Rdm& wanted, const UnifiedDevice& device,
                RdmDeviceInfoManager& table) {
  const std::optional<RdmDevice> record = rdmRecordOf(device, table);
  if (!record) return false;
  if (wanted.estaManufacturer != 0 && wanted.estaManufacturer != record->uid.manufacturerId) {
    return false;
  }
  if (wanted.modelId != 0 && wanted.modelId != record->deviceModelId) return false;
  return accepts(wanted.software, labelText(record->softwareVersionLabel)) &&
         accepts(wanted.bootSoftware, labelText(record->bootSoftwareVersionLabel));
}

bool matchesArtNet(const Signature::ArtNet& wanted, const UnifiedDevice& device) {
  const std::optional<ArtNetNodeFields> node =
      artNetNodeFields(device.getDeviceInfo(UnifiedDevice::Protocol::ARTNET));
  if (!node) return false;
  if (wanted.estaManufacturer != 0 && wanted.estaManufacturer != node->estaManufacturer) {
    return false;
  }
  if (wanted.oemCode != 0 && wanted.oemCode != node->oem) return false;
  if (wanted.firmwareMin && *wanted.firmwareMin > node->firmwareVersion) return false;
  if (wanted.firmwareMax && *wanted.firmwareMax < node->firmwareVersion) return false;
  return true;
}

bool matchesTolvex(const Signature::Tolvex& wanted, const UnifiedDevice& device) {
  const auto* info = dynamic_cast<const tolvex::TolvexDeviceInfo*>(
      device.getDeviceInfo(UnifiedDevice::Protocol::TOLVEX));
  if (info == nullptr) return false;
  if (!wanted.deviceType.empty()) {
    const std::string& type =
        !info->modelName.empty() || !info->settings ? info->modelName : info->settings->deviceType;
    if (type != wanted.deviceType) return false;
  }
  return accepts(wanted.firmware, info->firmwareVersion) && accepts(wanted.web, info->webVersion);
}

}  // namespace

std::optional<std::vector<uint32_t>> parseVersion(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  auto skipToDigit = [&] {
    while (i < n && !isDigit(text[i])) ++i;
  };
  skipToDigit();
  if (i == n) return std::nullopt;
  std::vector<uint32_t> parts;
  while (i < n) {
    uint64_t value = 0;
    while (i < n && isDigit(text[i])) {
      value = value * 10 + uint64_t(text[i] - '0');
      if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
      ++i;
    }
    parts.push_back(uint32_t(value));
    if (i < n && text[i] == '.') {
      ++i;
    } else {
      while (i < n && text[i] != '.') ++i;
      if (i < n) ++i;
    }
    skipToDigit();
  }
  return parts;
}

int compareVersions(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const uint32_t x = i < a.size() ? a[i] : 0;
    const uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool accepts(const VersionConstraint& constraint, std::string_view text) {
  if (constraint.equals) return text == *constraint.equals;
  if (!constraint.min && !constraint.max) return true;
  const auto version = parseVersion(text);
  if (!version) return false;
  if (constraint.min) {
    const auto min = parseVersion(*constraint.min);
    if (!min || compareVersions(*min, *version) > 0) return false;
  }
  if (constraint.max) {
    const auto max = parseVersion(*constraint.max);
    if (!max || compareVersions(*max, *version) < 0) return false;
  }
  return true;
}

std::optional<std::vector<Profile>> parseProfiles(std::string_view text) {
  const json root = mx::parseJsonOrDiscarded(text);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const auto profiles = root.find("profiles");
  if (profiles == root.end() || !profiles->is_array()) return std::nullopt;
  std::vector<Profile> kept;
  for (const json& entry : *profiles) {
    if (auto profile = readProfile(entry)) kept.push_back(std::move(*profile));
  }
  return kept;
}

bool matches(const Signature& signature, const UnifiedDevice& device,
             RdmDeviceInfoManager& rdmTable) {
  switch (signature.kind) {
    case Signature::Kind::rdm:
      return matchesRdm(signature.rdm, device, rdmTable);
    case Signature::Kind::artnet:
      return matchesArtNet(signature.artnet, device);
    case Signature::Kind::tolvex:
      return matchesTolvex(signature.tolvex, device);
  }
  return false;
}

}  // namespace device_profiles

DeviceProfileRegistry::DeviceProfileRegistry()
    : DeviceProfileRegistry([] { return OVConfig::instance().getDeviceProfilesPath(); }) {}

DeviceProfileRegistry::DeviceProfileRegistry(PathSource path) : path_(std::move(path)) {}

void DeviceProfileRegistry::ensureLoaded() {
  {
    std::shared_lock lock(mutex_);
    if (loaded_) return;
  }
  std::unique_lock lock(mutex_);
  if (loaded_) return;
  // Whatever happens below, the file is not read again.
  loaded_ = true;
  const std::string path = path_();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    OVLogging::LogBuilder(__FILE__, __func__, __LINE__)
        .withLevel(2)
        .metadata("path", path)
        .message("DeviceProfileRegistry: no device profiles file");
    return;
  }
  std::ostringstream text;
  text << file.rdbuf();
  std::optional<std::vector<device_profiles::Profile>> profiles =
      device_profiles::parseProfiles(text.str());
  if (!profiles) {
    OVLogging::LogBuilder(__FILE__, __func__, __LINE__)
        .withLevel(3)
        .metadata("path", path)
        .message("DeviceProfileRegistry: invalid schema (missing 'profiles' array)");
    return;
  }
  profiles_ = std::move(*profiles);
  OVLogging::LogBuilder(__FILE__, __func__, __LINE__)
      .withLevel(2)
      .metadata("path", path)
      .metadata("count", uint64_t(profiles_.size()))
      .message("DeviceProfileRegistry: loaded device profiles");
}

std::optional<std::vector<RdmTransport>> DeviceProfileRegistry::lookup(
    const UnifiedDevice& device, RdmDeviceInfoManager& rdmTable) {
  ensureLoaded();
  std::shared_lock lock(mutex_);
  const std::vector<RdmTransport>* best = nullptr;
  int32_t bestPriority = std::numeric_limits<int32_t>::min();
  for (const device_profiles::Profile& profile : profiles_) {
    for (const device_profiles::Signature& signature : profile.signatures) {
      if (signature.priority > bestPriority &&
          device_profiles::matches(signature, device, rdmTable)) {
        bestPriority = signature.priority;
        best = &profile.rdmTransportOrder;
      }
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}
