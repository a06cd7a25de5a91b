#pragma once

// Sends log files, captures and minidumps to the crash-report service's artifact endpoint, one
// PUT each, and returns the URL the endpoint stored it under. The endpoint comes from the
// crash-report DSN; the consent gate is the callers'.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// 64-bit FNV-1a, fed piece by piece so that a file is hashed while it streams.
class ArtifactDigest {
 public:
  void update(const char* data, size_t size);
  uint64_t value() const { return hash_; }
  // Unsigned decimal without leading zeros.
  std::string text() const { return std::to_string(hash_); }

 private:
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// The final path component of `name`, every byte that is no ASCII letter, digit, '-', '.' or
// '_' replaced by '_', at most 180 characters; `fallback` for an empty result, "." or "..".
std::string sanitizeArtifactFileName(std::string_view name, std::string_view fallback);

namespace ArtifactUploader {

// Takes the endpoint from the DSN; false (state unchanged) when it cannot be split, or when
// it names plain http to a host other than loopback.
bool configureFromDsn(std::string_view dsn);

// Both block until the reply or the time-out: call them on a thread of their own. Nothing is
// returned when the artifact was not stored by this call (not configured, empty, unchanged
// since the last accepted upload under the same session and name, or refused).
std::optional<std::string> uploadData(const std::string& installId, const std::string& sessionId,
                                      const std::string& name, std::string bytes,
                                      const std::string& contentType, const std::string& kind);
// Streams the file: its size when the call opens it is the length sent, and the digest covers
// exactly those bytes.
std::optional<std::string> uploadFile(const std::string& installId, const std::string& sessionId,
                                      const std::string& name, const std::filesystem::path& path,
                                      const std::string& contentType, const std::string& kind);

// The certificate authorities an https endpoint is checked against.
void setCertificateAuthorities(std::filesystem::path caFile, std::filesystem::path caFolder);

}  // namespace ArtifactUploader
