#pragma once

// Device profiles: signatures of device models (what they report over RDM, Art-Net or their
// Tolvex web interface) and the RDM transport order that suits each. The file is read at the
// first lookup and never again; a missing or broken file leaves the registry without
// profiles, so the caller's fixed order applies.

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "IDeviceProfileRegistry.h"

namespace device_profiles {

struct VersionConstraint {
  std::optional<std::string> equals;
  std::optional<std::string> min;
  std::optional<std::string> max;
};

struct Signature {
  enum class Kind : uint8_t { rdm = 0, artnet = 1, tolvex = 2 };
  Kind kind = Kind::rdm;
  int32_t priority = 0;
  struct Rdm {
    uint16_t estaManufacturer = 0;  // 0: any
    uint32_t modelId = 0;           // 0: any
    VersionConstraint software;
    VersionConstraint bootSoftware;
  } rdm;
  struct ArtNet {
    uint16_t estaManufacturer = 0;  // 0: any
    uint16_t oemCode = 0;           // 0: any
    std::optional<uint16_t> firmwareMin;
    std::optional<uint16_t> firmwareMax;
  } artnet;
  struct Tolvex {
    std::string deviceType;  // empty: any
    VersionConstraint firmware;
    VersionConstraint web;
  } tolvex;
};

struct Profile {
  std::string id;
  std::vector<Signature> signatures;            // at least one
  std::vector<RdmTransport> rdmTransportOrder;  // at least one, repetitions kept
};

// The numbers of a version text: "v1.2-beta3" reads as 1.2, "1.2b.5" as 1.2.5. Nothing for
// a text without digits or with a number beyond 32 bits.
std::optional<std::vector<uint32_t>> parseVersion(std::string_view text);
// Component by component, a missing one counting as 0: negative, zero or positive.
int compareVersions(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
bool accepts(const VersionConstraint& constraint, std::string_view text);

// The valid profiles of a file's text in file order; nothing when the text is not JSON or has
// no "profiles" array.
std::optional<std::vector<Profile>> parseProfiles(std::string_view text);

bool matches(const Signature& signature, const UnifiedDevice& device,
             RdmDeviceInfoManager& rdmTable);

}  // namespace device_profiles

class DeviceProfileRegistry : public IDeviceProfileRegistry {
 public:
  using PathSource = std::function<std::string()>;
  // The path from the configuration.
  DeviceProfileRegistry();
  explicit DeviceProfileRegistry(PathSource path);

  std::optional<std::vector<RdmTransport>> lookup(const UnifiedDevice& device,
                                                  RdmDeviceInfoManager& rdmTable) override;
  // Reads the file once; later calls return at once.
  void ensureLoaded();

 private:
  PathSource path_;
  std::shared_mutex mutex_;
  bool loaded_ = false;
  std::vector<device_profiles::Profile> profiles_;
};
