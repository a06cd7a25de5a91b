#include "LlrpUnifiedDeviceBridge.h"

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"
#include "StringFunctions.h"
#include "UnifiedDeviceManager.h"

namespace OV::LLRP {

namespace {

constexpr const char* kEvent = "protocol.llrp.device_found";
using Protocol = UnifiedDevice::Protocol;

util::DeviceInfoBase* entryOf(LlrpRemoteDevice& record) {
  return static_cast<LlrpRemoteDeviceInfo*>(&record);
}

}  // namespace

bool cidConflicts(const UnifiedDevice& device, const AcnCid& cid) {
  const UnifiedDeviceId& id = device.getId();
  return !isZeroCid(cid) && id.hasCid() && id.getCid() != cid;
}

bool isCompatible(const UnifiedDevice& device, const RdmUid& uid, const AcnCid& cid) {
  const UnifiedDeviceId& id = device.getId();
  if (!uid.isZero() && id.hasRdmUid() && id.getRdmUid() != uid) return false;
  return !cidConflicts(device, cid);
}

UnifiedDevice* findExistingDevice(UnifiedDeviceManager& manager, const RdmUid& uid,
                                  const AcnCid& cid) {
  if (!uid.isZero()) {
    if (UnifiedDevice* device = manager.findByRdmUid(uid);
        device && isCompatible(*device, uid, cid)) {
      return device;
    }
  }
  if (!isZeroCid(cid)) {
    if (UnifiedDevice* device = manager.findByCid(cid); device && isCompatible(*device, uid, cid)) {
      return device;
    }
  }
  return nullptr;
}

bool mayTakeUid(UnifiedDeviceManager& manager, const UnifiedDevice& device, const RdmUid& uid,
                const AcnCid& cid) {
  if (uid.isZero() || cidConflicts(device, cid)) return false;
  const UnifiedDevice* holder = manager.findByRdmUid(uid);
  return holder == nullptr || holder == &device || !cidConflicts(*holder, cid);
}

bool mayTakeCid(UnifiedDeviceManager& manager, const UnifiedDevice& device, const RdmUid& uid,
                const AcnCid& cid) {
  if (isZeroCid(cid)) return false;
  if (uid.isZero()) return true;
  const auto otherUid = [&](const UnifiedDevice& candidate) {
    const UnifiedDeviceId& id = candidate.getId();
    return id.hasRdmUid() && id.getRdmUid() != uid;
  };
  if (otherUid(device)) return false;
  const UnifiedDevice* holder = manager.findByCid(cid);
  return holder == nullptr || holder == &device || !otherUid(*holder);
}

RdmUid rdmUidForNewDevice(UnifiedDeviceManager& manager, const RdmUid& uid, const AcnCid& cid) {
  if (uid.isZero()) return {};
  const UnifiedDevice* holder = manager.findByRdmUid(uid);
  if (holder == nullptr) return uid;
  if (cidConflicts(*holder, cid)) {
    OVLOG(3)
        .event(kEvent)
        .metadata("uid", uid)
        .metadata("cid", cid)
        .message(
            "LLRP: duplicate RDM UID belongs to another CID, ignoring RDM UID for unified "
            "identity");
  }
  return {};
}

AcnCid cidForNewDevice(UnifiedDeviceManager& manager, const RdmUid& uid, const AcnCid& cid) {
  if (isZeroCid(cid)) return zeroCid();
  const UnifiedDevice* holder = manager.findByCid(cid);
  if (holder == nullptr) return cid;
  const UnifiedDeviceId& id = holder->getId();
  if (!uid.isZero() && id.hasRdmUid() && id.getRdmUid() != uid) {
    OVLOG(3)
        .event(kEvent)
        .metadata("uid", uid)
        .metadata("cid", cid)
        .message(
            "LLRP: duplicate CID belongs to another RDM UID, ignoring CID for unified identity");
  }
  return zeroCid();
}

std::string llrpIpChangedActivityText(const std::string& deviceName, const std::string& oldIp,
                                      const std::string& newIp) {
  return "Device " + deviceName + " IP changed from " + oldIp + " to " + newIp +
         " (detected via LLRP probe)";
}

void LlrpUnifiedDeviceBridge::setUnifiedDeviceManager(UnifiedDeviceManager* manager) {
  unified_.store(manager);
  targets_.setUnifiedDeviceManager(manager);
}

void LlrpUnifiedDeviceBridge::setIpChangedCallback(IpChangedCallback callback) {
  std::lock_guard lock(callbackMutex_);
  ipChangedCallback_ = std::move(callback);
}

void LlrpUnifiedDeviceBridge::reportIpChanges(const std::vector<IpChange>& changes) {
  if (changes.empty()) return;
  IpChangedCallback callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = ipChangedCallback_;
  }
  if (!callback) return;
  for (const IpChange& change : changes) {
    callback(change.uuid, StringFunctions::ipv4ToString(change.oldIp),
             StringFunctions::ipv4ToString(change.newIp));
  }
}

bool LlrpUnifiedDeviceBridge::onProbeReply(const RdmUid& uid, LlrpRemoteDevice&) {
  UnifiedDeviceManager* unified = unified_.load();
  if (unified == nullptr) return false;
  std::vector<IpChange> changes;
  bool changed = false;
  targets_.withLock([&] {
    // The record is used only as the table holds it now (a clear may have run meanwhile).
    LlrpRemoteDevice* record = targets_.getRemoteDevice(uid);
    if (record == nullptr) return;
    unified->withLock([&] {
      record->info().link = record->connection().link;
      UnifiedDevice* device = findExistingDevice(*unified, uid, record->cid);
      if (device != nullptr && device->hasProtocol(Protocol::LLRP)) {
        device->setDeviceInfo(Protocol::LLRP, entryOf(*record));
      }
      device = findExistingDevice(*unified, uid, record->cid);
      if (device == nullptr || !device->hasProtocol(Protocol::LLRP) ||
          device->getParent() == nullptr) {
        createOrRepairLocked(*unified, uid, *record, changes);
        changed = true;
        return;
      }
      UnifiedDevice* holder = unified->findByRdmUid(uid);
      if (holder == nullptr) return;
      if (!record->ipv4.isEmpty() && record->ipv4 != holder->getId().getIp()) {
        createOrRepairLocked(*unified, uid, *record, changes);
      }
    });
  });
  reportIpChanges(changes);
  return changed;
}

void LlrpUnifiedDeviceBridge::createOrRepairUnifiedDeviceForLlrpDevice(const RdmUid& uid,
                                                                       LlrpRemoteDevice&) {
  UnifiedDeviceManager* unified = unified_.load();
  if (unified == nullptr) return;
  std::vector<IpChange> changes;
  targets_.withLock([&] {
    LlrpRemoteDevice* record = targets_.getRemoteDevice(uid);
    if (record == nullptr) return;
    unified->withLock([&] { createOrRepairLocked(*unified, uid, *record, changes); });
  });
  reportIpChanges(changes);
}

void LlrpUnifiedDeviceBridge::repairIdentityLocked(UnifiedDeviceManager& unified,
                                                   UnifiedDevice& device, const RdmUid& uid,
                                                   const AcnCid& cid, IPv4 address,
                                                   std::vector<IpChange>& changes) {
  const IPv4 oldIp = device.getId().getIp();
  if (!address.isEmpty() && oldIp != address) {
    device.setIp(address);
    unified.setDeviceIp(&device, oldIp, address);
    if (!oldIp.isEmpty()) changes.push_back({device.getId().getUuid(), oldIp, address});
  }
  const RdmUid oldUid = device.getId().getRdmUid();
  if (uid != oldUid && mayTakeUid(unified, device, uid, cid)) {
    device.setRdmUid(uid);
    unified.setDeviceRdmUid(&device, oldUid, uid);
  }
  const AcnCid oldCid = device.getId().getCid();
  if (cid != oldCid && mayTakeCid(unified, device, uid, cid)) {
    device.setCid(cid);
    unified.setDeviceCid(&device, oldCid, cid);
  }
}

void LlrpUnifiedDeviceBridge::createOrRepairLocked(UnifiedDeviceManager& unified, const RdmUid& uid,
                                                   LlrpRemoteDevice& record,
                                                   std::vector<IpChange>& changes) {
  const AcnCid cid = record.cid;
  const IPv4 address = record.ipv4;
  if (UnifiedDevice* device = findExistingDevice(unified, uid, cid)) {
    if (!device->hasProtocol(Protocol::LLRP)) {
      record.info().link = record.connection().link;
      if (!device->addDevice(Protocol::LLRP, entryOf(record))) {
        OVLOG(1)
            .event(kEvent)
            .metadata("uid", uid)
            .message("LLRP: failed to add LLRP protocol to existing UnifiedDevice");
        return;
      }
    }
    repairIdentityLocked(unified, *device, uid, cid, address, changes);
    if (device->getParent() == nullptr) {
      if (unified.getRootDevice()->addChild(0, device)) {
        OVLOG(2)
            .event(kEvent)
            .metadata("uid", uid)
            .message("LLRP: reattached orphaned UnifiedDevice to root");
      } else {
        OVLOG(3)
            .event(kEvent)
            .metadata("uid", uid)
            .message("LLRP: failed to reattach orphaned UnifiedDevice to root");
      }
    }
    OVLOG(2).event(kEvent).metadata("uid", uid).message("LLRP: repaired existing UnifiedDevice");
    return;
  }

  const UnifiedDeviceId id(UnifiedDeviceId::generateUuid(), address,
                           rdmUidForNewDevice(unified, uid, cid),
                           cidForNewDevice(unified, uid, cid));
  if (!unified.addDevice(UnifiedDevice(id))) {
    OVLOG(3).event(kEvent).metadata("uid", uid).message("LLRP: failed to add UnifiedDevice");
    return;
  }
  UnifiedDevice* stored = unified.findByUuid(id.getUuid());
  if (stored == nullptr) {
    OVLOG(3)
        .event(kEvent)
        .metadata("uid", uid)
        .message("LLRP: failed to find stored UnifiedDevice");
    return;
  }
  record.info().link = record.connection().link;
  if (!stored->addDevice(Protocol::LLRP, entryOf(record))) {
    OVLOG(4)
        .event(kEvent)
        .metadata("uid", uid)
        .message("LLRP: failed to add LLRP protocol to stored UnifiedDevice");
  }
  unified.getRootDevice()->addChild(0, stored);
  OVLOG(2)
      .event(kEvent)
      .metadata("uid", uid)
      .metadata("ip", address)
      .message("LLRP: device added as child of root device");
}

void LlrpUnifiedDeviceBridge::onRdmResponse(const RdmUid& uid, const ConnectionInfo& source,
                                            RdmDevice& given, const AcnCid& cid) {
  UnifiedDeviceManager* unified = unified_.load();
  if (unified == nullptr) return;
  RdmDeviceInfoManager* rdm = rdmDevices_.load();
  std::vector<IpChange> changes;
  const auto work = [&] {
    // With a table, the record as the table holds it now.
    RdmDevice* record = rdm != nullptr ? rdm->getRemoteDevice(uid) : &given;
    if (record == nullptr) return;
    unified->withLock([&] {
      UnifiedDevice* device = findExistingDevice(*unified, uid, cid);
      if (device == nullptr) {
        OVLOG(1)
            .event(kEvent)
            .metadata("srcIp", source.sourceIp)
            .metadata("uid", uid)
            .message("LLRP: creating new UnifiedDevice");
        const UnifiedDeviceId id(UnifiedDeviceId::generateUuid(), source.sourceIp,
                                 rdmUidForNewDevice(*unified, uid, cid),
                                 cidForNewDevice(*unified, uid, cid));
        if (!unified->addDevice(UnifiedDevice(id))) {
          OVLOG(3)
              .event(kEvent)
              .metadata("uid", uid)
              .message("LLRP: failed to create new UnifiedDevice");
          return;
        }
        device = unified->findByUuid(id.getUuid());
        if (device == nullptr) {
          OVLOG(4)
              .event(kEvent)
              .metadata("uid", uid)
              .message("LLRP: could not find newly created UnifiedDevice");
          return;
        }
      }
      repairIdentityLocked(*unified, *device, uid, cid, source.sourceIp, changes);
      if (!device->hasProtocol(Protocol::RDM)) {
        if (device->addDevice(Protocol::RDM, record)) {
          OVLOG(2)
              .event(kEvent)
              .metadata("uid", uid)
              .message("LLRP: added RDM protocol to UnifiedDevice");
        } else {
          OVLOG(3)
              .event(kEvent)
              .metadata("uid", uid)
              .message("LLRP: failed to add RDM protocol to UnifiedDevice");
        }
      }
      if (device->hasProtocol(Protocol::LLRP)) {
        // Written only into a record of our own table, which we hold locked.
        if (LlrpRemoteDevice* target = targets_.findRecord(device->getDeviceInfo(Protocol::LLRP))) {
          target->identify = record->identify != 0;
          if (rdm != nullptr) target->rdmLink = LlrpRdmLink{uid, rdm->changeCounter()};
        }
      }
    });
  };
  targets_.withLock([&] {
    if (rdm != nullptr) {
      rdm->withLock(work);
    } else {
      work();
    }
  });
  reportIpChanges(changes);
}

}  // namespace OV::LLRP
