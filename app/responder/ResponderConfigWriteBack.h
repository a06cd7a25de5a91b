#pragma once

// Writes back into the device's configuration file: the disabled-PID switch of downstream
// devices, and the whole file when the web UI replaces it. Callers hold the device's
// configuration-file mutex around each read-modify-write.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "RdmUid.h"
#include "nlohmann/json_fwd.hpp"

// Sorted keys, two-space indent, one final line feed; broken UTF-8 is replaced, never thrown.
std::string configFileText(const nlohmann::json& document);

enum class ConfigFileWrite { Saved, WriteFailed, MoveFailed };
// Replaces the file through "<path>.tmp"; on a failed move the staging file is removed.
ConfigFileWrite writeConfigFile(const std::filesystem::path& path, const nlohmann::json& document);

// Every downstream entry (device.artnet.ports[].rdm_devices[]) with that UID gets the names as
// its "disabled_pids", or loses the key for no list. False, with the file untouched, when the
// file is unreadable or no JSON, no entry carries the UID, or the write fails.
bool persistDisabledPidsInFile(const std::filesystem::path& path, const RdmUid& uid,
                               const std::optional<std::vector<std::string>>& names);

// Gives every downstream entry of `document` whose UID the stored file also has the stored
// "disabled_pids" (or removes the key when the stored entry has none). An unreadable stored
// file changes nothing.
void preserveStoredDisabledPids(const std::filesystem::path& path, nlohmann::json& document);
