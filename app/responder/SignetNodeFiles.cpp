/*
 * Keeps the JSON session file of a Sig-Net node and takes plain-text keys out of the configuration
 * file. Each new document is first staged under a suffixed name beside its target and then moved
 * over it, so a failed write leaves the old file in place. The session id has its own path:
 * advanceSignetSessionId reads, increments and stores it, and the roll-over builds on that.
 * wipeSignetNodeState combines the key removal, a reset session file and the erasure of the
 * credential store. Failures come back as false or an empty optional.
 */
#include "SignetNodeFiles.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "DurableFile.h"
#include "ResponderCredentialStore.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kMaxLabelBytes = 64;
constexpr uint16_t kMaxUniverse = 63999;

// Only a view: the text must outlive the span. A temporary passed within a single call expression
// lives long enough.
std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// dump throws on a text that is not valid UTF-8, so the public functions that reach this run it
// inside a try block and report failure.
std::string documentText(const json& document) { return document.dump(2) + "\n"; }

// The suffix goes behind the full name, "state.json" becoming "state.json.tmp", so the staging
// file lies in the same folder and can be renamed onto the target.
fs::path withSuffix(const fs::path& path, const char* suffix) { return path.string() + suffix; }

// A bare file name has no parent and lands in the current folder, so there is nothing to create.
// Folders that already exist are no error.
bool createParentOf(const fs::path& path) {
  if (!path.has_parent_path()) return true;
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  return !error;
}

// Stages and moves in one go; a failed move keeps the staging file beside the intact target.
bool replaceJsonFile(const fs::path& path, const json& document) {
  const fs::path staged = withSuffix(path, ".tmp");
  return stageFileDurably(staged, bytesOf(documentText(document))) &&
         commitStagedFile(staged, path);
}

// An empty file gives an empty text, while a file that cannot be opened gives nothing.
std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

// Refuses negative numbers, fractions and numbers in quotes, as well as values above max: 64000
// fails against 63999. The value is cast after the test, so max must fit into T. A missing key and
// a bad value look the same to the caller.
template <typename T>
std::optional<T> unsignedMember(const json& object, const char* key, uint64_t max) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  const uint64_t value = found->get<uint64_t>();
  if (value > max) return std::nullopt;
  return T(value);
}

// The limit counts bytes, not characters: 33 characters of two bytes each make 66 and are refused.
std::optional<std::string> labelMember(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  std::string text = found->get<std::string>();
  if (text.size() > kMaxLabelBytes) return std::nullopt;
  return text;
}

// The IPv4 mode is tested only when network settings are present, since it is not written
// otherwise.
bool withinLimits(const SignetNodeState& state) {
  return state.sessionId != 0 && state.multicastOverride == 0 &&
         state.endpointUniverse <= kMaxUniverse && state.deviceLabel.size() <= kMaxLabelBytes &&
         state.endpointLabel.size() <= kMaxLabelBytes && state.endpointDirection <= 7 &&
         state.rdmConfig <= 3 && (!state.networkPresent || state.ipv4Mode <= 1);
}

// The configuration document with its six key members removed; nothing when the file does not
// parse or has no "device"."signet" object.
std::optional<json> strippedConfiguration(const fs::path& configPath) {
  const std::optional<std::string> text = readText(configPath);
  if (!text) return std::nullopt;
  // The last argument turns exceptions off; a syntax error gives a discarded value instead.
  json document = json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto device = document.find("device");
  if (device == document.end() || !device->is_object()) return std::nullopt;
  const auto signet = device->find("signet");
  if (signet == device->end() || !signet->is_object()) return std::nullopt;
  // The iterator points into the document, so erasing here changes the document that is returned.
  // Erasing a key that is not there does nothing, so a configuration already stripped passes
  // again.
  for (const char* key : {"k0_hex", "root_key_hex", "manager_global_key_hex",
                          "manager_local_key_hex", "sender_key_hex", "citizen_key_hex"})
    signet->erase(key);
  return document;
}

// Looks at the link itself, not its target. A dangling link therefore counts as existing, and
// advanceSignetSessionId gives up on it rather than starting again at 1.
bool isExistingFile(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

std::optional<uint32_t> advanceSignetSessionId(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  try {
    // Stays 0 when there is no file, which makes 1 the first session id.
    uint64_t stored = 0;
    json document = json::object();
    if (isExistingFile(path)) {
      const std::optional<std::string> text = readText(path);
      if (!text) return std::nullopt;
      size_t at = 0;
      while (at < text->size() && std::isspace(static_cast<unsigned char>((*text)[at]))) ++at;
      // The first character that is not white space selects the format: a brace means a JSON
      // object, a digit the bare number.
      if (at < text->size() && (*text)[at] == '{') {
        document = json::parse(*text, nullptr, false);
        if (document.is_discarded() || !document.is_object()) return std::nullopt;
        // Reads the full 64-bit range, so that an id too large for 32 bits reaches the common test
        // below.
        const auto id =
            unsignedMember<uint64_t>(document, "session_id", std::numeric_limits<uint64_t>::max());
        if (!id) return std::nullopt;
        stored = *id;
      } else {
        // An older file held the bare number.
        if (at == text->size() || !std::isdigit(static_cast<unsigned char>((*text)[at])))
          return std::nullopt;
        for (; at < text->size() && std::isdigit(static_cast<unsigned char>((*text)[at])); ++at) {
          // The text "41" gives 4, then 41, and the next id is 42; the file is then rewritten as a
          // JSON object. Stopping at the 32-bit limit keeps the multiplication far from
          // overflowing 64 bits, however many digits follow.
          stored = stored * 10 + uint64_t((*text)[at] - '0');
          if (stored >= std::numeric_limits<uint32_t>::max()) break;
        }
      }
    }
    // A stored 4294967294 still yields 4294967295; the call after that gets nothing.
    if (stored >= std::numeric_limits<uint32_t>::max()) return std::nullopt;  // never wraps
    const uint32_t next = uint32_t(stored + 1);
    if (!createParentOf(path)) return std::nullopt;
    document["session_id"] = next;
    // The id is handed out only once it is on disk, so a restart cannot give it out a second time.
    if (!replaceJsonFile(path, document)) return std::nullopt;
    return next;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<SignetNodeState> loadSignetNodeState(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  const std::optional<std::string> text = readText(path);
  if (!text) return std::nullopt;
  const json document = json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;

  SignetNodeState state;
  // These six members are required; a missing or invalid one rejects the whole file, so no
  // half-filled state is returned.
  const auto session = unsignedMember<uint32_t>(document, "session_id", UINT32_MAX);
  const auto changes = unsignedMember<uint16_t>(document, "change_count", UINT16_MAX);
  const auto deviceLabel = labelMember(document, "device_label");
  // With a maximum of 0 only the number 0 passes.
  const auto multicast = unsignedMember<uint8_t>(document, "multicast_override", 0);
  const auto universe = unsignedMember<uint16_t>(document, "endpoint_universe", kMaxUniverse);
  const auto endpointLabel = labelMember(document, "endpoint_label");
  if (!session || !changes || !deviceLabel || !multicast || !universe || !endpointLabel)
    return std::nullopt;
  state.sessionId = *session;
  state.changeCount = *changes;
  state.deviceLabel = *deviceLabel;
  state.multicastOverride = *multicast;
  state.endpointUniverse = *universe;
  state.endpointLabel = *endpointLabel;
  // Tested with contains first: a file without the key keeps the default of 1, while a key with a
  // bad value rejects the file. "rdm_config" below works the same way with its default of 3.
  if (document.contains("endpoint_direction")) {
    const auto direction = unsignedMember<uint8_t>(document, "endpoint_direction", 7);
    if (!direction) return std::nullopt;
    state.endpointDirection = *direction;
  }
  if (document.contains("rdm_config")) {
    const auto rdm = unsignedMember<uint8_t>(document, "rdm_config", 3);
    if (!rdm) return std::nullopt;
    state.rdmConfig = *rdm;
  }
  const char* networkKeys[] = {"network_ipv4_mode", "network_ipv4_address", "network_ipv4_netmask",
                               "network_ipv4_gateway"};
  int networkCount = 0;
  for (const char* key : networkKeys) networkCount += document.contains(key) ? 1 : 0;
  // The four network keys belong together: none means no stored settings, four are read, and one
  // to three reject the file.
  if (networkCount != 0 && networkCount != 4) return std::nullopt;
  if (networkCount == 4) {
    const auto mode = unsignedMember<uint8_t>(document, networkKeys[0], 1);
    const auto address = unsignedMember<uint32_t>(document, networkKeys[1], UINT32_MAX);
    const auto netmask = unsignedMember<uint32_t>(document, networkKeys[2], UINT32_MAX);
    const auto gateway = unsignedMember<uint32_t>(document, networkKeys[3], UINT32_MAX);
    if (!mode || !address || !netmask || !gateway) return std::nullopt;
    state.networkPresent = true;
    state.ipv4Mode = *mode;
    state.ipv4Address = *address;
    state.ipv4Netmask = *netmask;
    state.ipv4Gateway = *gateway;
  }
  return state;
}

bool saveSignetNodeState(const fs::path& path, const SignetNodeState& state) {
  // The limits are tested before a folder or staging file is created.
  if (path.empty() || !withinLimits(state)) return false;
  try {
    if (!createParentOf(path)) return false;
    // The document is built anew, so keys not listed here, such as the "offboarded" mark of a
    // wipe, do not survive a save.
    json document = {{"session_id", state.sessionId},
                     {"change_count", state.changeCount},
                     {"device_label", state.deviceLabel},
                     {"multicast_override", state.multicastOverride},
                     {"endpoint_universe", state.endpointUniverse},
                     {"endpoint_label", state.endpointLabel},
                     {"endpoint_direction", state.endpointDirection},
                     {"rdm_config", state.rdmConfig}};
    // Written as a group of four or not at all, as loadSignetNodeState demands.
    if (state.networkPresent) {
      document["network_ipv4_mode"] = state.ipv4Mode;
      document["network_ipv4_address"] = state.ipv4Address;
      document["network_ipv4_netmask"] = state.ipv4Netmask;
      document["network_ipv4_gateway"] = state.ipv4Gateway;
    }
    return replaceJsonFile(path, document);
  } catch (const std::exception&) {
    return false;
  }
}

// Copies without testing limits; saveSignetNodeState does that, and would refuse a multicast mode
// other than 0, for example.
SignetNodeState signetNodeStateOf(const signet::NodeConfig& config,
                                  const signet::NodeRootData& root,
                                  const signet::NodeEndpointData& endpoint) {
  SignetNodeState state;
  state.sessionId = config.sessionId;
  state.changeCount = config.configurationRevision;
  state.deviceLabel = root.deviceLabel;
  state.multicastOverride = root.rootMulticastMode;
  state.endpointUniverse = endpoint.universe;
  state.endpointLabel = endpoint.label;
  state.endpointDirection = endpoint.direction;
  state.rdmConfig = endpoint.rdmConfig;
  // Without network settings the address fields stay 0 and are left out of the file.
  if (root.network.present) {
    state.networkPresent = true;
    state.ipv4Mode = root.network.ipv4Mode;
    state.ipv4Address = root.network.ipv4Address;
    state.ipv4Netmask = root.network.ipv4Netmask;
    state.ipv4Gateway = root.network.ipv4Gateway;
  }
  return state;
}

bool persistSignetSessionRollover(const fs::path& path, uint32_t requested) {
  // With 7 stored, a request for 8 writes 8 and succeeds; a request for 9 also writes 8 but
  // returns false.
  const std::optional<uint32_t> next = advanceSignetSessionId(path);
  return next && *next == requested;
}

bool removePlaintextSignetKeysFromFile(const fs::path& configPath) {
  if (configPath.empty() || !isExistingFile(configPath)) return true;
  try {
    const std::optional<json> document = strippedConfiguration(configPath);
    // A configuration that cannot be read or has no "signet" object counts as a failure and the
    // file stays untouched, as it might still hold keys.
    if (!document) return false;
    const fs::path staged = withSuffix(configPath, ".signet-wipe.tmp");
    return stageFileDurably(staged, bytesOf(documentText(*document))) &&
           commitStagedFile(staged, configPath);
  } catch (const std::exception&) {
    return false;
  }
}

bool wipeSignetNodeState(const fs::path& configPath, const fs::path& sessionPath,
                         const fs::path& credentialFolder) {
  // One missing path refuses the wipe before anything is changed.
  if (configPath.empty() || sessionPath.empty() || credentialFolder.empty()) return false;
  const fs::path configStaged = withSuffix(configPath, ".signet-wipe.tmp");
  const fs::path sessionStaged = withSuffix(sessionPath, ".wipe.tmp");
  // The result of unlink is ignored, because a staging file may not have been created yet.
  const auto dropStaged = [&] {
    ::unlink(configStaged.c_str());
    ::unlink(sessionStaged.c_str());
  };
  try {
    // A configuration held only in memory has no keys on disk to strip.
    const bool configOnDisk = isExistingFile(configPath);
    std::optional<json> config;
    if (configOnDisk) {
      config = strippedConfiguration(configPath);
      // Stops here while the session file and the credential store are still untouched.
      if (!config) return false;
    }
    if (!createParentOf(sessionPath)) return false;
    // The next advance starts from 0 and gives 1. Without labels the file does not load as a
    // state, so loadSignetNodeState returns nothing until a full state is saved.
    const json session = {{"change_count", 0}, {"offboarded", true}, {"session_id", 0}};
    // Both files are staged before either is moved, so a failed write leaves both targets as they
    // were.
    if ((config && !stageFileDurably(configStaged, bytesOf(documentText(*config)))) ||
        !stageFileDurably(sessionStaged, bytesOf(documentText(session)))) {
      dropStaged();
      return false;
    }
    // A failed move keeps its staging file and the previous file for the next start.
    if (!commitStagedFile(sessionStaged, sessionPath)) return false;
    // The session file already says offboarded at this point; a failure here returns before the
    // credential store is erased.
    if (config && !commitStagedFile(configStaged, configPath)) return false;
    std::string error;
    const auto paths = ResponderCredentialStore::pathsFor(credentialFolder);
    // Erased last, after both files have been replaced; a result other than kFailed counts as
    // success.
    return ResponderCredentialStore::erase(paths, error) != ResponderCredentialStore::kFailed;
  } catch (const std::exception&) {
    dropStaged();
    return false;
  }
}
