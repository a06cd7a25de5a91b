#pragma once

// A key for a device that survives restarts: a unified device gets a new UUID at every
// discovery, so the key is built from what the hardware itself reports. Also the display names
// of the unified model's protocols and the rule that marks one model's devices read-only.

#include <optional>
#include <string>
#include <string_view>

#include "UnifiedDevice.h"

namespace org::openapitools::server::model {
class Device;
}

class StableDeviceId {
 public:
  // The first rule that applies:
  //   the identity's RDM UID, when not zero            "rdm:7FF0:0000012C"
  //   the Sig-Net record's TUID, when not all zero     "rdm:7FF0:0000012C" (bytes big-endian)
  //   the Art-Net record's MAC, when not all zero      "mac:0a1b2c3d4e5f"
  //   the identity's CID                               "cid:00112233445566778899aabbccddeeff"
  //   the Art-Net record (ESTA, OEM, identity's IPv4)  "artnet:7FF0:0123:C0A8010A"
  //   else the UUID text, with a warning.
  // Reads the device's protocol records: call it where they cannot change (under the tick lock).
  static std::string compute(const UnifiedDevice& device);

  // "RDM", "ArtNet", "sACN", "LLRP", "RDMNet", "SigNet"; "Unknown" for any other value.
  static std::string protocolName(UnifiedDevice::Protocol protocol);
};

// The read-only model rule: a record whose model text, reduced to upper-case ASCII letters and
// digits, is "CORVANTIS" becomes read-only. It never makes a record writable.
void markReadOnlyModel(org::openapitools::server::model::Device& record);
// The Tolvex settings' deviceType when set and not empty, else the modelDescription when not
// empty, else nothing.
std::optional<std::string> deviceModelText(const org::openapitools::server::model::Device& record);
// Only the ASCII letters and digits of the text, the letters in upper case.
std::string normalizeModelKey(std::string_view text);
