/*
 * Copies the device's keys and protocol flags first, then visits each protocol table in turn with
 * only that table's lock held. The protocol checks are independent, so a device known over several
 * protocols has every matching record updated in one call. An unknown device or an absent unified
 * table ends the call with nothing written.
 */
#include "IdentifyStateUpdate.h"

#include <optional>

#include "ArtNetRemoteDeviceManager.h"
#include "LlrpDeviceManager.h"
#include "RdmDeviceInfoManager.h"
#include "StringFunctions.h"
#include "TolvexManager.h"
#include "UnifiedDeviceManager.h"

namespace {

constexpr uint8_t kStatus1IndicatorMask = 0xC0;
constexpr uint8_t kStatus1IndicatorLocate = 0x40;
constexpr uint8_t kStatus1IndicatorNormal = 0xC0;
constexpr uint8_t kTolvexIdentifying = 2;
constexpr uint8_t kTolvexIdle = 0;

// What is read of the unified device while its manager's lock is held.
struct DeviceKeys {
  IPv4 ip;
  RdmUid uid;
  bool artNet = false;
  bool rdm = false;
  bool llrp = false;
  bool tolvex = false;
};

// Returns copies because the device pointer may not be used once the lock is released; nullopt
// means the UUID is unknown.
std::optional<DeviceKeys> keysOf(UnifiedDeviceManager& unified, const Uuid& uuid) {
  return unified.withLock([&]() -> std::optional<DeviceKeys> {
    const UnifiedDevice* device = unified.findByUuid(uuid);
    if (device == nullptr) return std::nullopt;
    using Protocol = UnifiedDevice::Protocol;
    DeviceKeys keys;
    keys.ip = device->getId().getIp();
    keys.uid = device->getId().getRdmUid();
    keys.artNet = device->hasProtocol(Protocol::ARTNET);
    keys.rdm = device->hasProtocol(Protocol::RDM);
    keys.llrp = device->hasProtocol(Protocol::LLRP);
    keys.tolvex = device->hasProtocol(Protocol::TOLVEX);
    return keys;
  });
}

}  // namespace

void applyIdentifyStateToDevice(const IdentifyStateTables& tables, const Uuid& device, bool on) {
  if (tables.unified == nullptr) return;
  const std::optional<DeviceKeys> keys = keysOf(*tables.unified, device);
  if (!keys) return;

  if (keys->tolvex && tables.tolvex != nullptr && !keys->ip.isEmpty()) {
    // Held to the end of this block, since the record pointer is only good while the table is
    // locked.
    tolvex::TolvexManager::Lock lock = tables.tolvex->lock();
    if (tolvex::TolvexDeviceInfo* record =
            tables.tolvex->getDeviceInfo(StringFunctions::ipv4ToString(keys->ip))) {
      record->identify = tolvex::IdentifyState{on ? kTolvexIdentifying : kTolvexIdle};
    }
  }
  // RDM and LLRP records are looked up by UID, the other two by IP address, so each block checks
  // its own key.
  if (keys->rdm && tables.rdm != nullptr && !keys->uid.isZero()) {
    tables.rdm->withLock([&] {
      if (RdmDevice* record = tables.rdm->getRemoteDevice(keys->uid)) record->identify = on;
    });
  }
  if (keys->llrp && tables.llrp != nullptr && !keys->uid.isZero()) {
    tables.llrp->withLock([&] {
      if (OV::LLRP::LlrpRemoteDevice* record = tables.llrp->getRemoteDevice(keys->uid)) {
        record->identify = on;
      }
    });
  }
  if (keys->artNet && tables.artNet != nullptr && !keys->ip.isEmpty()) {
    auto lock = tables.artNet->lock();
    if (ArtNetRemoteDeviceInfo* record = tables.artNet->findDeviceByIp(keys->ip)) {
      const uint8_t indicator = on ? kStatus1IndicatorLocate : kStatus1IndicatorNormal;
      // Clears the top two bits, then sets the new pair: 0xD2 becomes 0x52 when on (0x12 | 0x40)
      // and 0xD2 again when off.
      record->status1 = uint8_t((record->status1 & ~kStatus1IndicatorMask) | indicator);
    }
  }
}
