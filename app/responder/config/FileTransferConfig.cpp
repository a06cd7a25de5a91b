// The E1.37-4 file-transfer block of the responder configuration (protocols.rdm.ftc).

#include "FileTransferConfig.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "ConfigValueReaders.h"
#include "ResponderConfig.h"

namespace {

constexpr uint32_t kMaxInitialDelayMs = 4194304;
constexpr size_t kMaxDownloadKey = 16;

// Merges the given timing members into `block`: each read passes the field's current value as the
// fallback, so absent or wrongly typed members keep it. On failure `block` may be partly changed,
// which is harmless because `parseFileTransfer` passes its own copy and then drops it.
bool readTiming(const nlohmann::json& timing, FtcTiming& block, std::ostream& errors) {
  block.uploadBlockSize = uint8_t(memberUInt32(timing, "upload_block_size", block.uploadBlockSize));
  block.downloadBlockSize =
      uint8_t(memberUInt32(timing, "download_block_size", block.downloadBlockSize));
  block.initialDelayMs = memberUInt32(timing, "initial_delay_ms", block.initialDelayMs);
  block.interPacketDelayMs =
      uint16_t(memberUInt32(timing, "inter_packet_delay_ms", block.interPacketDelayMs));
  block.accumulatedByteCount =
      memberUInt32(timing, "accumulated_byte_count", block.accumulatedByteCount);
  block.accumulatedByteDelayMs =
      uint16_t(memberUInt32(timing, "accumulated_byte_delay_ms", block.accumulatedByteDelayMs));
  block.validationDelayMs =
      uint16_t(memberUInt32(timing, "validation_delay_ms", block.validationDelayMs));
  block.maxInterPacketDelayMs =
      uint16_t(memberUInt32(timing, "max_inter_packet_delay_ms", block.maxInterPacketDelayMs));
  // The checks look at the merged values, so an inherited value out of range fails too, even when
  // this timing object does not name it.
  if (block.uploadBlockSize < 1 || block.uploadBlockSize > 224) {
    errors << "Invalid protocols.rdm.ftc.timing.upload_block_size (valid range: 1..224)\n";
    return false;
  }
  if (block.downloadBlockSize < 1 || block.downloadBlockSize > 223) {
    errors << "Invalid protocols.rdm.ftc.timing.download_block_size (valid range: 1..223)\n";
    return false;
  }
  if (block.initialDelayMs > kMaxInitialDelayMs) {
    errors << "Invalid protocols.rdm.ftc.timing.initial_delay_ms (valid range: 0.."
           << kMaxInitialDelayMs << ")\n";
    return false;
  }
  return true;
}

// Builds one file entry from the defaults of `FileTransferFile`, not from an entry of the base
// configuration. The checks after the reads stop at the first failure, which writes one message
// and makes the caller give up the whole block. `fileIds` carries the ids already taken from one
// entry to the next.
std::optional<ResponderConfig::FileTransferFile> readFile(const nlohmann::json& entry,
                                                          std::set<uint8_t>& fileIds,
                                                          std::ostream& errors) {
  if (!entry.is_object()) {
    errors << "Invalid protocols.rdm.ftc.files entry (expected object)\n";
    return std::nullopt;
  }
  ResponderConfig::FileTransferFile file;
  file.fileId = uint8_t(memberUInt32(entry, "file_id", file.fileId));
  file.path = memberString(entry, "path", file.path);
  file.description = memberString(entry, "description", file.description);
  file.suffix = memberString(entry, "suffix", file.suffix);
  file.writable = memberBool(entry, "writable", file.writable);
  file.runSoftwareUpdateOnCommit =
      memberBool(entry, "run_software_update_on_commit", file.runSoftwareUpdateOnCommit);
  // Assigned only when the key is present, so an absent key leaves the type's default. A present
  // value that is no number counts as 0.
  if (findMember(entry, "capabilities") != nullptr) {
    file.capabilities = memberUInt32(entry, "capabilities", 0);
  }
  file.downloadAvailable = memberBool(entry, "download_available", file.downloadAvailable);
  file.uploadCompatible = memberBool(entry, "upload_compatible", file.uploadCompatible);
  file.validationAccept = memberBool(entry, "validation_accept", file.validationAccept);
  file.commitAccept = memberBool(entry, "commit_accept", file.commitAccept);
  file.writeProtected = memberBool(entry, "write_protected", file.writeProtected);
  file.downloadKeyRequired = memberBool(entry, "download_key_required", file.downloadKeyRequired);
  file.downloadKey = memberString(entry, "download_key", file.downloadKey);
  file.corruptFirstDownloadPacket =
      memberBool(entry, "corrupt_first_download_packet", file.corruptFirstDownloadPacket);

  if (file.fileId < 1 || file.fileId > 254) {
    errors << "Invalid protocols.rdm.ftc.files file_id (valid range: 1..254)\n";
    return std::nullopt;
  }
  // `insert` reports false in `second` when the id is already there, so one call both tests and
  // records it.
  if (!fileIds.insert(file.fileId).second) {
    errors << "Duplicate protocols.rdm.ftc.files file_id: " << unsigned(file.fileId) << "\n";
    return std::nullopt;
  }
  if (!isContainedRelativePath(file.path)) {
    errors << "Invalid protocols.rdm.ftc.files path: " << file.path
           << " (must be relative and stay inside directory)\n";
    return std::nullopt;
  }
  if (file.downloadKey.size() > kMaxDownloadKey) {
    errors << "Invalid protocols.rdm.ftc.files download_key (maximum is " << kMaxDownloadKey
           << " bytes)\n";
    return std::nullopt;
  }
  // A required key that is empty is refused at load time, so an accepted entry that demands a key
  // also has one.
  if (file.downloadKeyRequired && file.downloadKey.empty()) {
    errors << "Invalid protocols.rdm.ftc.files download_key_required (download_key must be set)\n";
    return std::nullopt;
  }
  return file;
}

}  // namespace

// Judges the text alone and touches no file system. Names that merely start with dots pass, such
// as "..a" or "a/.b", while ".." as a whole component is refused wherever it stands, even in
// "a/../b", which would stay inside.
bool isContainedRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // Windows forms keep their meaning wherever the configuration was written: a drive letter,
  // and backslash separators (which could hide a ".." component or a network root).
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    return false;
  }
  // A zero byte would end the name the file system sees, so "..\0x" would name "..".
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return false;
  }
  while (!path.empty()) {
    const size_t slash = path.find('/');
    // For the last component `slash` is npos and `substr` takes the rest, so "a/.." is caught as
    // well as "../a".
    if (path.substr(0, slash) == "..") return false;
    // This exit is needed: npos + 1 wraps to 0, so `remove_prefix` would remove nothing and the
    // loop would not end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

// Layers the JSON block over `base` and returns the merged copy, leaving `base` untouched. Simple
// members of the wrong type keep the base value, but a wrongly typed block, timing or file list is
// an error: a message goes to `errors` and nothing is returned, so a caller does not get a
// half-read block.
std::optional<ResponderConfig::FileTransfer> ResponderConfig::parseFileTransfer(
    const nlohmann::json& value, const FileTransfer& base, std::ostream& errors) {
  if (!value.is_object()) {
    errors << "Invalid protocols.rdm.ftc (expected object)\n";
    return std::nullopt;
  }
  FileTransfer block = base;
  block.directory = memberString(value, "directory", block.directory);
  if (const nlohmann::json* timing = findMember(value, "timing")) {
    if (!timing->is_object()) {
      errors << "Invalid protocols.rdm.ftc.timing (expected object)\n";
      return std::nullopt;
    }
    if (!readTiming(*timing, block.timing, errors)) return std::nullopt;
  }
  block.uploadMaxBytes = memberUInt32(value, "upload_max_bytes", block.uploadMaxBytes);
  // Negative input ends here as well, since `numberAsUInt32` turns it into 0.
  if (block.uploadMaxBytes == 0) {
    errors << "Invalid protocols.rdm.ftc.upload_max_bytes (must be > 0)\n";
    return std::nullopt;
  }
  if (const nlohmann::json* files = findMember(value, "files")) {
    if (!files->is_array()) {
      errors << "Invalid protocols.rdm.ftc.files (expected array)\n";
      return std::nullopt;
    }
    // A given list replaces the inherited one completely; entries are not merged by id. Without a
    // "files" member the base list stays as it is and is not checked again.
    block.files.clear();
    // Ids need to be unique only within this list, so the set starts empty on each call.
    std::set<uint8_t> fileIds;
    for (const nlohmann::json& entry : *files) {
      std::optional<FileTransferFile> file = readFile(entry, fileIds, errors);
      if (!file) return std::nullopt;
      block.files.push_back(std::move(*file));
    }
  }
  // Tested after the merge, so leaving out "files" is fine when the base has some, while an
  // explicit empty array fails because it has just cleared them.
  if (block.files.empty()) {
    errors << "Invalid protocols.rdm.ftc.files (at least one file is required)\n";
    return std::nullopt;
  }
  return block;
}
