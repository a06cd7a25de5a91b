/*
 * Settles the UIDs of the main RDM device and its downstream devices. Absolute mode keeps the
 * configured values, persistent mode hashes the installation seed with each device's role and
 * configured UID, and the remaining mode mixes the interface address into the device id. Both
 * deriving modes track the results in a set: persistent mode tries again on a repeat, the other
 * reports it. A flag set on success keeps later calls from deriving again.
 */
#include "RdmUidModes.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "ExecutableDirectory.h"
#include "InstallationIdentity.h"
#include "ResponderConfig.h"
#include "Sha256.h"
#include "StringFunctions.h"
#include "WritablePaths.h"

namespace {

constexpr uint64_t kLastCounter = 0xFFFFFFFFu;

// The byte order is fixed, so the hash input, and with it the UIDs, do not depend on the
// processor: 0x01020304 is appended as 1, 2, 3, 4.
void writeBigEndian32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(uint8_t(value >> shift)));
}

uint32_t readBigEndian32(const std::array<uint8_t, 32>& digest) {
  return (uint32_t(digest[0]) << 24) | (uint32_t(digest[1]) << 16) | (uint32_t(digest[2]) << 8) |
         uint32_t(digest[3]);
}

// The main device, then every downstream device in configuration order.
template <class Config, class Visit>
bool forEachRdmUid(Config& config, Visit&& visit) {
  // A visitor that returns false ends the walk. The role texts go into the persistent hash, so
  // changing them would change the UIDs.
  if (!visit(config.rdmDevice.uid, "root")) return false;
  for (auto& port : config.artNet.ports) {
    for (auto& device : port.rdmDevices) {
      if (!visit(device.uid, "child")) return false;
    }
  }
  return true;
}

}  // namespace

// Refuses the zero UID and the one with all bits set, which RDM uses to address all devices.
bool isValidRdmUid(const RdmUid& uid) {
  return !uid.isZero() && !(uid.manufacturerId == 0xFFFF && uid.deviceId == 0xFFFFFFFF);
}

std::string toLowerHex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0f]);
  }
  return text;
}

// Keeps leading zeros, so the text has 12 digits: manufacturer 0x1234 with device 0x56 gives
// "123400000056".
std::string rdmUidToTuidHex(const RdmUid& uid) {
  const std::array<uint8_t, 6> bytes{uint8_t(uid.manufacturerId >> 8), uint8_t(uid.manufacturerId),
                                     uint8_t(uid.deviceId >> 24),      uint8_t(uid.deviceId >> 16),
                                     uint8_t(uid.deviceId >> 8),       uint8_t(uid.deviceId)};
  return toLowerHex(bytes);
}

// Takes the first choice that yields a folder: the environment variable, the local application
// data, the program's folder, then the current one. A changed choice means another identity file
// and so other persistent UIDs.
std::filesystem::path responderStateDirectory() {
  const char* configured = std::getenv("TAMSEL_STATE_DIR");
  if (configured != nullptr && *configured != '\0') return configured;
  const std::filesystem::path data = localApplicationDataFolder();
  if (!data.empty()) return data / "Orvane" / "Tamsel";
  try {
    const std::filesystem::path program = executableDirectory();
    if (!program.empty()) return program / "state";
  } catch (const std::runtime_error&) {
  }
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  return (error ? std::filesystem::path(".") : current) / "state";
}

uint32_t ipv4OctetSum(uint32_t address) {
  return (address >> 24) + ((address >> 16) & 0xFF) + ((address >> 8) & 0xFF) + (address & 0xFF);
}

uint32_t dynamicRdmDeviceId(uint32_t interfaceAddress, uint32_t deviceId) {
  return (ipv4OctetSum(interfaceAddress) << 16) | ((deviceId >> 16) ^ (deviceId & 0xFFFF));
}

// Replaces only the device id; the manufacturer stays. The order and format of the hashed parts
// must not change, or existing installations get new UIDs. Two devices with equal role and UID
// hash alike, so the second moves on to counter 1.
bool allocateResponderRdmUid(const InstallationSeed& seed, std::set<RdmUid>& taken, RdmUid& uid,
                             std::string_view role, std::ostream& errors) {
  std::string input(seed.begin(), seed.end());
  input.append(kPersistentRdmUidLabel);
  input.push_back('\0');
  input.append(role);
  input.push_back('\0');
  input.append(std::to_string(uid.manufacturerId) + ":" + std::to_string(uid.deviceId));
  const size_t counterAt = input.size();
  // The counter has 64 bits so that it can pass the last 32-bit value and end the loop instead of
  // wrapping to 0.
  for (uint64_t counter = 0; counter <= kLastCounter; ++counter) {
    input.resize(counterAt);
    writeBigEndian32(input, uint32_t(counter));
    std::array<uint8_t, 32> digest;
    try {
      digest = sha256Bytes(input);
    } catch (const std::runtime_error&) {
      errors << "Could not derive persistent Tamsel RDM UIDs\n";
      return false;
    }
    const RdmUid candidate(uid.manufacturerId, readBigEndian32(digest));
    if (isValidRdmUid(candidate) && taken.insert(candidate).second) {
      uid = candidate;
      return true;
    }
  }
  errors << "Could not allocate a unique persistent Tamsel RDM UID\n";
  return false;
}

bool checkDynamicRdmUid(std::set<RdmUid>& taken, const RdmUid& uid, std::ostream& errors) {
  if (!isValidRdmUid(uid)) {
    errors << "Invalid RDM UID after applying dynamic mode\n";
    return false;
  }
  if (!taken.insert(uid).second) {
    errors << "Duplicate RDM UID after applying dynamic mode: "
           << StringFunctions::rdmUidToString(uid) << "\n";
    return false;
  }
  return true;
}

bool ResponderConfig::resolveRdmUids(uint32_t interfaceAddress, std::ostream& errors) {
  return applyRdmUidMode(interfaceAddress,
                         responderStateDirectory() / InstallationIdentity::kFileName, errors);
}

bool ResponderConfig::applyRdmUidMode(uint32_t interfaceAddress,
                                      const std::filesystem::path& identityPath,
                                      std::ostream& errors) {
  // A second pass would take derived ids as its input and change them again.
  if (rdmUidsResolved) return true;
  switch (rdmUidMode) {
    case RdmUidMode::Absolute:
      rdmUidsResolved = true;
      return true;
    case RdmUidMode::Persistent: {
      const std::optional<InstallationSeed> seed =
          InstallationIdentity::loadOrCreate(identityPath, errors);
      if (!seed) return false;
      std::set<RdmUid> taken;
      const bool allocated = forEachRdmUid(*this, [&](RdmUid& uid, std::string_view role) {
        return allocateResponderRdmUid(*seed, taken, uid, role, errors);
      });
      if (!allocated) return false;
      break;
    }
    default: {
      if (interfaceAddress == 0 || interfaceAddress == 0xFFFFFFFFu) {
        errors << "Cannot resolve dynamic RDM UID mode without a valid interface IP\n";
        return false;
      }
      forEachRdmUid(*this, [&](RdmUid& uid, std::string_view) {
        uid.deviceId = dynamicRdmDeviceId(interfaceAddress, uid.deviceId);
        return true;
      });
      std::set<RdmUid> taken;
      const bool unique = forEachRdmUid(*this, [&](RdmUid& uid, std::string_view) {
        return checkDynamicRdmUid(taken, uid, errors);
      });
      if (!unique) return false;
      break;
    }
  }
  // Must follow the derivation, since the TUID is built from the main device's final UID.
  if (tuidFromRdmUid) signet.tuidHex = rdmUidToTuidHex(rdmDevice.uid);
  rdmUidsResolved = true;
  return true;
}
