#include "TolvexUnifiedDeviceBridge.h"

#include <cctype>
#include <limits>

#include "OVLogging.h"
#include "StringFunctions.h"
#include "TolvexDevice.h"
#include "TolvexManager.h"
#include "UnifiedDeviceManager.h"

namespace tolvex {

namespace {

constexpr const char* kDeviceFoundEvent = "protocol.tolvex.device_found";
using Protocol = UnifiedDevice::Protocol;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasHexPrefix(std::string_view text, size_t at) {
  return at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X');
}

// One hex number as scanf's %x reads it (leading blanks, an optional "0x"), refused when it
// is wider than `limit`.
std::optional<uint64_t> readHex(std::string_view text, size_t& at, uint64_t limit) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (hasHexPrefix(text, at) && at + 2 < text.size() && hexDigit(text[at + 2]) >= 0) at += 2;
  const size_t start = at;
  uint64_t value = 0;
  while (at < text.size() && hexDigit(text[at]) >= 0) {
    value = value * 16 + static_cast<uint64_t>(hexDigit(text[at]));
    if (value > limit) return std::nullopt;
    ++at;
  }
  if (at == start) return std::nullopt;
  return value;
}

std::optional<std::string> firstKnownAddress(const util::DeviceInfoBase* record) {
  if (record == nullptr) return std::nullopt;
  for (const MacAddress& mac : record->hardwareAddresses()) {
    if (!mac.isZero()) return macTextFromBytes(mac.bytes());
  }
  return std::nullopt;
}

}  // namespace

IPv4 ipFromText(std::string_view text) {
  return StringFunctions::tryParseIpv4(text).value_or(IPv4());
}

RdmUid rdmUidFromText(std::string_view text) {
  if (text.empty()) return {};
  std::string normalized(text.substr(hasHexPrefix(text, 0) ? 2 : 0));
  for (char& c : normalized) {
    if (c == '-') c = ':';
  }
  size_t at = 0;
  const std::optional<uint64_t> manufacturer =
      readHex(normalized, at, std::numeric_limits<uint16_t>::max());
  if (!manufacturer || at >= normalized.size() || normalized[at] != ':') return {};
  ++at;
  const std::optional<uint64_t> device =
      readHex(normalized, at, std::numeric_limits<uint32_t>::max());
  if (!device) return {};
  return RdmUid(static_cast<uint16_t>(*manufacturer), static_cast<uint32_t>(*device));
}

std::optional<std::string> normalizeMacText(std::string_view text) {
  return ::normalizeMacText(text);
}

std::string macTextFromBytes(const std::array<uint8_t, 6>& bytes) {
  return StringFunctions::macToString(bytes);
}

std::optional<std::string> macOfUnifiedDevice(const UnifiedDevice& device) {
  if (auto mac = firstKnownAddress(device.getDeviceInfo(Protocol::ARTNET))) return mac;
  if (auto mac = firstKnownAddress(device.getDeviceInfo(Protocol::RDM))) return mac;
  if (const auto* record =
          dynamic_cast<const TolvexDeviceInfo*>(device.getDeviceInfo(Protocol::TOLVEX))) {
    return normalizeMacText(record->macAddress);
  }
  return std::nullopt;
}

TolvexUnifiedDeviceBridge::TolvexUnifiedDeviceBridge(TolvexManager* manager) : manager_(manager) {}

TolvexUnifiedDeviceBridge::~TolvexUnifiedDeviceBridge() {
  if (manager_ == nullptr) return;
  const TolvexManager::Lock guard = manager_->lock();
  manager_->setDeviceMovedCallback(nullptr);
  manager_->setIndexRefreshedCallback(nullptr);
  manager_->setDeviceInfoErasingCallback(nullptr);
  if (UnifiedDeviceManager* unified = unified_.exchange(nullptr)) detachAll(*unified);
}

void TolvexUnifiedDeviceBridge::detachAll(UnifiedDeviceManager& unified) {
  manager_->forEachDeviceInfo([&unified](const std::string&, TolvexDeviceInfo& record) {
    unified.detachDeviceInfo(&record);
  });
}

void TolvexUnifiedDeviceBridge::setUnifiedDeviceManager(UnifiedDeviceManager* unified) {
  if (manager_ == nullptr) return;
  const TolvexManager::Lock guard = manager_->lock();
  UnifiedDeviceManager* previous = unified_.exchange(unified);
  if (previous != nullptr && previous != unified) detachAll(*previous);
  manager_->setDeviceMovedCallback(
      [this](const std::string& oldIp, const std::string& newIp) { onDeviceMoved(oldIp, newIp); });
  manager_->setIndexRefreshedCallback(
      [this](const TolvexDevice& device, const DeviceIndex& index, TolvexDeviceInfo& record) {
        onDeviceIndexRefreshed(device, index, record);
      });
  manager_->setDeviceInfoErasingCallback(
      [this](TolvexDeviceInfo& record) { onDeviceInfoErasing(record); });
}

void TolvexUnifiedDeviceBridge::onDeviceInfoErasing(TolvexDeviceInfo& record) {
  if (UnifiedDeviceManager* unified = unified_.load()) unified->detachDeviceInfo(&record);
}

void TolvexUnifiedDeviceBridge::onDeviceMoved(const std::string& oldIp, const std::string& newIp) {
  UnifiedDeviceManager* unified = unified_.load();
  if (unified == nullptr) return;
  const IPv4 from = ipFromText(oldIp);
  const IPv4 to = ipFromText(newIp);
  if (from.isEmpty() || to.isEmpty()) return;
  unified->withLock([&] {
    UnifiedDevice* device = unified->findByIp(from);
    if (device == nullptr) return;
    device->setIp(to);
    unified->setDeviceIp(device, from, to);
  });
}

void TolvexUnifiedDeviceBridge::onDeviceIndexRefreshed(const TolvexDevice& device,
                                                       const DeviceIndex& index,
                                                       TolvexDeviceInfo& record) {
  UnifiedDeviceManager* unified = unified_.load();
  if (unified == nullptr || manager_ == nullptr) return;
  const std::string deviceIp = device.ip();
  const IPv4 ip = ipFromText(deviceIp);
  if (ip.isEmpty()) {
    OVLOG(3)
        .event(kDeviceFoundEvent)
        .metadata("ip", deviceIp)
        .message("Tolvex: invalid IP address string, skipping device");
    return;
  }

  const RdmUid uid = rdmUidFromText(index.rdmUid);
  record.ipv4 = ip.value();
  record.rdmManufacturerId = uid.manufacturerId;
  record.rdmDeviceId = uid.deviceId;

  const std::optional<std::string> mac = normalizeMacText(index.macAddress);
  if (mac) {
    record.macAddress = *mac;
  } else if (index.macAddress.empty()) {
    if (!normalizeMacText(record.macAddress)) record.macAddress.clear();
  } else if (normalizeMacText(record.macAddress)) {
    OVLOG(3)
        .event(kDeviceFoundEvent)
        .metadata("device", deviceIp)
        .metadata("mac", index.macAddress)
        .metadata("cachedMac", record.macAddress)
        .message("Tolvex: ignoring invalid MAC from /index.json, keeping cached MAC");
  } else {
    record.macAddress.clear();
    OVLOG(3)
        .event(kDeviceFoundEvent)
        .metadata("device", deviceIp)
        .metadata("mac", index.macAddress)
        .message("Tolvex: ignoring invalid MAC from /index.json");
  }

  record.httpPort = device.port();
  record.basePath = device.basePath();
  record.firmwareVersion = index.firmwareVersion;
  record.webVersion = index.webVersion;
  record.onTime = index.onTime;
  record.lastSeenUs = manager_->systemMicros();

  // Other engines remove unified devices on their own threads: every pointer found here is
  // used only while the unified manager's lock is held.
  std::optional<std::string> previousIpText;
  Uuid uuid{};
  {
    const std::unique_lock unifiedLock = unified->lock();
    UnifiedDevice* found = unified->findByIp(ip);
    if (found == nullptr && !uid.isZero()) found = unified->findByRdmUid(uid);
    if (found == nullptr && mac) {
      unified->forEachDevice([&](UnifiedDevice& candidate) {
        if (macOfUnifiedDevice(candidate) != mac) return true;
        found = unified->findByUuid(candidate.getId().getUuid());
        return false;
      });
    }
    if (found == nullptr) {
      const std::optional<std::string> previousIp = manager_->takeIpChange(deviceIp);
      if (previousIp && !ipFromText(*previousIp).isEmpty()) {
        found = unified->findByIp(ipFromText(*previousIp));
        if (found != nullptr) {
          OVLOG(2)
              .event(kDeviceFoundEvent)
              .metadata("ip", deviceIp)
              .metadata("previousIp", *previousIp)
              .message("Tolvex: merged device with previous IP entry");
        }
      }
    }

    if (found == nullptr) {
      const Uuid newUuid = UnifiedDeviceId::generateUuid();
      if (!unified->addDevice(UnifiedDevice(UnifiedDeviceId(newUuid, ip, uid, zeroCid())))) {
        OVLOG(3)
            .event(kDeviceFoundEvent)
            .metadata("device", deviceIp)
            .message("Tolvex: failed to add UnifiedDevice");
        return;
      }
      found = unified->findByUuid(newUuid);
      if (found == nullptr) {
        OVLOG(3)
            .event(kDeviceFoundEvent)
            .metadata("device", deviceIp)
            .message("Tolvex: could not find newly created UnifiedDevice");
        return;
      }
    }

    const IPv4 oldIp = found->getId().getIp();
    if (oldIp != ip) {
      found->setIp(ip);
      unified->setDeviceIp(found, oldIp, ip);
      if (!oldIp.isEmpty()) {
        previousIpText = StringFunctions::ipv4ToString(oldIp);
        uuid = found->getId().getUuid();
        // Erases what the manager kept at the old IP; its record is detached first.
        manager_->transferEndpointDemand(*previousIpText, deviceIp);
      }
    }
    const RdmUid oldUid = found->getId().getRdmUid();
    if (!uid.isZero() && uid != oldUid) {
      found->setRdmUid(uid);
      unified->setDeviceRdmUid(found, oldUid, uid);
    }

    if (found->hasProtocol(Protocol::TOLVEX)) {
      if (found->getDeviceInfo(Protocol::TOLVEX) != &record) {
        found->setDeviceInfo(Protocol::TOLVEX, &record);
      }
    } else if (!found->addDevice(Protocol::TOLVEX, &record)) {
      OVLOG(3)
          .event(kDeviceFoundEvent)
          .metadata("device", deviceIp)
          .message("Tolvex: failed to add TOLVEX protocol to UnifiedDevice");
    }
    // A node heard over its pages alone hangs under the root like every other engine's
    // top-level device, so the view walks it; one already placed stays where it is.
    if (found->getParent() == nullptr && found->hasProtocol(Protocol::TOLVEX)) {
      if (UnifiedDevice* root = unified->getRootDevice(); root != nullptr && root != found)
        root->addChild(0, found);
    }
  }
  // The command pipeline hears of the change after the unified lock is released.
  if (previousIpText) manager_->notifyDeviceIpChanged(uuid, *previousIpText, deviceIp);
}

}  // namespace tolvex
