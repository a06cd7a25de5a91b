#pragma once

// How a responder's RDM UIDs are finally fixed (ResponderConfig::applyRdmUidMode):
// absolute as configured; dynamic, from the selected link's address; persistent, from the
// installation's random seed kept in the responder state folder.

#include <array>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "RdmUid.h"

// Neither 0000:00000000 nor FFFF:FFFFFFFF.
bool isValidRdmUid(const RdmUid& uid);

// The 12 lower-case hexadecimal digits of a UID, manufacturer id first (7ff010000001).
std::string rdmUidToTuidHex(const RdmUid& uid);
// Two lower-case hexadecimal digits a byte, high nibble first.
std::string toLowerHex(std::span<const uint8_t> bytes);

// The folder of the installation identity, the first rule that applies:
//   1. TAMSEL_STATE_DIR when it is set and not empty, as it stands;
//   2. the local application-data folder ($XDG_DATA_HOME when set and not empty, else
//      $HOME/.local/share), then "Orvane", then "Tamsel";
//   3. the running program's folder (/proc/self/exe) followed by "state"; the current folder
//      followed by "state" when that cannot be read.
// Creates nothing.
std::filesystem::path responderStateDirectory();

// The label the persistent derivation hashes. It names the derivation and its version: the
// derived UIDs depend on it, so it never changes once UIDs have been handed out.
inline constexpr std::string_view kPersistentRdmUidLabel = "tamsel-rdm-uid-derive:v1";
static_assert(kPersistentRdmUidLabel.size() == 24);

using InstallationSeed = std::array<uint8_t, 32>;

// The sum of the four octets of an address (0 to 1020).
uint32_t ipv4OctetSum(uint32_t address);

// The dynamic device id: the octet sum of `interfaceAddress` in the high half, the XOR of
// the configured id's two halves in the low half.
uint32_t dynamicRdmDeviceId(uint32_t interfaceAddress, uint32_t deviceId);

// Replaces the device id of `uid` by its persistent value for `seed` and `role` ("root" for
// the main device, "child" for a downstream one): the first four bytes of
// SHA-256(seed, label, 0, role, 0, "M:D" in decimal, counter) for the first counter whose UID
// is valid and not yet in `taken`; the UID then joins `taken`.
bool allocateResponderRdmUid(const InstallationSeed& seed, std::set<RdmUid>& taken, RdmUid& uid,
                             std::string_view role, std::ostream& errors);

// The check of the dynamic mode: valid and not yet in `taken` (which it then joins).
bool checkDynamicRdmUid(std::set<RdmUid>& taken, const RdmUid& uid, std::ostream& errors);
