#pragma once

// Tolerant readers of the server settings object (the "marlix_settings" document): a member
// that is missing or of another JSON type gives the caller's default, never an error.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

inline constexpr const char* kDisabledInterfaceNamesKey = "disabledInterfaceNames";
inline constexpr const char* kPendingDisabledInterfaceNamesKey = "pendingDisabledInterfaceNames";

// `server.protocols.<name>.mode` of protocol `code` (1 rdm, 2 artnet, 4 llrp, 7 tolvex,
// 8 signet): 0 "active", 1 "passive", 2 "disabled", exact and case-sensitive; for Tolvex a
// boolean `enabled` stands in when `mode` is missing or not a text.
int32_t readProtocolMode(const nlohmann::json& settings, uint8_t code, int32_t defaultMode);

// `server.discovery.startupDurationSeconds` when it is an integer, within 0 to 300.
int32_t readStartupDiscoveryDuration(const nlohmann::json& settings, int32_t defaultSeconds);

// Whether `server.networkInterfaces.<key>` is an array; adds no members.
bool hasNetworkInterfacesArray(const nlohmann::json& settings, const std::string& key);
// The texts of that array, normalised; empty when it is not an array.
std::vector<std::string> readNetworkInterfaceSettings(const nlohmann::json& settings,
                                                      const std::string& key);
// Replaces that array with the normalised names, creating `server` and `networkInterfaces`
// as needed (a null settings value becomes an object). Members of another type throw the
// JSON library's type error and leave the settings unchanged.
void writeNetworkInterfaceSettings(nlohmann::json& settings, const std::string& key,
                                   const std::vector<std::string>& names);

// Empty names dropped, the rest sorted in byte order and made unique.
std::vector<std::string> normalizeInterfaceNames(std::vector<std::string> names);
