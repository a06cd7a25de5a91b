#pragma once

// The demo venue's Sig-Net key set: one random K0 per writable root, kept in the server's
// encrypted credential store under a fixed reference, which the seeded settings name and the
// secured venue devices are given.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace mx::demo {

inline constexpr const char* kDemoSignetCredentialReference = "demo-venue-k0";
inline constexpr const char* kDemoSignetKeySetId = "demo";

// The K0 as 64 lower-case hex digits, made and stored on first use. Throws std::runtime_error
// when the store can be neither read nor written.
std::string demoSignetK0Hex(const std::filesystem::path& writableRoot);

// The seeded `server.protocols.signet` section: the manager active and secured, with the demo
// key set by its credential reference.
nlohmann::json demoSignetSettings();

}  // namespace mx::demo
