#include "ArtifactUploader.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "BoundedJson.h"
#include "OVLogging.h"
#include "RuntimeContainers.h"
#include "SentryDsn.h"

void ArtifactDigest::update(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    hash_ ^= static_cast<unsigned char>(data[i]);
    hash_ *= 0x100000001b3ULL;
  }
}

std::string sanitizeArtifactFileName(std::string_view name, std::string_view fallback) {
  const size_t lastSeparator = name.find_last_of("/\\");
  std::string_view component =
      lastSeparator == std::string_view::npos ? name : name.substr(lastSeparator + 1);
  const bool drivePrefix = component.size() >= 2 && component[1] == ':' &&
                           ((component[0] >= 'A' && component[0] <= 'Z') ||
                            (component[0] >= 'a' && component[0] <= 'z'));
  if (drivePrefix) component.remove_prefix(2);
  std::string safe;
  safe.reserve(component.size());
  for (const char c : component) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_';
    safe.push_back(kept ? c : '_');
  }
  if (safe.empty() || safe == "." || safe == "..") safe = std::string(fallback);
  if (safe.size() > 180) safe.resize(180);
  return safe;
}

namespace ArtifactUploader {
namespace {

constexpr size_t kChunkSize = 64 * 1024;
constexpr time_t kConnectTimeoutSeconds = 10;
constexpr time_t kExchangeTimeoutSeconds = 60;

struct Endpoint {
  std::string scheme;
  std::string host;
  std::string projectId;
  std::string publicKey;
};

struct State {
  std::mutex mutex;
  std::optional<Endpoint> endpoint;
  std::string caFile = "/etc/ssl/certs/ca-certificates.crt";
  std::string caFolder = "/etc/ssl/certs";
};

State& state() {
  static State instance;
  return instance;
}

// Reads up to `size` bytes at `offset`; the count read, or nothing on a read error.
using ChunkReader =
    std::function<std::optional<size_t>(uint64_t offset, char* buffer, size_t size)>;

std::string projectPath(std::string_view projectId) {
  std::string path;
  size_t start = 0;
  while (true) {
    const size_t slash = projectId.find('/', start);
    path += percentEncode(projectId.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    path += '/';
    start = slash + 1;
  }
  return path;
}

std::string requestTarget(const Endpoint& endpoint, const std::string& installId,
                          const std::string& sessionId, const std::string& safeName,
                          const std::string& kind) {
  std::string target = "/api/" + projectPath(endpoint.projectId) + "/artifact/" +
                       percentEncode(sessionId) + "/" + percentEncode(safeName) +
                       "?sentry_key=" + percentEncode(endpoint.publicKey) +
                       "&install_id=" + percentEncode(installId);
  if (!kind.empty()) target += "&kind=" + percentEncode(kind);
  return target;
}

enum class SendOutcome { Stored, AcceptedWithoutUrl, Failed };

// One PUT of `length` bytes from `reader`; `sentDigest` covers what was actually sent.
std::pair<SendOutcome, std::string> put(const Endpoint& endpoint, const std::string& target,
                                        uint64_t length, const ChunkReader& reader,
                                        const std::string& contentType, const std::string& safeName,
                                        ArtifactDigest& sentDigest) {
  std::string caFile, caFolder;
  {
    std::lock_guard lock(state().mutex);
    caFile = state().caFile;
    caFolder = state().caFolder;
  }
  httplib::Client client(endpoint.scheme + "://" + endpoint.host);
  client.enable_server_certificate_verification(true);
  client.set_ca_cert_path(caFile, caFolder);
  client.set_connection_timeout(kConnectTimeoutSeconds, 0);
  client.set_read_timeout(kExchangeTimeoutSeconds, 0);
  client.set_write_timeout(kExchangeTimeoutSeconds, 0);
  client.set_keep_alive(false);

  std::vector<char> buffer(kChunkSize);
  auto provider = [&](size_t offset, size_t remaining, httplib::DataSink& sink) {
    const size_t want = std::min(remaining, buffer.size());
    const std::optional<size_t> got = reader(offset, buffer.data(), want);
    if (!got || *got == 0) return false;  // the file shrank or could not be read: abort
    sentDigest.update(buffer.data(), *got);
    return sink.write(buffer.data(), *got);
  };
  httplib::Result result =
      client.Put(target, httplib::Headers{}, static_cast<size_t>(length), provider, contentType);
  if (!result || result->status != 200) {
    if (result) {
      OVLOG(3)
          .metadata("name", safeName)
          .metadata("status", result->status)
          .message("[ARTIFACT] Upload failed");
    } else {
      OVLOG(3)
          .metadata("name", safeName)
          .metadata("reason", httplib::to_string(result.error()))
          .message("[ARTIFACT] Upload failed");
    }
    return {SendOutcome::Failed, {}};
  }
  const nlohmann::json reply = mx::parseJson(result->body);  // throws for no JSON
  if (reply.is_object() && reply.contains("url") && reply["url"].is_string()) {
    return {SendOutcome::Stored, reply["url"].get<std::string>()};
  }
  return {SendOutcome::AcceptedWithoutUrl, {}};
}

std::optional<Endpoint> configuredEndpoint() {
  std::lock_guard lock(state().mutex);
  if (!state().endpoint) {
    OVLOG(3).message("[ARTIFACT] Faldrey not configured; skipping");
  }
  return state().endpoint;
}

bool unchangedSinceLastUpload(const std::string& key, const std::string& digest) {
  return lastUploadDigests().with([&](auto& digests) {
    const auto found = digests.find(key);
    return found != digests.end() && found->second == digest;
  });
}

// Sends what `reader` yields once the digest is known; shared by bytes and files.
std::optional<std::string> upload(const Endpoint& endpoint, const std::string& installId,
                                  const std::string& sessionId, const std::string& name,
                                  uint64_t length, const ChunkReader& reader,
                                  const ArtifactDigest& digest, const std::string& contentType,
                                  const std::string& kind) {
  const std::string safeName = sanitizeArtifactFileName(name, "artifact.bin");
  const std::string key = sessionId + "/" + safeName;
  if (unchangedSinceLastUpload(key, digest.text())) {
    OVLOG(2).metadata("name", safeName).message("[ARTIFACT] Unchanged since last upload; skipping");
    return std::nullopt;
  }
  try {
    ArtifactDigest sent;
    auto [outcome, url] =
        put(endpoint, requestTarget(endpoint, installId, sessionId, safeName, kind), length, reader,
            contentType, safeName, sent);
    if (outcome == SendOutcome::Failed) return std::nullopt;
    lastUploadDigests().with([&](auto& digests) { digests[key] = sent.text(); });
    if (outcome != SendOutcome::Stored) return std::nullopt;
    OVLOG(2).metadata("name", safeName).message("[ARTIFACT] Uploaded");
    return url;
  } catch (const std::exception& error) {
    OVLOG(3).error(error.what()).metadata("name", name).message("[ARTIFACT] Upload error");
    return std::nullopt;
  }
}

// A descriptor closed when it goes.
class FileHandle {
 public:
  explicit FileHandle(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::optional<size_t> readFileAt(int fd, uint64_t offset, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

bool configureFromDsn(std::string_view dsn) {
  const std::optional<SentryDsn> split = splitSentryDsn(dsn);
  if (!split) return false;
  if (!sentryEndpointAllowed(split->scheme, split->host)) {
    OVLOG(3)
        .metadata("scheme", split->scheme)
        .metadata("host", split->host)
        .message("[ARTIFACT] Endpoint refused: plain http only to loopback");
    return false;
  }
  std::lock_guard lock(state().mutex);
  state().endpoint = Endpoint{split->scheme, split->host, split->projectId, split->publicKey};
  return true;
}

void setCertificateAuthorities(std::filesystem::path caFile, std::filesystem::path caFolder) {
  std::lock_guard lock(state().mutex);
  state().caFile = caFile.string();
  state().caFolder = caFolder.string();
}

std::optional<std::string> uploadData(const std::string& installId, const std::string& sessionId,
                                      const std::string& name, std::string bytes,
                                      const std::string& contentType, const std::string& kind) {
  const std::optional<Endpoint> endpoint = configuredEndpoint();
  if (!endpoint) return std::nullopt;
  if (bytes.empty()) {
    OVLOG(3).metadata("name", name).message("[ARTIFACT] Empty artifact; skipping");
    return std::nullopt;
  }
  ArtifactDigest digest;
  digest.update(bytes.data(), bytes.size());
  const ChunkReader reader = [&](uint64_t offset, char* buffer, size_t size) {
    const size_t n = std::min<size_t>(size, bytes.size() - offset);
    std::copy_n(bytes.data() + offset, n, buffer);
    return std::optional<size_t>(n);
  };
  return upload(*endpoint, installId, sessionId, name, bytes.size(), reader, digest, contentType,
                kind);
}

std::optional<std::string> uploadFile(const std::string& installId, const std::string& sessionId,
                                      const std::string& name, const std::filesystem::path& path,
                                      const std::string& contentType, const std::string& kind) {
  const FileHandle file(path);
  struct stat status {};
  if (file.fd() < 0 || ::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size <= 0) {
    OVLOG(3).metadata("path", path.string()).message("[ARTIFACT] File missing or empty; skipping");
    return std::nullopt;
  }
  const std::optional<Endpoint> endpoint = configuredEndpoint();
  if (!endpoint) return std::nullopt;
  const auto length = static_cast<uint64_t>(status.st_size);
  const ChunkReader reader = [&](uint64_t offset, char* buffer, size_t size) {
    return readFileAt(file.fd(), offset, buffer, size);
  };
  // A first pass for the digest, so unchanged content is not sent at all.
  ArtifactDigest digest;
  std::vector<char> buffer(kChunkSize);
  for (uint64_t offset = 0; offset < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
    const std::optional<size_t> got = reader(offset, buffer.data(), want);
    if (!got || *got != want) {
      OVLOG(3)
          .error(got ? "the file shrank while it was read" : std::strerror(errno))
          .metadata("name", name)
          .message("[ARTIFACT] Upload error");
      return std::nullopt;
    }
    digest.update(buffer.data(), *got);
    offset += *got;
  }
  return upload(*endpoint, installId, sessionId, name, length, reader, digest, contentType, kind);
}

}  // namespace ArtifactUploader
