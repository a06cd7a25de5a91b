/*
 * Edits the "disabled_pids" of downstream entries in a JSON configuration file by reading the
 * whole document, changing it in memory and writing it back through a staging file. One walker
 * finds the entries for both uses: setting the names for one UID, and carrying the stored names
 * over into a replacement document. The functions take no lock themselves, so two overlapping
 * read-modify-write calls would lose one of the changes.
 */
#include "ResponderConfigWriteBack.h"

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "DurableFile.h"

namespace {

using Json = nlohmann::json;

std::optional<Json> readJsonFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Json document = Json::parse(in, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

// A missing, negative or non-integer number counts as 0, so entries whose UID has neither number
// share the key (0, 0).
uint64_t numberOr0(const Json& uid, const char* key) {
  auto it = uid.find(key);
  if (it == uid.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

// Calls `visit(entry, key)` for every downstream entry with an object "uid"; the key is the
// UID's manufacturer and device id.
template <class Visit>
void forEachDownstreamEntry(Json& document, Visit&& visit) {
  if (!document.is_object()) return;
  auto device = document.find("device");
  if (device == document.end() || !device->is_object()) return;
  auto artnet = device->find("artnet");
  if (artnet == device->end() || !artnet->is_object()) return;
  auto ports = artnet->find("ports");
  if (ports == artnet->end() || !ports->is_array()) return;
  // The walk hands out references into `document`, so a visitor edits the entry in place. A
  // malformed port or entry is skipped and the rest are still visited.
  for (Json& port : *ports) {
    if (!port.is_object()) continue;
    auto entries = port.find("rdm_devices");
    if (entries == port.end() || !entries->is_array()) continue;
    for (Json& entry : *entries) {
      if (!entry.is_object()) continue;
      auto uid = entry.find("uid");
      if (uid == entry.end() || !uid->is_object()) continue;
      visit(entry, std::make_pair(numberOr0(*uid, "manufacturer"), numberOr0(*uid, "device_id")));
    }
  }
}

using UidKey = std::pair<uint64_t, uint64_t>;

// A stored entry without the key is kept as null: restoring it removes the key.
std::map<UidKey, Json> collectDisabledPidsByUid(Json& stored) {
  std::map<UidKey, Json> byUid;
  forEachDownstreamEntry(stored, [&](Json& entry, const UidKey& key) {
    auto pids = entry.find("disabled_pids");
    // When two stored entries have the same UID, the later one in file order wins.
    byUid[key] = pids == entry.end() ? Json() : *pids;
  });
  return byUid;
}

void restoreDisabledPidsByUid(Json& document, const std::map<UidKey, Json>& byUid) {
  forEachDownstreamEntry(document, [&](Json& entry, const UidKey& key) {
    auto stored = byUid.find(key);
    // A UID the stored file doesn't have keeps whatever the new document says about it.
    if (stored == byUid.end()) return;
    if (stored->second.is_null()) {
      entry.erase("disabled_pids");
    } else {
      entry["disabled_pids"] = stored->second;
    }
  });
}

}  // namespace

std::string configFileText(const nlohmann::json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

ConfigFileWrite writeConfigFile(const std::filesystem::path& path, const nlohmann::json& document) {
  const std::string text = configFileText(document);
  std::filesystem::path staged = path;
  staged += ".tmp";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (!stageFileDurably(staged, {bytes, text.size()})) return ConfigFileWrite::WriteFailed;
  if (!commitStagedFile(staged, path)) {
    // The result of the clean-up is dropped so that the caller still learns of the failed move.
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    return ConfigFileWrite::MoveFailed;
  }
  return ConfigFileWrite::Saved;
}

bool persistDisabledPidsInFile(const std::filesystem::path& path, const RdmUid& uid,
                               const std::optional<std::vector<std::string>>& names) {
  std::optional<Json> document = readJsonFile(path);
  if (!document) return false;
  const UidKey wanted{uid.manufacturerId, uid.deviceId};
  bool found = false;
  forEachDownstreamEntry(*document, [&](Json& entry, const UidKey& key) {
    if (key != wanted) return;
    found = true;
    if (names) {
      entry["disabled_pids"] = *names;
    } else {
      entry.erase("disabled_pids");
    }
  });
  // With no matching entry the && stops before the write, so the file keeps its bytes and isn't
  // even reformatted.
  return found && writeConfigFile(path, *document) == ConfigFileWrite::Saved;
}

void preserveStoredDisabledPids(const std::filesystem::path& path, nlohmann::json& document) {
  std::optional<Json> stored = readJsonFile(path);
  if (!stored) return;
  restoreDisabledPidsByUid(document, collectDisabledPidsByUid(*stored));
}
