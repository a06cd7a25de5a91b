#include "RegistrationProofKeys.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "Base64.h"
#include "BoundedJson.h"
#include "ExecutableDirectory.h"
#include "OVLogging.h"

using nlohmann::json;

namespace mx::auth {

namespace {

std::string entryProblem(size_t index, const char* what) {
  return "key " + std::to_string(index) + " skipped: " + what;
}

void warn(const std::filesystem::path& file, const std::string& problem) {
  OVLOG(3)
      .event("auth.proof_keys.invalid")
      .metadata("path", file.string())
      .message("Registration proof key file: " + problem);
}

}  // namespace

RegistrationProofKeyList parseRegistrationProofKeys(std::string_view text) {
  RegistrationProofKeyList list;
  if (text.size() > kMaxRegistrationProofKeyFileBytes) {
    list.problems.push_back("larger than 1 MiB");
    return list;
  }
  const json document = mx::parseJsonOrDiscarded(text);
  if (!document.is_object() || !document.contains("keys") || !document["keys"].is_array()) {
    list.problems.push_back("not a JSON object with a \"keys\" array");
    return list;
  }
  std::set<std::string> seen;
  const json& entries = document["keys"];
  for (size_t index = 0; index < entries.size(); ++index) {
    const json& entry = entries[index];
    if (!entry.is_object()) {
      list.problems.push_back(entryProblem(index, "not an object"));
      continue;
    }
    auto kid = entry.find("kid");
    auto publicKey = entry.find("publicKey");
    auto active = entry.find("active");
    if (kid == entry.end() || !kid->is_string() || kid->get<std::string>().empty()) {
      list.problems.push_back(entryProblem(index, "\"kid\" is not a non-empty text"));
      continue;
    }
    if (active == entry.end() || !active->is_boolean()) {
      list.problems.push_back(entryProblem(index, "\"active\" is not true or false"));
      continue;
    }
    std::optional<std::string> bytes;
    if (publicKey != entry.end() && publicKey->is_string())
      bytes = decodeBase64Url(publicKey->get<std::string>());
    if (!bytes || bytes->size() != kRegistrationProofPublicKeyBytes) {
      list.problems.push_back(
          entryProblem(index, "\"publicKey\" is not base64url of a 32-byte Ed25519 key"));
      continue;
    }
    if (!seen.insert(kid->get<std::string>()).second) {
      list.problems.push_back(entryProblem(index, "its \"kid\" was listed before"));
      continue;
    }
    list.keys.push_back({kid->get<std::string>(), std::move(*bytes), active->get<bool>()});
  }
  return list;
}

std::vector<RegistrationProofKey> loadRegistrationProofKeys(const std::filesystem::path& file) {
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (error || !std::filesystem::is_regular_file(status)) {
    warn(file, "not a readable file");
    return {};
  }
  std::ifstream in(file, std::ios::binary);
  // One byte more than allowed tells a file that is too large from one that just fits.
  std::string text(kMaxRegistrationProofKeyFileBytes + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  if (in.bad()) {
    warn(file, "could not be read");
    return {};
  }
  text.resize(size_t(in.gcount()));
  RegistrationProofKeyList list = parseRegistrationProofKeys(text);
  for (const std::string& problem : list.problems) warn(file, problem);
  return std::move(list.keys);
}

std::filesystem::path registrationProofKeyFile() {
  return executableDirectory() / "data" / "auth" / "registration-proof-keys.json";
}

std::vector<RegistrationProofKey> registrationProofKeys() {
  // No key of the online service is known to this build, so the built-in list is empty;
  // public keys are no secret, so one may be added here once it is.
  std::vector<RegistrationProofKey> keys;
  for (RegistrationProofKey& key : loadRegistrationProofKeys(registrationProofKeyFile()))
    keys.push_back(std::move(key));
  return keys;
}

}  // namespace mx::auth
