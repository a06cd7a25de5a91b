#include "UnifiedDeviceId.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>

#include "OVLogging.h"
#include "StringFunctions.h"

const AcnCid& zeroCid() {
  static const AcnCid zero{};
  return zero;
}

bool isZeroCid(const AcnCid& cid) { return cid == zeroCid(); }

UnifiedDeviceId::UnifiedDeviceId(const Uuid& uuid, IPv4 ip, const RdmUid& rdmUid, const AcnCid& cid)
    : uuid_(uuid), ip_(ip), rdmUid_(rdmUid), cid_(cid) {
  if (!hasUuid() && (hasIp() || hasRdmUid() || hasCid())) {
    OVPLOG_WARNING << "Invalid UnifiedDeviceId: created without UUID: " << *this;
  }
}

Uuid UnifiedDeviceId::generateUuid() {
  // Engines create devices on their own receive threads: draws are serialised.
  static std::mutex engineMutex;
  static std::mt19937 engine = [] {
    std::random_device device;
    std::array<std::random_device::result_type, std::mt19937::state_size> words;
    std::generate(words.begin(), words.end(), std::ref(device));
    std::seed_seq sequence(words.begin(), words.end());
    return std::mt19937(sequence);
  }();
  std::uniform_int_distribution<uint32_t> distribution(0, 0xFFFFFFFFu);

  Uuid uuid{};
  {
    std::lock_guard lock(engineMutex);
    for (size_t word = 0; word < 4; ++word) {
      const uint32_t value = distribution(engine);
      for (size_t byte = 0; byte < 4; ++byte) uuid[word * 4 + byte] = uint8_t(value >> (8 * byte));
    }
  }
  uuid[6] = uint8_t((uuid[6] & 0x0F) | 0x40);
  uuid[8] = uint8_t((uuid[8] & 0x3F) | 0x80);
  return uuid;
}

bool UnifiedDeviceId::hasUuid() const {
  return std::any_of(uuid_.begin(), uuid_.end(), [](uint8_t b) { return b != 0; });
}

std::string UnifiedDeviceId::getUuidString() const { return StringFunctions::uuidToString(uuid_); }

void UnifiedDeviceId::setIp(IPv4 ip) {
  ip_ = ip;
  if (!hasUuid()) {
    OVPLOG_WARNING << "Invalid UnifiedDeviceId: Setting IP on " << *this
                   << ": new IP=" << StringFunctions::ipv4ToString(ip);
  }
}

void UnifiedDeviceId::setRdmUid(const RdmUid& rdmUid) {
  rdmUid_ = rdmUid;
  if (!hasUuid()) {
    OVPLOG_WARNING << "Invalid UnifiedDeviceId: Setting RdmUid on " << *this
                   << ": new RdmUid=" << StringFunctions::rdmUidToString(rdmUid);
  }
}

void UnifiedDeviceId::setCid(const AcnCid& cid) {
  cid_ = cid;
  if (!hasUuid()) {
    OVPLOG_WARNING << "Invalid UnifiedDeviceId: Setting CID on " << *this
                   << ": new CID=" << OVLogging::cidToLogText(cid);
  }
}

std::ostream& UnifiedDeviceId::print(std::ostream& os) const {
  std::string text = "UnifiedDeviceId{";
  const char* separator = "";
  auto part = [&](const char* name, const std::string& value) {
    text += separator;
    text += name;
    text += value;
    separator = ", ";
  };
  if (hasUuid()) part("uuid=", shortUuidText(uuid_));
  if (hasIp()) part("ip=", StringFunctions::ipv4ToString(ip_));
  if (hasRdmUid()) part("rdmUid=", StringFunctions::rdmUidToString(rdmUid_));
  if (hasCid()) part("cid=", OVLogging::cidToLogText(cid_));
  text += '}';
  return os << text;
}

std::string UnifiedDeviceId::toString() const {
  std::ostringstream os;
  print(os);
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const UnifiedDeviceId& id) { return id.print(os); }

std::string shortUuidText(const Uuid& uuid) {
  char buffer[9];
  std::snprintf(buffer, sizeof buffer, "%02x%02x%02x%02x", uuid[0], uuid[1], uuid[2], uuid[3]);
  return buffer;
}
