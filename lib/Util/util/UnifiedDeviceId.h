#pragma once

#include <iosfwd>
#include <string>

#include "IPv4.h"
#include "RdmUid.h"
#include "Uuid.h"

// The all-zero CID: an identity holding it has no CID.
const AcnCid& zeroCid();
bool isZeroCid(const AcnCid& cid);

// The keys one device is known by: its own UUID and the IPv4 address, RDM UID and ACN CID
// that protocols carry. Two identities are equal when their UUIDs are.
class UnifiedDeviceId {
 public:
  // The empty identity (the manager's root device has it).
  UnifiedDeviceId() = default;
  // Logs an identity that has other keys but no UUID; stores it unchanged.
  UnifiedDeviceId(const Uuid& uuid, IPv4 ip, const RdmUid& rdmUid, const AcnCid& cid);

  // A random version-4 UUID.
  static Uuid generateUuid();

  bool hasUuid() const;
  bool hasIp() const { return !ip_.isEmpty(); }
  bool hasRdmUid() const { return !rdmUid_.isZero(); }
  bool hasCid() const { return !isZeroCid(cid_); }

  const Uuid& getUuid() const { return uuid_; }
  IPv4 getIp() const { return ip_; }
  const RdmUid& getRdmUid() const { return rdmUid_; }
  const AcnCid& getCid() const { return cid_; }
  // 36 characters, lower-case 8-4-4-4-12.
  std::string getUuidString() const;

  // No check and no log: only UnifiedDeviceManager::reassignUuid changes a stored UUID.
  void setUuid(const Uuid& uuid) { uuid_ = uuid; }
  // Store the key, then warn when the identity has no UUID.
  void setIp(IPv4 ip);
  void setRdmUid(const RdmUid& rdmUid);
  void setCid(const AcnCid& cid);

  friend bool operator==(const UnifiedDeviceId& a, const UnifiedDeviceId& b) {
    return a.uuid_ == b.uuid_;
  }

  // "UnifiedDeviceId{uuid=0a1b2c3d, ip=10.0.0.1, rdmUid=7a70:2a, cid=CID{...}}": only the
  // keys present. The stream's format flags are left as they were.
  std::ostream& print(std::ostream& os) const;
  std::string toString() const;

 private:
  Uuid uuid_{};
  IPv4 ip_;
  RdmUid rdmUid_;
  AcnCid cid_{};
};

std::ostream& operator<<(std::ostream& os, const UnifiedDeviceId& id);

// The first four UUID bytes as 8 lower-case hex characters.
std::string shortUuidText(const Uuid& uuid);
